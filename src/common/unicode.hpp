#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kav {

// Checked 16 or 32 bytes a step with the widest vector instructions the processor has (chosen
// once, at the first call), one sequence at a time where it has none.
bool is_valid_utf8(std::string_view bytes);

// How much of a log that another process may be appending to reads as text: all of it when it
// is valid UTF-8; else, when the text up to and including its last line feed is, that much (the
// last line, still without its line feed, is an append in progress); else none.
std::optional<std::size_t> utf8_complete_lines(std::string_view log);

namespace detail {
// The ways is_valid_utf8 can check, each giving the same answer; exposed so tests run them all.
enum class Utf8Path { scalar, sse2, ssse3, avx2 };
// Whether this build and processor can take `path`.
bool utf8_path_available(Utf8Path path);
// is_valid_utf8 through `path`, which must be available.
bool is_valid_utf8_on(Utf8Path path, std::string_view bytes);
}  // namespace detail

// Whether the three-byte forms of U+D800..U+DFFF count as well formed (they do in WTF-8).
enum class Surrogates { rejected, accepted };

// Length of the well-formed UTF-8 sequence at `pos` (1 to 4), or 0 when the bytes there are not
// one: a stray continuation byte, a sequence cut short, an overlong form, a surrogate (unless
// accepted) or a value past U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos,
                                 Surrogates surrogates = Surrogates::rejected);

// Decodes the scalar value at `pos` of valid UTF-8 and advances `pos` past it. On invalid input
// a stray or cut-short byte gives U+FFFD and `pos` moves one byte, never past the end.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Writes the UTF-8 form of `cp` (1 to 4 bytes) at `out` and returns its length.
std::size_t encode_utf8(char32_t cp, char* out);
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Trimming by White_Space; meant for valid UTF-8, safe on any bytes.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// Every run of White_Space characters replaced by one U+0020, the ends trimmed.
std::string collapse_white_space(std::string_view text);

// Length in Unicode scalar values.
std::size_t char_count(std::string_view text);

// Byte offset just past the first `n` scalar values, or nullopt when the text is shorter.
std::optional<std::size_t> byte_offset_of_char(std::string_view text, std::size_t n);

}  // namespace kav
