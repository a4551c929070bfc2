#include "platform/process.hpp"

#include <algorithm>
#include <cctype>

#include "common/unicode.hpp"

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

// Less room than this left in a stream's text is not worth a read of its own.
constexpr std::size_t min_direct_read = 16 * 1024;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_drive(std::string_view path) {
  return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
}

std::string_view file_name_of(std::string_view path) {
  if (starts_with_drive(path)) path.remove_prefix(2);
  const auto at = path.find_last_of("\\/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool has_extension(std::string_view name) { return name.find('.', 1) != std::string_view::npos; }

bool is_absolute_folder(std::string_view folder) {
  if (folder.size() >= 3 && starts_with_drive(folder) && is_separator(folder[2])) return true;
  return folder.size() >= 2 && is_separator(folder[0]) && is_separator(folder[1]);
}

std::string join_folder(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!is_separator(out.back())) out += '\\';
  out.append(name);
  return out;
}

// Safe bare in every position of a cmd.exe line: cmd neither splits at them nor acts on them.
bool is_plain_for_cmd(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if (std::isalnum(u)) return true;
  return std::string_view("#$*+-./:?@\\_").find(c) != std::string_view::npos;
}

// Inside double quotes cmd.exe takes & | < > ^ ( ) and the separators literally. It has no
// escape for a double quote there, and it expands % (and ! with delayed expansion) even inside
// quotes; a line break ends the command.
std::expected<void, IoError> append_cmd_argument(std::string& out, std::string_view arg) {
  if (arg.find_first_of("\"%!\r\n") != std::string_view::npos) {
    return std::unexpected(IoError(IoErrorKind::invalid_input,
                                   "cannot pass '" + std::string(arg) +
                                       "' to cmd.exe unchanged: it holds a double quote, '%', "
                                       "'!' or a line break"));
  }
  // A trailing backslash is quoted too, so that a batch file's "%~1" cannot end in \".
  const bool quote =
      arg.empty() || arg.back() == '\\' || !std::all_of(arg.begin(), arg.end(), is_plain_for_cmd);
  if (!quote) {
    out.append(arg);
    return {};
  }
  out += '"';
  out.append(arg);
  // Doubled before the closing quote, which the program that cmd starts would read as escaped.
  const auto kept = arg.find_last_not_of('\\');
  out.append(arg.size() - (kept == std::string_view::npos ? 0 : kept + 1), '\\');
  out += '"';
  return {};
}

bool is_command_switch(std::string_view arg) {
  if (arg.size() != 2 || arg[0] != '/') return false;
  const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(arg[1])));
  return c == 'c' || c == 'k' || c == 'r';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void CappedText::append(const char* data, std::size_t size) {
  const std::size_t room = max_captured_bytes - bytes_.size();
  if (size > room) {
    overflowed_ = true;
    size = room;
  }
  bytes_.append(data, size);
  check_complete_characters();
}

std::expected<std::size_t, IoError> CappedText::read_from(PipeReader& pipe, std::string& scratch) {
  const std::size_t kept = bytes_.size();
  const std::size_t room = std::min(bytes_.capacity(), max_captured_bytes) - kept;
  if (room < min_direct_read) {
    auto n = pipe.read(scratch.data(), scratch.size());
    if (!n || *n == 0) return n;
    // Grown only once more bytes have come, so that output which ends at a full buffer does not
    // grow it; and by four, as each growth copies the text: the room not yet written takes no
    // memory.
    if (room < *n) {
      bytes_.reserve(std::min(max_captured_bytes, std::max(kept + *n, 4 * bytes_.capacity())));
    }
    append(scratch.data(), *n);
    return n;
  }
  // Saves copying every byte once more from a buffer of its own.
  std::expected<std::size_t, IoError> n;
  bytes_.resize_and_overwrite(kept + room, [&](char* data, std::size_t) {
    n = pipe.read(data + kept, room);
    return kept + (n ? *n : 0);
  });
  check_complete_characters();
  return n;
}

// Checks up to the start of the last character, which may be incomplete yet. Text splits into two
// UTF-8 parts at a byte that is not a continuation byte exactly when it is UTF-8 as a whole.
void CappedText::check_complete_characters() {
  if (!utf8_) return;
  const std::size_t size = bytes_.size();
  const std::size_t floor = std::max(checked_, size - std::min<std::size_t>(size, 4));
  std::size_t start = size;
  while (start > floor && is_continuation_byte(bytes_[start - 1])) --start;
  if (start == floor) return;
  --start;
  utf8_ = is_valid_utf8(std::string_view(bytes_).substr(checked_, start - checked_));
  checked_ = start;
}

bool CappedText::is_utf8() {
  if (utf8_ && checked_ < bytes_.size()) {
    utf8_ = is_valid_utf8(std::string_view(bytes_).substr(checked_));
    checked_ = bytes_.size();
  }
  return utf8_;
}

CapturedOutput captured_output(CappedText out, CappedText err) {
  const bool out_is_utf8 = out.is_utf8();
  const bool err_is_utf8 = err.is_utf8();
  return CapturedOutput{std::move(out.bytes_), std::move(err.bytes_),
                        out.overflowed_ || err.overflowed_, out_is_utf8, err_is_utf8};
}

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

CommandInterpreter windows_interpreter_for(std::string_view program) {
  std::string name = ascii_lower(file_name_of(program));
  // Windows reads "x.bat::$DATA" as the file x.bat, and "x.bat. " as "x.bat".
  name.erase(std::min(name.find(':'), name.size()));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name == "cmd" || name == "cmd.exe") return CommandInterpreter::cmd;
  if (name.ends_with(".bat") || name.ends_with(".cmd")) return CommandInterpreter::batch;
  return CommandInterpreter::none;
}

std::expected<std::string, IoError> cmd_command_line(std::string_view program,
                                                     const std::vector<std::string>& args) {
  std::string line = windows_command_line(program, {});
  std::size_t i = 0;
  while (i < args.size()) {
    line += ' ';
    if (auto appended = append_cmd_argument(line, args[i]); !appended) {
      return std::unexpected(appended.error());
    }
    if (is_command_switch(args[i++])) break;
  }
  if (i == args.size()) return line;
  line += " \"";
  for (std::size_t first = i; i < args.size(); ++i) {
    if (i != first) line += ' ';
    if (auto appended = append_cmd_argument(line, args[i]); !appended) {
      return std::unexpected(appended.error());
    }
  }
  line += '"';
  return line;
}

std::vector<std::string> windows_program_candidates(std::string_view program,
                                                    const WindowsSearchFolders& folders) {
  const bool add_exe = !has_extension(file_name_of(program));
  const std::string with_exe = std::string(program) + (add_exe ? ".exe" : "");
  if (program.find_first_of("\\/") != std::string_view::npos || starts_with_drive(program)) {
    if (add_exe) return {with_exe, std::string(program)};
    return {with_exe};
  }
  std::vector<std::string> candidates;
  for (const std::string* folder : {&folders.own, &folders.system, &folders.windows}) {
    if (!folder->empty()) candidates.push_back(join_folder(*folder, with_exe));
  }
  std::string_view rest = folders.path;
  while (!rest.empty()) {
    const auto end = std::min(rest.find(';'), rest.size());
    std::string entry(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    std::erase(entry, '"');
    // A relative entry such as "." would bring the working folder back.
    if (is_absolute_folder(entry)) candidates.push_back(join_folder(entry, with_exe));
  }
  return candidates;
}

}  // namespace kav::platform
