#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace kav::testing {

// Makes a FIFO at `path`; false where the platform has none.
bool make_fifo(const std::filesystem::path& path);

// Opens and closes the writing end of the FIFO when a reader waits on it, which lets that reader
// go on to the end of its data.
void release_fifo_readers(const std::filesystem::path& fifo);

// Runs `body` on a thread of its own and tells whether it ended within `limit`. A body that waits
// on one of `fifos` for a writer, the fault these tests look for, is let go after the limit (each
// reader waiting there meets a writer that closes at once), so that it fails the test instead of
// hanging it.
bool ends_within(std::chrono::seconds limit, const std::vector<std::filesystem::path>& fifos,
                 const std::function<void()>& body);

}  // namespace kav::testing
