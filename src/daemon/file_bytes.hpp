#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/io_error.hpp"

namespace kav::daemon {

// The whole file as bytes, refused with invalid_data once it holds more than `max_bytes`.
std::expected<std::string, IoError> read_file_bytes(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes);

}  // namespace kav::daemon
