// Command templates: splitting and placeholder expansion against a small model.
//
// Input: parts separated by 0x00 bytes: the command, then placeholder names and values in turn.

#include <string>
#include <vector>

#include "common/unicode.hpp"
#include "fuzz_check.hpp"
#include "registry/command_runner.hpp"

using namespace kav;
using registry::RunError;

namespace {

struct Unit {
  std::string_view bytes;
  bool quote = false;
  bool space = false;
};

// The command as characters, or byte by byte when it is not valid UTF-8 (then only ASCII
// characters can be quotes or white space).
std::vector<Unit> units_of(std::string_view command) {
  std::vector<Unit> units;
  const bool valid = is_valid_utf8(command);
  for (std::size_t pos = 0; pos < command.size();) {
    const std::size_t at = pos;
    char32_t cp = static_cast<unsigned char>(command[pos]);
    if (valid) {
      cp = next_code_point(command, pos);
    } else {
      ++pos;
      if (cp >= 0x80) cp = U'\uFFFD';
    }
    units.push_back({command.substr(at, pos - at), cp == U'"', is_white_space(cp)});
  }
  return units;
}

// A character separates arguments when it is white space with an even number of quotes before
// it. Every non-empty run between separators is an argument, its quotes removed.
std::vector<std::string> model_split(std::string_view command) {
  std::vector<std::string> args;
  std::string current;
  bool in_run = false;
  std::size_t quotes = 0;
  for (const Unit& u : units_of(command)) {
    if (u.space && quotes % 2 == 0) {
      if (in_run) args.push_back(current);
      current.clear();
      in_run = false;
      continue;
    }
    in_run = true;
    if (u.quote) {
      ++quotes;
    } else {
      current += u.bytes;
    }
  }
  if (in_run) args.push_back(current);
  return args;
}

// Each "{" opens a name that the next "}" closes; a value goes in as it is.
std::expected<std::string, RunError> model_expand(std::string_view text,
                                                  const registry::PlaceholderMap& values) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      out += text[i++];
      continue;
    }
    const std::size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) {
      std::string_view tail = text.substr(i + 1);
      std::size_t cut = 0;
      for (int k = 0; k < 16 && cut < tail.size(); ++k) next_code_point(tail, cut);
      return std::unexpected(RunError{
          RunError::UnknownPlaceholder{std::string(tail.substr(0, cut)), std::string(text)}});
    }
    const std::string name(text.substr(i + 1, close - i - 1));
    const auto found = values.find(name);
    if (found == values.end()) {
      return std::unexpected(RunError{RunError::UnknownPlaceholder{name, std::string(text)}});
    }
    out += found->second;
    i = close + 1;
  }
  return out;
}

std::string describe(const std::expected<std::string, RunError>& r) {
  if (r) return "ok \"" + *r + "\"";
  const auto& unknown = std::get<RunError::UnknownPlaceholder>(r.error().value);
  return "unknown \"" + unknown.name + "\" in \"" + unknown.template_text + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::split(fuzz::as_text(data, size), '\0');
  const std::string_view command = parts[0];
  registry::PlaceholderMap values;
  for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
    values.emplace(std::string(parts[i]), std::string(parts[i + 1]));
  }

  const auto args = registry::split_command_line(command);
  const auto model_args = model_split(command);
  fuzz::check_equal(args, model_args, "the command splits as the model does");

  const auto expanded = registry::expand_placeholders(command, values);
  fuzz::check_equal(describe(expanded), describe(model_expand(command, values)),
                    "placeholders expand as the model does");

  // Split first, then each argument expanded: a value never moves an argument boundary, and an
  // error names the whole command.
  std::expected<std::vector<std::string>, RunError> want = std::vector<std::string>{};
  for (const auto& arg : model_args) {
    auto one = model_expand(arg, values);
    if (!one) {
      auto error = one.error();
      std::get<RunError::UnknownPlaceholder>(error.value).template_text = std::string(command);
      want = std::unexpected(std::move(error));
      break;
    }
    want->push_back(std::move(*one));
  }
  const auto got = registry::expand_command(command, values);
  fuzz::check(got == want, "the command expands as the model does");
  return 0;
}
