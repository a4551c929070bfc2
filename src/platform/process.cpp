#include "platform/process.hpp"

#include <algorithm>

namespace kav::platform {

namespace {

// Backslashes are literal except before a double quote, where each pair gives one backslash
// and an odd one escapes the quote.
void append_quoted_argument(std::string& out, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    out.append(arg);
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Doubled, so that they do not escape the closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
}

}  // namespace

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line;
  // The program name is read up to the next quote or blank, with no escapes; it cannot hold a
  // quote itself.
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    line += '"';
    line.append(program);
    line += '"';
  } else {
    line.append(program);
  }
  for (const auto& arg : args) {
    line += ' ';
    append_quoted_argument(line, arg);
  }
  return line;
}

bool has_nul_byte(const ProcessSpec& spec) {
  auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
  return has_nul(spec.program) || std::any_of(spec.args.begin(), spec.args.end(), has_nul);
}

}  // namespace kav::platform
