#pragma once

// One read of an adapter's live transcript: the transcript file named by the manifest's path
// template, handed to the manifest's extractor command, whose non-empty output lines come back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/io_error.hpp"
#include "manifest/tables.hpp"
#include "registry/command_runner.hpp"

namespace kav::daemon {

// Transcripts are read whole into memory and copied to the extractor; a larger file is refused
// rather than exhausting memory.
inline constexpr std::size_t max_transcript_bytes = std::size_t{256} << 20;

struct LiveSourceError {
  // Neither the digest table's `source` nor the history's `locate_template` is there.
  struct NoSource {
    bool operator==(const NoSource&) const = default;
  };
  // The path template did not expand.
  struct Expand {
    registry::RunError error;
    bool operator==(const Expand&) const = default;
  };
  // The transcript could not be read; no process was started.
  struct Read {
    IoError error;
    bool operator==(const Read&) const = default;
  };
  // The extractor could not be expanded, started or waited for, or it timed out.
  struct Run {
    registry::RunError error;
    bool operator==(const Run&) const = default;
  };
  // The extractor ended without success; its output is discarded.
  struct ExtractorFailed {
    std::optional<std::int32_t> exit_code;
    std::string stderr_text;
    bool operator==(const ExtractorFailed&) const = default;
  };

  std::variant<NoSource, Expand, Read, Run, ExtractorFailed> value;
  bool operator==(const LiveSourceError&) const = default;
};

// The digest table's `source` when present (even empty), else the history's `locate_template`.
std::optional<std::string> source_template(const manifest::DigestConfig& digest,
                                           const std::optional<manifest::History>& history);

// Expands the path template with `placeholders`, reads that file as raw bytes and runs the
// extractor with them on standard input and "source" added to the placeholders. `base` only
// serves to find the extractor's program. Blocks for the whole run.
std::expected<std::vector<std::string>, LiveSourceError> read_live_lines(
    const manifest::DigestConfig& digest, const std::optional<manifest::History>& history,
    const registry::PlaceholderMap& placeholders, std::chrono::nanoseconds timeout,
    const std::optional<std::filesystem::path>& base);

// read_live_lines up to the extractor's whole standard output, not yet split into lines.
std::expected<std::string, LiveSourceError> read_live_output(
    const manifest::DigestConfig& digest, const std::optional<manifest::History>& history,
    const registry::PlaceholderMap& placeholders, std::chrono::nanoseconds timeout,
    const std::optional<std::filesystem::path>& base);

// The lines of extractor output (LF or CR LF), trailing White_Space removed, empty ones dropped.
std::vector<std::string> extractor_lines(std::string_view output);

// The next of extractor_lines in `output`, which then starts after it, as a view into it; none
// when no line is left.
std::optional<std::string_view> next_extractor_line(std::string_view& output);

}  // namespace kav::daemon
