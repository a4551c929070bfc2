/*
 * Marks the half-close case skipped on Windows, whose pipes close both ways at once.
 */
#include <gtest/gtest.h>

namespace {

TEST(ServerHalfClose, ASubscriberThatOnlyStopsSendingKeepsItsDeltas) {
  GTEST_SKIP() << "a pipe has no half-close: a client that closes its handle has gone both ways, "
                  "and a relay ends for it as for any peer that has gone";
}

}  // namespace
