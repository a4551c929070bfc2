#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Text as the operating systems hold it: bytes on POSIX, UTF-16 on Windows, neither of them
// guaranteed to be valid Unicode. Portable code, so that the Windows conversions are tested
// natively too.
namespace kav::platform {

// UTF-8 to UTF-16. A surrogate code point in its three-byte form (as utf16_to_wtf8 writes a lone
// surrogate) becomes that lone surrogate, so any UTF-16 text survives a round trip; any other
// invalid UTF-8 gives nullopt.
std::optional<std::u16string> wtf8_to_utf16(std::string_view text);

// UTF-8 to UTF-16 for text that must reach the OS whatever it holds: each byte that does not
// begin a valid sequence (an encoded surrogate included) becomes U+FFFD.
std::u16string utf8_to_utf16_lossy(std::string_view text);

// UTF-16 to UTF-8, writing a lone surrogate in its three-byte form (not valid UTF-8).
std::string utf16_to_wtf8(std::u16string_view text);

// True when every surrogate is part of a pair.
bool is_valid_utf16(std::u16string_view text);

// The quoted form used in messages about a value that is not valid Unicode: printable text as
// is, quote and backslash escaped, invalid bytes as \xHH and lone surrogates as \u{hhhh}.
std::string quote_raw(std::string_view bytes);
std::string quote_raw(std::u16string_view units);

// A path from UTF-8 text. Never throws: on Windows invalid sequences become U+FFFD as in
// utf8_to_utf16_lossy.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text, or nullopt when it is not valid Unicode.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);

// The path as UTF-8 text whatever it holds, for messages and for paths handed on as text: each
// byte that does not begin a valid sequence (POSIX) and each lone surrogate (Windows) becomes
// U+FFFD.
std::string path_to_text_lossy(const std::filesystem::path& path);

}  // namespace kav::platform
