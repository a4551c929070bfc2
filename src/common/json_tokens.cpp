#include "common/json_tokens.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "common/json_scan.hpp"
#include "common/unicode.hpp"

#if defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace kav::json {

std::string JsonError::to_string() const {
  if (!line) return message;
  return message + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
}

// Line and column (1-based, in bytes) of the byte at `offset`.
JsonError positioned(std::string message, std::string_view source, std::size_t offset) {
  std::size_t line = 1, line_start = 0;
  // Line breaks found by memchr: a record line has none, and is passed over at its speed.
  const char* const begin = source.data();
  const char* const end = begin + std::min(offset, source.size());
  for (const char* at = begin; at < end;) {
    const void* hit = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (!hit) break;
    at = static_cast<const char*>(hit) + 1;
    ++line;
    line_start = static_cast<std::size_t>(at - begin);
  }
  return JsonError{std::move(message), line, offset - line_start + 1};
}

JsonError out_of_memory_error() {
  return JsonError{"out of memory while reading", std::nullopt, std::nullopt};
}

namespace {

// Bytes that stand for themselves inside a JSON string: all but the quote, the backslash and
// control characters. With `Ascii`, bytes past ASCII are left out too, for a text whose UTF-8 is
// still to be checked one character at a time.
template <bool Ascii>
constexpr auto plain_byte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < (Ascii ? 0x80 : 0x100); ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

#if defined(__SSE2__)
constexpr bool have_sse2 = true;
#else
constexpr bool have_sse2 = false;
#endif

// The end of the run of plain bytes at `i` of p[0, n): the first byte that is not plain, or `n`.
// Inlined: most strings are short, and a call costs as much as scanning one. `Blocks`: 16 bytes
// a step (SSE2); otherwise the portable loop, kept so that tests run it.
template <bool Ascii, bool Blocks = have_sse2>
[[gnu::always_inline]] inline std::size_t plain_run_end(const char* p, std::size_t i,
                                                        std::size_t n) {
#if defined(__SSE2__)
  for (; Blocks && n - i >= 16; i += 16) {
    const int mask = stop_mask<Ascii>(load_block(p + i));
    if (mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
  if (Blocks && i < n && n >= 16) {
    // The last bytes as the end of the text's last block, the bytes before them shifted out:
    // a line's last string (nearly always short) ends without a byte-by-byte loop.
    const auto mask =
        static_cast<unsigned>(stop_mask<Ascii>(load_block(p + n - 16))) >> (16 - (n - i));
    return mask != 0 ? i + static_cast<std::size_t>(std::countr_zero(mask)) : n;
  }
#endif
  while (i < n && plain_byte<Ascii>[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// As plain_run_end, copying the run to `out` on the way, which moves past it. Blocks are copied
// whole: `out` has room for 16 bytes past what it takes.
template <bool Ascii, bool Blocks = have_sse2>
[[gnu::always_inline]] inline std::size_t copy_plain_run(const char* p, std::size_t i,
                                                         std::size_t n, char*& out) {
#if defined(__SSE2__)
  for (; Blocks && n - i >= 16; i += 16, out += 16) {
    const __m128i block = load_block(p + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
    const int mask = stop_mask<Ascii>(block);
    if (mask != 0) {
      const auto k = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
      out += k;
      return i + k;
    }
  }
#endif
  while (i < n && plain_byte<Ascii>[static_cast<unsigned char>(p[i])]) *out++ = p[i++];
  return i;
}

// What a one-letter escape stands for; zero for a letter that is not one.
constexpr auto escaped_byte = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// What the one-letter escape at p[i] stands for; zero for any other escape, or one cut short.
[[gnu::always_inline]] inline char simple_escape(const char* p, std::size_t i, std::size_t n) {
  return n - i >= 2 ? escaped_byte[static_cast<unsigned char>(p[i + 1])] : 0;
}

// Decodes a string of a text known to be valid UTF-8 from the stop at p[i] (a byte that ended a
// plain run) into `out`, which moves past what it wrote: one-letter escapes and the plain runs
// between them. Returns where it stopped: at the closing quote, or at what it leaves to the
// caller (another escape, a control character, the end of the text).
template <bool Blocks>
std::size_t decode_simple_escapes(const char* p, std::size_t i, std::size_t n, char*& out) {
  while (i < n && p[i] == '\\') {
    const char plain = simple_escape(p, i, n);
    if (!plain) return i;
    *out++ = plain;
    i = copy_plain_run<false, Blocks>(p, i + 2, n, out);
  }
  return i;
}

#if defined(__SSE2__) && defined(__GNUC__)
#define KAV_JSON_AVX2 1
// As stop_mask, for a 32-byte block of a text whose strings are not checked here.
[[gnu::target("avx2"), gnu::always_inline]] inline unsigned stop_mask_avx2(__m256i x) {
  const __m256i flipped = _mm256_xor_si256(x, _mm256_set1_epi8(static_cast<char>(0x82)));
  const __m256i below =
      _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(0x21 ^ 0x80)), flipped);
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_or_si256(below, _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\')))));
}

// As plain_run_end for a text whose strings are not checked here, 32 bytes a step: for a run
// that has outlasted its first block, and is likely long.
[[gnu::target("avx2")]] std::size_t long_run_end_avx2(const char* p, std::size_t i, std::size_t n) {
  for (; n - i >= 32; i += 32) {
    const unsigned mask =
        stop_mask_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
  return plain_run_end<false>(p, i, n);
}

// As copy_plain_run, 32 bytes a step. A block is copied whole only where the text has 32 bytes
// left, and the store has room for as many as the text has left (its decoded texts are never
// longer than their source).
[[gnu::target("avx2"), gnu::always_inline]] inline std::size_t copy_plain_run_avx2(const char* p,
                                                                                   std::size_t i,
                                                                                   std::size_t n,
                                                                                   char*& out) {
  for (; n - i >= 32; i += 32, out += 32) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), block);
    const unsigned mask = stop_mask_avx2(block);
    if (mask != 0) {
      const auto k = static_cast<std::size_t>(std::countr_zero(mask));
      out += k;
      return i + k;
    }
  }
  return copy_plain_run<false>(p, i, n, out);
}

// As decode_simple_escapes, where the processor has AVX2: a run between escapes is a few
// blocks long, and half the steps is most of its cost.
[[gnu::target("avx2")]] std::size_t decode_simple_escapes_avx2(const char* p, std::size_t i,
                                                               std::size_t n, char*& out) {
  while (i < n && p[i] == '\\') {
    const char plain = simple_escape(p, i, n);
    if (!plain) return i;
    *out++ = plain;
    i = copy_plain_run_avx2(p, i + 2, n, out);
  }
  return i;
}
#else
#define KAV_JSON_AVX2 0
#endif

using DecodeSimpleEscapes = std::size_t (*)(const char*, std::size_t, std::size_t, char*&);
using LongRunEnd = std::size_t (*)(const char*, std::size_t, std::size_t);

// As plain_run_end, 16 bytes a step, out of line like its AVX2 form.
[[gnu::noinline]] std::size_t long_run_end_sse2(const char* p, std::size_t i, std::size_t n) {
  return plain_run_end<false>(p, i, n);
}

bool avx2_available() {
#if KAV_JSON_AVX2
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

// Chosen once, at the first escaped string.
DecodeSimpleEscapes simple_escape_decoder() {
#if KAV_JSON_AVX2
  static const DecodeSimpleEscapes best =
      avx2_available() ? decode_simple_escapes_avx2 : decode_simple_escapes<have_sse2>;
  return best;
#else
  return decode_simple_escapes<have_sse2>;
#endif
}

// Chosen when the program starts; a text read before then takes the SSE2 form.
const LongRunEnd chosen_long_run_end =
#if KAV_JSON_AVX2
    avx2_available() ? long_run_end_avx2 : long_run_end_sse2;
#else
    long_run_end_sse2;
#endif

// The end of the plain run at p[i] of p[0, n) in a string: its first block inline, as most
// strings end there, and the rest of a longer one by `long_run`.
template <bool Ascii, bool Blocks>
[[gnu::always_inline]] inline std::size_t string_run_end(const char* p, std::size_t i,
                                                         std::size_t n, LongRunEnd long_run) {
#if defined(__SSE2__)
  if (!Ascii && Blocks && n - i >= 16) {
    const int mask = stop_mask<false>(load_block(p + i));
    if (mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    return long_run(p, i + 16, n);
  }
#else
  (void)long_run;
#endif
  return plain_run_end<Ascii, Blocks>(p, i, n);
}

bool is_white_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The end of the white space at p[i] of p[0, n). Kept out of the parse's loop: compact text,
// the most read, has none, and its constants would take room there.
[[gnu::noinline]] std::size_t white_space_end(const char* p, std::size_t i, std::size_t n) {
  while (i < n && is_white_space(p[i])) ++i;
  return i;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A \u escape whose hex digits start at p[at] of p[0, n): its code point, a high surrogate's low
// half joined in, and where it ends; or why the tokenizer refuses it, and the byte it names.
struct UnicodeEscape {
  char32_t code_point = 0;
  std::size_t end = 0;
  const char* error = nullptr;
  std::size_t error_at = 0;
};

UnicodeEscape read_unicode_escape(const char* p, std::size_t at, std::size_t n) {
  UnicodeEscape result;
  const auto fail = [&](std::size_t where, const char* why) {
    result.error = why;
    result.error_at = where;
    return result;
  };
  const auto hex4 = [&](std::size_t from, std::uint32_t& out) {
    if (from + 4 > n) {
      fail(n, "unexpected end of input in a string");
      return false;
    }
    out = 0;
    for (std::size_t k = from; k < from + 4; ++k) {
      const int d = hex_digit(p[k]);
      if (d < 0) {
        fail(k, "invalid \\u escape");
        return false;
      }
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  };
  std::uint32_t cp = 0;
  if (!hex4(at, cp)) return result;
  std::size_t end = at + 4;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(end - 1, "lone low surrogate in a \\u escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end >= n) return fail(n, "unexpected end of input");
    if (n - end < 2 || p[end] != '\\' || p[end + 1] != 'u') {
      return fail(end, "unpaired surrogate in a \\u escape");
    }
    std::uint32_t low = 0;
    if (!hex4(end + 2, low)) return result;
    end += 6;
    if (low < 0xDC00 || low > 0xDFFF) return fail(end - 1, "unpaired surrogate in a \\u escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  result.code_point = static_cast<char32_t>(cp);
  result.end = end;
  return result;
}

// A string literal's content in the source, and its decoded text when it held escapes.
struct StringSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::optional<std::string_view> decoded;
};

// Whether a number outside the range of a double is so by being too small: its first
// significant digit lies below the units place by more than its exponent lifts it.
bool underflows(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  const auto is_digit = [&](std::size_t k) {
    return k < text.size() && text[k] >= '0' && text[k] <= '9';
  };
  std::optional<long long> place;  // of the first significant digit: 0 is the units
  const std::size_t int_begin = i;
  while (is_digit(i)) ++i;
  for (std::size_t k = int_begin; k < i && !place; ++k) {
    if (text[k] != '0') place = static_cast<long long>(i - 1 - k);
  }
  if (i < text.size() && text[i] == '.') {
    const std::size_t frac_begin = ++i;
    while (is_digit(i)) ++i;
    for (std::size_t k = frac_begin; k < i && !place; ++k) {
      if (text[k] != '0') place = -static_cast<long long>(k - frac_begin + 1);
    }
  }
  if (!place) return true;
  long long exponent = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Saturated: far past either end of the range is all that matters.
    for (; is_digit(i); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
  }
  return *place + (negative ? -exponent : exponent) < 0;
}

// A JSON number as a double. Underflow rounds to zero, as JSON readers commonly take it; overflow
// is refused.
std::optional<double> parse_double(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  (void)p;
  if (ec == std::errc()) return v;
  if (ec != std::errc::result_out_of_range || !underflows(text)) return std::nullopt;
  return text[0] == '-' ? -0.0 : 0.0;
}

// A strict RFC 8259 tokenizer. Strings are checked to be valid UTF-8. `Blocks`: plain runs
// scanned 16 bytes a step (SSE2); the portable form is built for tests.
template <bool Blocks = have_sse2>
class Tokenizer {
 public:
  static constexpr std::size_t large_text = std::size_t{1} << 20;

  // `decode`: null for the best this processor has, looked up at the first escaped string rather
  // than per text. `long_run`: null for the SSE2 form.
  Tokenizer(std::string_view s, TokenList& out, DecodeSimpleEscapes decode, LongRunEnd long_run,
            bool known_utf8)
      : s_(s),
        out_(out),
        decode_(decode),
        long_run_(long_run ? long_run : long_run_end_sse2),
        known_utf8_(known_utf8) {}

  std::optional<JsonError> run() {
    out_.clear();
    // Token places are 32-bit.
    if (s_.size() > std::numeric_limits<std::uint32_t>::max()) {
      return JsonError{"text too large", std::nullopt, std::nullopt};
    }
    out_.source = s_;
    // A text that is valid UTF-8 throughout, as nearly all are, needs no check per character. In
    // any other the check runs as strings are read, so that the error found first is the same.
    checked_ = !known_utf8_ && !is_valid_utf8(s_);
    // Each token takes at least a byte of the text. A large text gets room for its most at once:
    // room never written costs no memory, and the list is never copied to grow. A small one
    // gets a guess that saves most regrowth.
    const std::size_t most = std::min(s_.size() + 1, max_tokens);
    first_room_ = std::min(s_.size() / 8 + 4, most);
    if (s_.size() >= large_text) {
      out_.tokens.reserve(most);
    } else {
      // A reused list's room, kept from earlier texts, is taken whole, so that a text that fits
      // never stops to grow it.
      out_.tokens.reserve(first_room_);
      take_room(std::min(out_.tokens.capacity(), most));
    }
    // Nearly every text ends in a closing bracket: until the parse passes it, each byte it looks
    // at is inside the text, and needs no test for the end. A text whose UTF-8 is to be checked
    // fails, and takes the slow path.
    std::size_t last = s_.size();
    while (last > 0 && is_white_space(s_[last - 1])) --last;
    if (checked_) {
      parse<true, true>(0);
    } else if (last > 0 && (s_[last - 1] == '}' || s_[last - 1] == ']')) {
      parse<false, false>(last - 1);
    } else {
      parse<false, true>(0);
    }
    // Cut to what was written: an erase, which unlike a resize is inlined.
    out_.tokens.erase(out_.tokens.begin() + static_cast<std::ptrdiff_t>(count_), out_.tokens.end());
    return std::move(error_);
  }

 private:
  bool fail_at(std::size_t offset, std::string message) {
    error_ = positioned(std::move(message), s_, std::min(offset, s_.empty() ? 0 : s_.size() - 1));
    return false;
  }
  [[gnu::cold, gnu::noinline]] bool fail_here(const char* message) {
    if (i_ >= s_.size()) return fail_eof();
    return fail_at(i_, message);
  }
  bool fail_eof() { return fail_at(s_.size(), "unexpected end of input"); }

  // Room in steps, doubling: within room reserved up front for a large text, what is never
  // written is never touched. Returns the room's start (it may move), or null past the token
  // limit.
  [[gnu::noinline]] PackedToken* grow(std::size_t count, std::size_t offset) {
    count_ = count;
    if (count_ >= max_tokens) {
      fail_at(offset, "text too large: more than " + std::to_string(max_tokens) + " tokens");
      return nullptr;
    }
    take_room(std::min(std::max(first_room_, count_ * 2), max_tokens));
    return tokens_;
  }

  // Sizes the list to `room` tokens, made without values, and writes into it from then on.
  void take_room(std::size_t room) {
    out_.tokens.resize(room);
    tokens_ = out_.tokens.data();
    room_ = room;
  }

  // Where the innermost open bracket is: the text's top level, an object or an array.
  enum class Scope : std::uint8_t { top, object, array };

  // The text as one loop, not a call per value: the open brackets are kept on a stack of its
  // own, and the cursor, the text and the place of the next token in locals, which the members
  // take back only where a rare path leaves the loop. Tokens are written in place, into list
  // room sized ahead; the list is cut to what was written when the text ends. `Ascii`: strings
  // check their UTF-8 as they are read. Unless `Bounded`, the text ends in white space after a
  // closing bracket at `last`: no byte the parse looks at before it passes that bracket can be
  // past the end, as every token but a string ends on a byte that is not a bracket (strings are
  // scanned within the text).
  template <bool Ascii, bool Bounded>
  bool parse(std::size_t last) {
    const char* const b = s_.data();
    const std::size_t n = s_.size();
    std::size_t i = 0;
    // The list's room starts at tokens_, read where it is needed rather than kept in a register.
    PackedToken* w = tokens_;  // where the next token goes
    PackedToken* w_end = tokens_ + room_;
    PackedToken* open = tokens_;  // the innermost open bracket
    std::size_t depth = 0;        // brackets open
    Scope scope = Scope::top;
    std::array<std::uint32_t, max_depth> outer;  // the brackets around the innermost, by index

    // Hands the cursor and the count back to the members, for an error or a rare path.
    const auto stop = [&] [[gnu::always_inline]] () {
      i_ = i;
      count_ = static_cast<std::size_t>(w - tokens_);
      return false;
    };
    const auto fail = [&] [[gnu::always_inline]] (const char* message) {
      stop();
      return fail_here(message);
    };
    // Whether i is inside the text, where that is not known.
    const auto inside = [&] [[gnu::always_inline]] () { return !Bounded || i < n; };
    const auto skip_ws = [&] [[gnu::always_inline]] () {
      // Compact text has none: one test passes over it.
      if (inside() && static_cast<unsigned char>(b[i]) > ' ') return;
      i = white_space_end(b, i, n);
    };
    // The next byte past any white space, or -1 at the end of the text.
    const auto peek = [&] [[gnu::always_inline]] () -> int {
      skip_ws();
      return inside() ? static_cast<unsigned char>(b[i]) : -1;
    };
    // A token whose source text is [offset, offset + size); false past the token limit. The rare
    // growth is apart.
    const auto push = [&] [[gnu::always_inline]] (TokenType type, std::size_t offset,
                                                  std::size_t size) {
      if (w == w_end) [[unlikely]] {
        const auto count = static_cast<std::size_t>(w - tokens_);
        const auto open_at = open - tokens_;
        PackedToken* const room = grow(count, offset);
        if (!room) return false;
        open = room + open_at;
        w = room + count;
        w_end = room + room_;
      }
      *w++ = PackedToken{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(size), type,
                         false};
      return true;
    };
    // The string literal at i as a token of `type`. Its content is left in the source; only a
    // string with escapes is decoded, straight into the list's store.
    const auto string = [&] [[gnu::always_inline]] (TokenType type) {
      const std::size_t start = ++i;
      i = string_run_end<Ascii, Blocks>(b, i, n, long_run_);
      if (i < n && b[i] == '"') [[likely]] {
        ++i;
        return push(type, start, i - 1 - start);
      }
      i_ = i;
      StringSpan span;
      if (!string_rest(start, span)) return stop();
      i = i_;
      if (!push(type, span.offset, span.size)) return false;
      if (span.decoded) {
        w[-1].decoded = true;
        out_.texts.emplace_back(static_cast<std::uint32_t>(w - 1 - tokens_), *span.decoded);
      }
      return true;
    };

    // Whether the bracket just closed was the text's last with brackets still open, where the
    // parse must not look further without a test for the end.
    const auto closed_last = [&] [[gnu::always_inline]] () {
      return !Bounded && i > last && depth != 0;
    };
    // Only white space is left past that bracket: the error of reading on to the end.
    const auto unclosed = [&] [[gnu::always_inline]] () {
      if (scope == Scope::array) ++open->size;
      i = n;
      return fail("unexpected end of input");
    };

    // An object's member, from the quote of its key to its value.
    const auto member = [&] [[gnu::always_inline]] () {
      if (!string(TokenType::key)) return false;
      ++open->size;
      if (peek() != ':') return fail("expected `:` after a key");
      ++i;
      skip_ws();
      return true;
    };

    skip_ws();
    for (;;) {
      // A value at i.
      const int c = inside() ? static_cast<unsigned char>(b[i]) : -1;
      if (c == '"') {
        if (!string(TokenType::string)) return false;
      } else if ((c | 0x20) == '{') {  // '{' or '['
        if (depth == max_depth) return fail("recursion limit exceeded");
        const bool array = c == '[';
        if (!push(array ? TokenType::begin_array : TokenType::begin_object, i, 0)) return false;
        ++i;
        const int first = peek();
        if (first != (array ? ']' : '}')) {
          outer[depth++] = static_cast<std::uint32_t>(open - tokens_);
          open = w - 1;
          scope = array ? Scope::array : Scope::object;
          if (!array) {
            if (first != '"') return fail("expected a string key");
            if (!member()) return false;
          }
          continue;
        }
        ++i;
        if (!push(array ? TokenType::end_array : TokenType::end_object, i - 1, 1)) return false;
        if (closed_last()) [[unlikely]] {
          return unclosed();
        }
      } else if (c == 't' || c == 'f' || c == 'n') {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (std::string_view(b + i, n - i).substr(0, word.size()) != word) {
          return fail("invalid literal");
        }
        i += word.size();
        if (!push(c == 'n' ? TokenType::null : TokenType::boolean, i - word.size(), word.size())) {
          return false;
        }
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        i_ = i;
        const std::optional<TokenType> type = number();
        if (!type) return stop();
        if (!push(*type, i, i_ - i)) return false;
        i = i_;
      } else {
        return fail("expected a value");
      }
      // Past a value: the brackets that end here are closed, up to the next value.
      for (;;) {
        if (scope == Scope::object) {
          const int next = peek();
          if (next == ',') {
            ++i;
            const int key = peek();
            if (key == '}') return fail("trailing comma in an object");
            if (key != '"') return fail("expected a string key");
            if (!member()) return false;
            break;
          }
          if (next != '}') return fail("expected `,` or `}` in an object");
        } else if (scope == Scope::array) {
          ++open->size;
          const int next = peek();
          if (next == ',') {
            ++i;
            if (peek() == ']') return fail("trailing comma in an array");
            break;
          }
          if (next != ']') return fail("expected `,` or `]` in an array");
        } else {
          if (i < n) i = white_space_end(b, i, n);
          if (i < n) return fail("trailing characters");
          stop();
          return true;
        }
        ++i;
        if (!push(scope == Scope::array ? TokenType::end_array : TokenType::end_object, i - 1, 1)) {
          return false;
        }
        open = tokens_ + outer[--depth];
        scope = depth == 0                             ? Scope::top
                : open->type == TokenType::begin_array ? Scope::array
                                                       : Scope::object;
        if (closed_last()) [[unlikely]] {
          return unclosed();
        }
      }
    }
  }

  // Reads the number at i_, moving past it: its type, or none when it is not one (the error
  // set).
  std::optional<TokenType> number() {
    const std::size_t begin = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    const std::size_t int_begin = i_;
    const std::size_t int_digits = digits();
    if (int_digits == 0) {
      fail_here("invalid number");
      return std::nullopt;
    }
    if (int_digits > 1 && s_[int_begin] == '0') {
      fail_at(int_begin + 1, "invalid number");
      return std::nullopt;
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) {
        fail_here("invalid number");
        return std::nullopt;
      }
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) {
        fail_here("invalid number");
        return std::nullopt;
      }
      is_float = true;
    }
    const std::string_view text = s_.substr(begin, i_ - begin);
    if (!is_float) {
      std::uint64_t magnitude = 0;
      auto [p, ec] = std::from_chars(s_.data() + int_begin, s_.data() + i_, magnitude);
      (void)p;
      if (ec == std::errc()) {
        if (!negative || magnitude == 0) return TokenType::unsigned_integer;
        if (magnitude <= std::uint64_t{1} << 63) return TokenType::integer;
      }
      // Too large for 64 bits: it stands as a float, as JSON readers commonly take it.
    }
    if (!parse_double(text)) {
      fail_at(begin, "number out of range");
      return std::nullopt;
    }
    return TokenType::floating;
  }

  // The rest of a string from the first byte that is not plain: from its first escape on, what
  // the string holds is copied to the store as it is scanned.
  [[gnu::noinline]] bool string_rest(std::size_t start, StringSpan& result) {
    if (!checked_ && i_ < s_.size() && s_[i_] == '\\') return escaped_string(start, result);
    return string_rest_checked(start, result);
  }

  // A string of a text whose UTF-8 is known good, from its first escape at i_: plain runs are
  // copied whole, one-letter escapes decoded in place; only what is rare leaves the loop.
  bool escaped_string(std::size_t start, StringSpan& result) {
    const char* p = s_.data();
    const std::size_t n = s_.size();
    char* const begin = decoding_start();
    char* out = begin;
    std::memcpy(out, p + start, i_ - start);
    out += i_ - start;
    std::size_t i = i_;
    const DecodeSimpleEscapes decode = decode_ ? decode_ : simple_escape_decoder();
    for (;;) {
      i = decode(p, i, n, out);
      if (i >= n) return fail_at(n, "unexpected end of input in a string");
      const char c = p[i];
      if (c == '"') break;
      i_ = i;
      if (c != '\\') return fail_here("control character in a string");
      if (!escape(out)) return false;
      i = copy_plain_run<false, Blocks>(p, i_, n, out);
    }
    result.offset = start;
    result.size = i - start;
    result.decoded = std::string_view(begin, static_cast<std::size_t>(out - begin));
    decoded_used_ += result.decoded->size();
    i_ = i + 1;  // past the closing quote
    return true;
  }

  // As string_rest, in a text whose UTF-8 is checked one character at a time (or at a stop
  // that is not an escape).
  bool string_rest_checked(std::size_t start, StringSpan& result) {
    const char* p = s_.data();
    const std::size_t n = s_.size();
    char* decoded = nullptr;  // where the next decoded byte goes, once an escape was met
    char* decoded_begin = nullptr;
    for (;;) {
      if (i_ >= n) return fail_at(n, "unexpected end of input in a string");
      const auto c = static_cast<unsigned char>(p[i_]);
      if (c == '"') break;
      if (c < 0x20) return fail_here("control character in a string");
      if (c == '\\') {
        if (!decoded) {
          decoded = decoded_begin = decoding_start();
          std::memcpy(decoded, p + start, i_ - start);
          decoded += i_ - start;
        }
        if (!escape(decoded)) return false;
      } else {
        // Past ASCII in a text whose UTF-8 is checked here.
        const std::size_t len = utf8_sequence_length(s_, i_);
        if (len == 0) return fail_here("invalid UTF-8 in a string");
        if (decoded) {
          std::memcpy(decoded, p + i_, len);
          decoded += len;
        }
        i_ += len;
      }
      if (decoded) {
        i_ = checked_ ? copy_plain_run<true, Blocks>(p, i_, n, decoded)
                      : copy_plain_run<false, Blocks>(p, i_, n, decoded);
      } else {
        i_ = checked_ ? plain_run_end<true, Blocks>(p, i_, n)
                      : plain_run_end<false, Blocks>(p, i_, n);
      }
    }
    result.offset = start;
    result.size = i_ - start;
    if (decoded) {
      result.decoded =
          std::string_view(decoded_begin, static_cast<std::size_t>(decoded - decoded_begin));
      decoded_used_ += result.decoded->size();
    }
    ++i_;  // closing quote
    return true;
  }

  // Where the next decoded string starts in the list's store. The store is made large enough for
  // all of this text's at once (a decoded string is never longer than its source), and 16 bytes
  // more for block copies.
  char* decoding_start() {
    auto& store = out_.unescaped;
    if (!decoding_) {
      if (store.size() < s_.size() + 16) store.resize(s_.size() + 16);
      decoding_ = true;
    }
    return store.data() + decoded_used_;
  }

  // Decodes the escape at i_ to `out`, which moves past what it wrote.
  bool escape(char*& out) {
    ++i_;  // backslash
    if (i_ >= s_.size()) return fail_at(s_.size(), "unexpected end of input in a string");
    const char c = s_[i_++];
    if (const char plain = escaped_byte[static_cast<unsigned char>(c)]) {
      *out++ = plain;
      return true;
    }
    if (c == 'u') return unicode_escape(out);
    return fail_at(i_ - 1, "invalid escape");
  }

  bool unicode_escape(char*& out) {
    const UnicodeEscape escape = read_unicode_escape(s_.data(), i_, s_.size());
    if (escape.error) return fail_at(escape.error_at, escape.error);
    i_ = escape.end;
    out += encode_utf8(escape.code_point, out);
    return true;
  }

  std::string_view s_;
  TokenList& out_;
  const DecodeSimpleEscapes decode_;
  const LongRunEnd long_run_;
  PackedToken* tokens_ = nullptr;  // the list's room
  std::size_t count_ = 0;          // tokens written
  std::size_t room_ = 0;           // tokens the room holds
  std::size_t first_room_ = 0;
  std::size_t i_ = 0;
  bool checked_ = false;     // whether strings check their UTF-8 as they are read
  bool known_utf8_ = false;  // the caller checked the whole text already
  bool decoding_ = false;
  std::size_t decoded_used_ = 0;  // bytes of the store taken by this text's decoded strings
  std::optional<JsonError> error_;
};

void flatten_into(const Value& v, TokenList& out) {
  auto push = [&](TokenType type, std::size_t offset = 0, std::size_t size = 0) {
    out.tokens.push_back(PackedToken{static_cast<std::uint32_t>(offset),
                                     static_cast<std::uint32_t>(size), type, false});
  };
  auto push_number = [&](TokenType type, std::uint64_t bits) {
    push(type, out.numbers.size());
    out.numbers.push_back(bits);
  };
  auto push_text = [&](TokenType type, std::string_view text) {
    push(type, out.texts.size());
    out.tokens.back().decoded = true;
    out.texts.emplace_back(0, text);
  };
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      push(TokenType::null);
      break;
    case Value::value_t::boolean:
      push(TokenType::boolean, 0, v.get<bool>() ? 1 : 0);
      break;
    case Value::value_t::number_integer: {
      const auto i = v.get<std::int64_t>();
      if (i >= 0) {
        push_number(TokenType::unsigned_integer, static_cast<std::uint64_t>(i));
      } else {
        push_number(TokenType::integer, static_cast<std::uint64_t>(i));
      }
      break;
    }
    case Value::value_t::number_unsigned:
      push_number(TokenType::unsigned_integer, v.get<std::uint64_t>());
      break;
    case Value::value_t::number_float:
      push_number(TokenType::floating, std::bit_cast<std::uint64_t>(v.get<double>()));
      break;
    case Value::value_t::string:
      push_text(TokenType::string, v.get_ref<const std::string&>());
      break;
    case Value::value_t::binary:
      push(TokenType::begin_array, 0, v.get_binary().size());
      for (auto byte : v.get_binary()) push_number(TokenType::unsigned_integer, byte);
      push(TokenType::end_array);
      break;
    case Value::value_t::object:
      push(TokenType::begin_object, 0, v.size());
      for (const auto& [k, item] : v.get_ref<const Value::object_t&>()) {
        push_text(TokenType::key, k);
        flatten_into(item, out);
      }
      push(TokenType::end_object);
      break;
    case Value::value_t::array:
      push(TokenType::begin_array, 0, v.size());
      for (const auto& item : v) flatten_into(item, out);
      push(TokenType::end_array);
      break;
  }
}

}  // namespace

std::string_view TokenList::decoded_text(std::size_t i, std::size_t& hint) const {
  if (source.empty()) return texts[tokens[i].offset].second;
  const auto index = static_cast<std::uint32_t>(i);
  if (hint < texts.size() && texts[hint].first == index) return texts[hint++].second;
  auto it = std::lower_bound(texts.begin(), texts.end(), index,
                             [](const auto& e, std::uint32_t k) { return e.first < k; });
  hint = static_cast<std::size_t>(it - texts.begin()) + 1;
  return it->second;
}

void TokenList::decode_scalar(const PackedToken& p, Token& t) const {
  if (source.empty()) {
    if (p.type == TokenType::boolean) {
      t.boolean = p.size != 0;
    } else if (p.type == TokenType::integer) {
      t.integer = static_cast<std::int64_t>(numbers[p.offset]);
    } else if (p.type == TokenType::unsigned_integer) {
      t.unsigned_integer = numbers[p.offset];
    } else {
      t.floating = std::bit_cast<double>(numbers[p.offset]);
    }
    return;
  }
  // Checked when the text was tokenized: these parse.
  const std::string_view text(source.data() + p.offset, p.size);
  const bool negative = text.starts_with('-');
  std::uint64_t magnitude = 0;
  switch (p.type) {
    case TokenType::boolean:
      t.boolean = text == "true";
      break;
    case TokenType::integer:
      std::from_chars(text.data() + 1, text.data() + text.size(), magnitude);
      t.integer = static_cast<std::int64_t>(0 - magnitude);
      break;
    case TokenType::unsigned_integer:
      if (!negative) std::from_chars(text.data(), text.data() + text.size(), magnitude);
      t.unsigned_integer = magnitude;  // "-0" is 0
      break;
    default:
      t.floating = parse_double(text).value_or(0);
      break;
  }
}

std::size_t TokenList::end_of(std::size_t i) const {
  const PackedToken& p = tokens[i];
  switch (p.type) {
    case TokenType::string:
    case TokenType::key:
      return p.offset + p.size + 1;  // the closing quote
    case TokenType::begin_object:
    case TokenType::begin_array:
      return p.offset + 1;
    default:
      return p.offset + p.size;
  }
}

namespace {

template <class Run>
std::optional<JsonError> guarded_tokenize(TokenList& out, Run&& run) {
  try {
    return run();
  } catch (const std::bad_alloc&) {
    out.clear();
    return out_of_memory_error();
  }
}

}  // namespace

std::optional<JsonError> tokenize(std::string_view text, TokenList& out) {
  return guarded_tokenize(
      out, [&] { return Tokenizer<>(text, out, nullptr, chosen_long_run_end, false).run(); });
}

std::optional<JsonError> tokenize_valid_utf8(std::string_view text, TokenList& out) {
  return guarded_tokenize(
      out, [&] { return Tokenizer<>(text, out, nullptr, chosen_long_run_end, true).run(); });
}

std::size_t plain_string_end(const char* p, std::size_t i, std::size_t n) {
  return string_run_end<false, have_sse2>(p, i, n, chosen_long_run_end);
}

std::size_t decode_string(const char* p, std::size_t i, std::size_t n, std::string& out) {
  // Blocks are copied whole: room for the rest of the text and a block past it, which no
  // decoded text outgrows (an escape is never shorter than what it stands for).
  out.resize_and_overwrite(n + 32, [&](char* begin, std::size_t) {
    char* end = begin;
    std::memcpy(end, p, i);
    end += i;
    const DecodeSimpleEscapes decode = simple_escape_decoder();
    for (;;) {
      i = decode(p, i, n, end);
      // The closing quote, a control character or the end; else an escape of more than a letter.
      if (i >= n || p[i] != '\\') break;
      // A \u escape; a bad one, or a bad escape of a letter, the tokenizer reports.
      if (n - i < 2 || p[i + 1] != 'u') {
        i = n;
        break;
      }
      const UnicodeEscape escape = read_unicode_escape(p, i + 2, n);
      if (escape.error) {
        i = n;
        break;
      }
      end += encode_utf8(escape.code_point, end);
      i = copy_plain_run<false>(p, escape.end, n, end);
    }
    return static_cast<std::size_t>(end - begin);
  });
  return i < n && p[i] == '"' ? i : n;
}

namespace detail {

bool tokenizer_path_available(TokenizerPath path) {
  switch (path) {
    case TokenizerPath::portable:
      return true;
    case TokenizerPath::sse2:
      return have_sse2;
    case TokenizerPath::avx2:
      return have_sse2 && avx2_available();
  }
  return false;
}

std::optional<JsonError> tokenize_on(TokenizerPath path, std::string_view text, TokenList& out) {
  return guarded_tokenize(out, [&] {
    switch (path) {
      case TokenizerPath::portable:
        return Tokenizer<false>(text, out, decode_simple_escapes<false>, nullptr, false).run();
      case TokenizerPath::sse2:
        return Tokenizer<>(text, out, decode_simple_escapes<have_sse2>, nullptr, false).run();
      case TokenizerPath::avx2:
        break;
    }
    return Tokenizer<>(text, out, nullptr, chosen_long_run_end, false).run();
  });
}

}  // namespace detail

namespace {

// Where each value among tokens [first, last) ends (just past its last token), for the open
// brackets; other tokens end where they start plus one.
std::vector<std::uint32_t> value_ends(const TokenList& list, std::size_t first, std::size_t last) {
  std::vector<std::uint32_t> ends(last - first);
  std::vector<std::size_t> open;
  for (std::size_t i = first; i < last; ++i) {
    ends[i - first] = static_cast<std::uint32_t>(i + 1);
    switch (list.tokens[i].type) {
      case TokenType::begin_object:
      case TokenType::begin_array:
        open.push_back(i);
        break;
      case TokenType::end_object:
      case TokenType::end_array:
        if (!open.empty()) {
          ends[open.back() - first] = static_cast<std::uint32_t>(i + 1);
          open.pop_back();
        }
        break;
      default:
        break;
    }
  }
  return ends;
}

// The keys of one object, found so far. Small objects are searched in place; wide ones get an
// index so that a hostile object stays linear.
class KeySet {
 public:
  // The slot of `key`, and whether it is new.
  std::pair<std::size_t, bool> insert(std::string_view key) {
    if (index_.empty() && keys_.size() < 16) {
      for (std::size_t k = 0; k < keys_.size(); ++k) {
        if (keys_[k] == key) return {k, false};
      }
    } else {
      if (index_.empty()) {
        for (std::size_t k = 0; k < keys_.size(); ++k) index_.emplace(keys_[k], k);
      }
      auto [at, fresh] = index_.try_emplace(key, keys_.size());
      if (!fresh) return {at->second, false};
    }
    keys_.push_back(key);
    return {keys_.size() - 1, true};
  }

 private:
  std::vector<std::string_view> keys_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// Payload objects are narrow: each key is compared with the object's earlier ones, without an
// allocation per object. A wide object gets an index so that a hostile one stays linear.
bool repeats_a_key(const TokenList& list, std::size_t first, std::size_t last) {
  constexpr std::size_t scan_limit = 16;
  constexpr std::size_t array = SIZE_MAX;
  std::size_t hint = 0;
  std::vector<std::size_t> open;  // per open bracket: where its keys start, or `array`
  std::vector<std::string_view> keys;
  // The indexed objects, by their place in `open`.
  std::vector<std::pair<std::size_t, std::unordered_set<std::string_view>>> wide;
  const auto innermost_is_wide = [&] {
    return !wide.empty() && wide.back().first + 1 == open.size();
  };
  for (std::size_t i = first; i < last; ++i) {
    switch (list.tokens[i].type) {
      case TokenType::begin_object:
        open.push_back(keys.size());
        break;
      case TokenType::begin_array:
        open.push_back(array);
        break;
      case TokenType::end_object:
      case TokenType::end_array:
        if (open.empty()) break;
        if (innermost_is_wide()) wide.pop_back();
        if (open.back() != array) keys.resize(open.back());
        open.pop_back();
        break;
      case TokenType::key: {
        if (open.empty() || open.back() == array) break;
        const std::string_view key = list.text_at(i, hint);
        if (innermost_is_wide()) {
          if (!wide.back().second.insert(key).second) return true;
          break;
        }
        for (std::size_t k = open.back(); k < keys.size(); ++k) {
          if (keys[k] == key) return true;
        }
        keys.push_back(key);
        if (keys.size() - open.back() > scan_limit) {
          const auto from = keys.begin() + static_cast<std::ptrdiff_t>(open.back());
          wide.emplace_back(open.size() - 1,
                            std::unordered_set<std::string_view>(from, keys.end()));
          keys.erase(from, keys.end());
        }
        break;
      }
      default:
        break;
    }
  }
  return false;
}

// Appends the value at `i` to `order` as an in-memory value would hold it. Nesting is bounded
// by the tokenizer.
void order_value(const TokenList& list, std::size_t first, const std::vector<std::uint32_t>& ends,
                 std::size_t i, std::vector<std::uint32_t>& order) {
  const TokenType type = list.tokens[i].type;
  order.push_back(static_cast<std::uint32_t>(i));
  if (type == TokenType::begin_array) {
    std::size_t at = i + 1;
    while (list.tokens[at].type != TokenType::end_array) {
      order_value(list, first, ends, at, order);
      at = ends[at - first];
    }
    order.push_back(static_cast<std::uint32_t>(at));
  } else if (type == TokenType::begin_object) {
    // Each key at its first place, with the value of its last.
    KeySet keys;
    std::vector<std::pair<std::size_t, std::size_t>> members;  // key token, value token
    std::size_t at = i + 1;
    std::size_t hint = 0;
    while (list.tokens[at].type == TokenType::key) {
      auto [slot, fresh] = keys.insert(list.text_at(at, hint));
      if (fresh) {
        members.emplace_back(at, at + 1);
      } else {
        members[slot].second = at + 1;
      }
      at = ends[at + 1 - first];
    }
    for (const auto& [key, value] : members) {
      order.push_back(static_cast<std::uint32_t>(key));
      order_value(list, first, ends, value, order);
    }
    order.push_back(static_cast<std::uint32_t>(at));
  }
}

}  // namespace

std::vector<std::uint32_t> value_order(const TokenList& tokens, std::size_t first,
                                       std::size_t last) {
  last = std::min(last, tokens.size());
  if (first >= last || !repeats_a_key(tokens, first, last)) return {};
  const std::vector<std::uint32_t> ends = value_ends(tokens, first, last);
  std::vector<std::uint32_t> order;
  order.reserve(last - first);
  order_value(tokens, first, ends, first, order);
  return order;
}

void flatten(const Value& value, TokenList& out) {
  out.clear();
  flatten_into(value, out);
}

}  // namespace kav::json
