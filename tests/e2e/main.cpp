// kav_core: hands the end-to-end scenario to the check harness, which reads its own options,
// runs the scenario, reports and decides the exit status.

#include <gtest/gtest.h>

#include "e2e/scenario.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  kav::e2e::register_scenario();
  return RUN_ALL_TESTS();
}
