/*
 * FIFOs are unavailable here: make_fifo always fails, so FIFO tests skip.
 */
#include "support/fifos.hpp"

namespace kav::testing {

bool make_fifo(const std::filesystem::path&) { return false; }

void release_fifo_readers(const std::filesystem::path&) {}

}  // namespace kav::testing
