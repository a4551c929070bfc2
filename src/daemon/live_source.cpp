/*
 * Reads an adapter's live transcript in one blocking pass. source_template picks the path
 * template, which is expanded with the placeholders and read as a file. The file's bytes go to the
 * extractor command's standard input, with the expanded path added as "source". Each failing step
 * returns its own LiveSourceError alternative. read_live_lines splits read_live_output's text
 * through extractor_lines, which calls next_extractor_line until it consumes the view it is given.
 */
#include "daemon/live_source.hpp"

#include <utility>

#include "common/unicode.hpp"
#include "platform/file_replace.hpp"
#include "platform/os_text.hpp"

namespace kav::daemon {

std::optional<std::string> source_template(const manifest::DigestConfig& digest,
                                           const std::optional<manifest::History>& history) {
  // Only presence is tested, so an empty `source` still wins over `locate_template`.
  if (digest.source) return digest.source;
  if (history && history->locate_template) return history->locate_template;
  return std::nullopt;
}

std::expected<std::vector<std::string>, LiveSourceError> read_live_lines(
    const manifest::DigestConfig& digest, const std::optional<manifest::History>& history,
    const registry::PlaceholderMap& placeholders, std::chrono::nanoseconds timeout,
    const std::optional<std::filesystem::path>& base) {
  auto output = read_live_output(digest, history, placeholders, timeout, base);
  if (!output) return std::unexpected(std::move(output.error()));
  return extractor_lines(*output);
}

std::expected<std::string, LiveSourceError> read_live_output(
    const manifest::DigestConfig& digest, const std::optional<manifest::History>& history,
    const registry::PlaceholderMap& placeholders, std::chrono::nanoseconds timeout,
    const std::optional<std::filesystem::path>& base) {
  const auto path_template = source_template(digest, history);
  if (!path_template) return std::unexpected(LiveSourceError{LiveSourceError::NoSource{}});

  // "source" is not offered here: it is this expansion's own result.
  auto path = registry::expand_placeholders(*path_template, placeholders);
  if (!path) {
    return std::unexpected(LiveSourceError{LiveSourceError::Expand{std::move(path.error())}});
  }

  // The read is capped at max_transcript_bytes. A failed or oversized read returns Read before any
  // process is started.
  auto transcript = platform::read_file(platform::path_from_utf8(*path), max_transcript_bytes);
  if (!transcript) {
    return std::unexpected(LiveSourceError{LiveSourceError::Read{std::move(transcript.error())}});
  }

  // The caller's map is copied and left unchanged. insert_or_assign makes the expanded path
  // replace any "source" the caller supplied.
  registry::PlaceholderMap run_placeholders = placeholders;
  run_placeholders.insert_or_assign("source", std::move(*path));
  auto output = registry::run_command(digest.extractor, run_placeholders, timeout,
                                      std::move(*transcript), base);
  if (!output) {
    return std::unexpected(LiveSourceError{LiveSourceError::Run{std::move(output.error())}});
  }
  // A process that started and ended still fails here when it was not successful. Its stdout is
  // dropped, and its exit code (possibly none) and stderr are kept.
  if (!output->success()) {
    return std::unexpected(LiveSourceError{
        LiveSourceError::ExtractorFailed{output->exit_code, std::move(output->stderr_text)}});
  }
  return std::move(output->stdout_text);
}

std::vector<std::string> extractor_lines(std::string_view output) {
  std::vector<std::string> lines;
  while (auto line = next_extractor_line(output)) lines.emplace_back(*line);
  return lines;
}

std::optional<std::string_view> next_extractor_line(std::string_view& output) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // Without a LF the rest is the last line, and `output` becomes empty, so the loop ends on the
    // next pass.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // CR is White_Space, so a CR before the LF goes with the trailing blanks.
    line = trim_end(line);
    // Blank or white-space-only lines are skipped by looping on, e.g. "a\r\n \r\nb" yields "a",
    // then "b", then none.
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

}  // namespace kav::daemon
