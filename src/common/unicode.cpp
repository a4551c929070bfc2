#include "common/unicode.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The table method needs SSSE3 or AVX2, which a build for any x86-64 may not assume: those
// functions are compiled for them alone and chosen when the processor has them.
#if defined(__SSE2__) && defined(__GNUC__)
#define KAV_UTF8_TABLES 1
#include <immintrin.h>
#else
#define KAV_UTF8_TABLES 0
#endif

namespace kav {

namespace {

// The one place that reads a sequence's length from its lead byte: 1 for ASCII, 2 to 4 for a lead
// byte, 0 for a continuation byte. Says nothing of whether the sequence is well formed.
constexpr std::size_t lead_length(unsigned char c) {
  return c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The well-formed sequence at `p` with `avail` bytes left: its length, or 0. The second byte's
// range rules out overlong forms, surrogates and values past U+10FFFF without decoding.
std::size_t sequence_length(const unsigned char* p, std::size_t avail, Surrogates surrogates) {
  const unsigned char c = p[0];
  const std::size_t len = lead_length(c);
  if (len == 1) return 1;
  if (len == 0 || c < 0xC2 || c > 0xF4 || avail < len) return 0;
  unsigned char low = 0x80, high = 0xBF;
  if (c == 0xE0) low = 0xA0;
  if (c == 0xED && surrogates == Surrogates::rejected) high = 0x9F;
  if (c == 0xF0) low = 0x90;
  if (c == 0xF4) high = 0x8F;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (!is_continuation(p[k])) return 0;
  }
  return len;
}

// One sequence at a time; runs of ASCII eight bytes a step.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
  std::uint64_t block;
  while (n - i >= sizeof block) {
    std::memcpy(&block, p + i, sizeof block);
    if (block & 0x8080808080808080u) break;
    i += sizeof block;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

bool valid_scalar(const unsigned char* p, std::size_t n) {
  for (std::size_t i = skip_ascii(p, 0, n); i < n; i = skip_ascii(p, i, n)) {
    do {
      const std::size_t len = sequence_length(p + i, n - i, Surrogates::rejected);
      if (len == 0) return false;
      i += len;
    } while (i < n && p[i] >= 0x80);
  }
  return true;
}

#if defined(__SSE2__)

// Bytes with the top bit flipped compare in unsigned order as signed bytes, which is the only
// order SSE2 compares in. Constants are given as unsigned bytes and flipped here.
__m128i flipped(unsigned char k) { return _mm_set1_epi8(static_cast<char>(k ^ 0x80)); }

// The bytes of `cur` moved `n` places later, the last `n` of `prev` coming in first.
template <int n>
__m128i shifted(__m128i cur, __m128i prev) {
  return _mm_or_si128(_mm_slli_si128(cur, n), _mm_srli_si128(prev, 16 - n));
}

// Checks 16-byte blocks in order with SSE2 alone, for processors without SSSE3. The structure
// (continuation bytes exactly where a lead byte asks for them) is checked on every block; the
// bytes whose second byte has a narrower range (E0, ED, F0, F4) or that start nothing (C0, C1, F5
// and up) are rare in most text, so the first pass only notes whether it saw any of them, and
// `Exact` passes check them too.
template <bool Exact>
class BlockChecker {
 public:
  // Inlined: a call per block would cost as much as the check.
  [[gnu::always_inline]] void add(__m128i raw) {
    const __m128i cur = _mm_xor_si128(raw, flipped(0));
    const __m128i lead1 = shifted<1>(cur, prev_);
    const __m128i due =
        _mm_or_si128(_mm_cmpgt_epi8(lead1, flipped(0xBF)),
                     _mm_or_si128(_mm_cmpgt_epi8(shifted<2>(cur, prev_), flipped(0xDF)),
                                  _mm_cmpgt_epi8(shifted<3>(cur, prev_), flipped(0xEF))));
    // 80..BF are the signed bytes below C0 as it reads signed.
    const __m128i continuation = _mm_cmplt_epi8(raw, _mm_set1_epi8(static_cast<char>(0xC0)));
    error_ = _mm_or_si128(error_, _mm_xor_si128(due, continuation));
    const __m128i rare_lead = _mm_or_si128(
        _mm_or_si128(_mm_cmpgt_epi8(cur, flipped(0xEF)), _mm_cmpeq_epi8(cur, flipped(0xE0))),
        _mm_or_si128(_mm_cmpeq_epi8(cur, flipped(0xED)),
                     _mm_cmpeq_epi8(_mm_and_si128(raw, _mm_set1_epi8(static_cast<char>(0xFE))),
                                    _mm_set1_epi8(static_cast<char>(0xC0)))));
    if constexpr (Exact) {
      const auto after = [&](unsigned char lead, __m128i out_of_range) {
        return _mm_and_si128(_mm_cmpeq_epi8(lead1, flipped(lead)), out_of_range);
      };
      __m128i bad = _mm_cmpgt_epi8(cur, flipped(0xF4));
      bad = _mm_or_si128(bad,
                         _mm_cmpeq_epi8(_mm_and_si128(raw, _mm_set1_epi8(static_cast<char>(0xFE))),
                                        _mm_set1_epi8(static_cast<char>(0xC0))));
      bad = _mm_or_si128(bad, after(0xE0, _mm_cmplt_epi8(cur, flipped(0xA0))));
      bad = _mm_or_si128(bad, after(0xED, _mm_cmpgt_epi8(cur, flipped(0x9F))));
      bad = _mm_or_si128(bad, after(0xF0, _mm_cmplt_epi8(cur, flipped(0x90))));
      bad = _mm_or_si128(bad, after(0xF4, _mm_cmpgt_epi8(cur, flipped(0x8F))));
      error_ = _mm_or_si128(error_, bad);
      (void)rare_lead;
    } else {
      rare_ = _mm_or_si128(rare_, rare_lead);
    }
    prev_ = cur;
  }

  // Whether the last block ended inside a sequence, whose rest the next block must hold.
  bool open() const {
    const __m128i limits =
        _mm_setr_epi8(127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127, 127,
                      static_cast<char>(0xEF ^ 0x80), static_cast<char>(0xDF ^ 0x80),
                      static_cast<char>(0xBF ^ 0x80));
    return _mm_movemask_epi8(_mm_cmpgt_epi8(prev_, limits)) != 0;
  }
  // After an ASCII block passed over: the checker needs no more of it than that it was ASCII.
  void passed_ascii() { prev_ = flipped(0); }
  // The next block follows `block` (which may have been checked already).
  void restart_after(__m128i block) { prev_ = _mm_xor_si128(block, flipped(0)); }

  bool failed() const { return _mm_movemask_epi8(error_) != 0; }
  bool saw_rare() const { return _mm_movemask_epi8(rare_) != 0; }

 private:
  __m128i prev_ = flipped(0);
  __m128i error_ = _mm_setzero_si128();
  __m128i rare_ = _mm_setzero_si128();
};

template <bool Exact>
BlockChecker<Exact> check_blocks(const unsigned char* p, std::size_t n) {
  const auto load = [&](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
  };
  BlockChecker<Exact> checker;
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m128i a = load(i), b = load(i + 16);
    // Long runs of ASCII are passed over whole.
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) == 0 && !checker.open()) {
      checker.passed_ascii();
      continue;
    }
    checker.add(a);
    checker.add(b);
  }
  for (; n - i >= 16; i += 16) checker.add(load(i));
  if (i < n && n >= 32) {
    // The last 16 bytes, after the 16 before them: bytes checked twice are checked alike.
    checker.restart_after(load(n - 32));
    checker.add(load(n - 16));
  } else if (i < n) {
    // The rest padded with zero bytes.
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, p + i, n - i);
    checker.add(_mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  }
  // A block of zeros finds a sequence cut short by the end of the text.
  checker.add(_mm_setzero_si128());
  return checker;
}

bool valid_sse2(const unsigned char* p, std::size_t n) {
  const auto checker = check_blocks<false>(p, n);
  if (checker.failed()) return false;
  return !checker.saw_rare() || !check_blocks<true>(p, n).failed();
}

#endif

#if KAV_UTF8_TABLES

// The table method: every byte is checked with the byte before it through three 16-entry tables,
// indexed by that byte's high and low nibble and this byte's high nibble. Each bit below is one
// kind of fault that the three nibbles together say; a fault is there where the three entries
// share a bit. Every kind is a product of a set of each nibble, which is what lets them share
// tables.
namespace fault {
constexpr unsigned char too_short = 0x01;   // lead, then no continuation
constexpr unsigned char too_long = 0x02;    // ASCII, then a continuation
constexpr unsigned char overlong_3 = 0x04;  // E0, then 80..9F
constexpr unsigned char too_large = 0x08;   // F4..FF, then 90..BF
constexpr unsigned char surrogate = 0x10;   // ED, then A0..BF
constexpr unsigned char overlong_2 = 0x20;  // C0 or C1, then a continuation
constexpr unsigned char past_f0 = 0x40;     // F0 or F5..FF, then 80..8F
// Two continuations in a row: a fault unless a three- or four-byte lead is two or three back,
// which is checked apart.
constexpr unsigned char two_continuations = 0x80;
}  // namespace fault

using Table = std::array<unsigned char, 16>;

constexpr Table by_previous_high = [] {
  using namespace fault;
  Table t{};
  for (int h = 0; h < 8; ++h) t[h] = too_long;
  for (int h = 8; h < 12; ++h) t[h] = two_continuations;
  t[0xC] = too_short | overlong_2;
  t[0xD] = too_short;
  t[0xE] = too_short | overlong_3 | surrogate;
  t[0xF] = too_short | too_large | past_f0;
  return t;
}();

constexpr Table by_previous_low = [] {
  using namespace fault;
  Table t{};
  for (auto& e : t) e = too_short | too_long | two_continuations;
  t[0x0] |= overlong_2 | overlong_3 | past_f0;
  t[0x1] |= overlong_2;
  t[0x4] |= too_large;
  for (int l = 5; l < 16; ++l) t[l] |= too_large | past_f0;
  t[0xD] |= surrogate;
  return t;
}();

constexpr Table by_current_high = [] {
  using namespace fault;
  Table t{};
  for (int h = 0; h < 8; ++h) t[h] = too_short;
  for (int h = 8; h < 12; ++h) t[h] = too_long | two_continuations | overlong_2;
  t[0x8] |= overlong_3 | past_f0;
  t[0x9] |= overlong_3 | too_large;
  t[0xA] |= surrogate | too_large;
  t[0xB] |= surrogate | too_large;
  for (int h = 12; h < 16; ++h) t[h] = too_short;
  return t;
}();

// Subtracted with saturation from the last bytes of a block, they leave something only where a
// sequence is still open: a lead of two at the last byte, of three at either of the last two, of
// four at any of the last three.
constexpr Table open_limits = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xDF, 0xBF};

[[gnu::target("ssse3")]] inline __m128i load_table(const Table& t) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data()));
}

// Functions compiled for an instruction set don't pass it on to lambdas within them.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i load_ssse3(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// The faults of the 16 bytes `cur`, which follow `prev`: non-zero where there is one.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i faults_ssse3(__m128i cur,
                                                                         __m128i prev) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i prev1 = _mm_alignr_epi8(cur, prev, 15);
  const __m128i found = _mm_and_si128(
      _mm_and_si128(_mm_shuffle_epi8(load_table(by_previous_high),
                                     _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                    _mm_shuffle_epi8(load_table(by_previous_low), _mm_and_si128(prev1, nibble))),
      _mm_shuffle_epi8(load_table(by_current_high), _mm_and_si128(_mm_srli_epi16(cur, 4), nibble)));
  // Top bit set where the byte must be a third or fourth: E0 and up two back, F0 and up three.
  const __m128i due =
      _mm_or_si128(_mm_subs_epu8(_mm_alignr_epi8(cur, prev, 14), _mm_set1_epi8(0xE0 - 0x80)),
                   _mm_subs_epu8(_mm_alignr_epi8(cur, prev, 13), _mm_set1_epi8(0xF0 - 0x80)));
  return _mm_xor_si128(found, _mm_and_si128(due, _mm_set1_epi8(static_cast<char>(0x80))));
}

[[gnu::target("ssse3")]] bool valid_ssse3(const unsigned char* p, std::size_t n) {
  __m128i prev = _mm_setzero_si128(), error = _mm_setzero_si128();
  std::size_t i = 0;
  for (; n - i >= 32; i += 32) {
    const __m128i a = load_ssse3(p + i), b = load_ssse3(p + i + 16);
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) == 0) {
      // ASCII throughout: nothing to check but that the block before ended a sequence.
      error = _mm_or_si128(error, _mm_subs_epu8(prev, load_table(open_limits)));
      prev = b;
      continue;
    }
    error = _mm_or_si128(error, faults_ssse3(a, prev));
    error = _mm_or_si128(error, faults_ssse3(b, a));
    prev = b;
  }
  for (; n - i >= 16; i += 16) {
    const __m128i a = load_ssse3(p + i);
    error = _mm_or_si128(error, faults_ssse3(a, prev));
    prev = a;
  }
  if (i < n) {
    // The rest padded with zeros, which also find a sequence cut short by the end.
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, p + i, n - i);
    const __m128i a = load_ssse3(tail);
    error = _mm_or_si128(error, faults_ssse3(a, prev));
    prev = a;
  }
  error = _mm_or_si128(error, _mm_subs_epu8(prev, load_table(open_limits)));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

// The constants of the check, made once per call. Kept out of the compiler's sight, it keeps them
// in registers or memory rather than making them anew from immediates in the loop, which costs
// shuffles, the scarcest of the operations here.
struct TablesAvx2 {
  __m256i previous_high, previous_low, current_high, nibble, third, fourth, top;
};

[[gnu::target("avx2")]] inline __m256i opaque(__m256i v) {
  __asm__("" : "+x"(v));
  return v;
}

[[gnu::target("avx2")]] inline __m256i load_table_avx2(const Table& t) {
  return opaque(
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data()))));
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i load_avx2(const unsigned char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// As faults_ssse3, 32 bytes at a time. The byte shuffles work within each 16-byte half, so the
// bytes before each half are put together first.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i faults_avx2(const TablesAvx2& k,
                                                                       __m256i cur, __m256i prev) {
  const __m256i before = _mm256_permute2x128_si256(prev, cur, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(cur, before, 15);
  const __m256i found = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(k.previous_high,
                                           _mm256_and_si256(_mm256_srli_epi16(prev1, 4), k.nibble)),
                       _mm256_shuffle_epi8(k.previous_low, _mm256_and_si256(prev1, k.nibble))),
      _mm256_shuffle_epi8(k.current_high, _mm256_and_si256(_mm256_srli_epi16(cur, 4), k.nibble)));
  const __m256i due =
      _mm256_or_si256(_mm256_subs_epu8(_mm256_alignr_epi8(cur, before, 14), k.third),
                      _mm256_subs_epu8(_mm256_alignr_epi8(cur, before, 13), k.fourth));
  return _mm256_xor_si256(found, _mm256_and_si256(due, k.top));
}

// Non-zero when the block ends inside a sequence.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i open_avx2(__m256i block) {
  return _mm256_subs_epu8(
      block, _mm256_inserti128_si256(
                 _mm256_set1_epi8(static_cast<char>(0xFF)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(open_limits.data())), 1));
}

constexpr std::size_t prefetch_distance = 1024;

[[gnu::target("avx2")]] bool valid_avx2(const unsigned char* p, std::size_t n) {
  const TablesAvx2 k = {load_table_avx2(by_previous_high),
                        load_table_avx2(by_previous_low),
                        load_table_avx2(by_current_high),
                        opaque(_mm256_set1_epi8(0x0F)),
                        opaque(_mm256_set1_epi8(0xE0 - 0x80)),
                        opaque(_mm256_set1_epi8(0xF0 - 0x80)),
                        opaque(_mm256_set1_epi8(static_cast<char>(0x80)))};
  __m256i prev = _mm256_setzero_si256(), error = _mm256_setzero_si256();
  std::size_t i = 0;
  // ASCII is passed over 128 bytes at a time: over less, text with a few non-ASCII characters
  // a line makes the choice as good as random, and a wrong guess costs more than the check.
  for (; n - i >= 128; i += 128) {
    const __m256i a = load_avx2(p + i), b = load_avx2(p + i + 32);
    const __m256i c = load_avx2(p + i + 64), d = load_avx2(p + i + 96);
    // A text larger than the caches is read from memory: asking for the bytes a kilobyte ahead
    // lets the wait for them overlap the check (a prefetch past the end is harmless).
    __builtin_prefetch(p + i + prefetch_distance);
    __builtin_prefetch(p + i + prefetch_distance + 64);
    if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d))) == 0) {
      error = _mm256_or_si256(error, open_avx2(prev));
      prev = d;
      continue;
    }
    error = _mm256_or_si256(error, faults_avx2(k, a, prev));
    error = _mm256_or_si256(error, faults_avx2(k, b, a));
    error = _mm256_or_si256(error, faults_avx2(k, c, b));
    error = _mm256_or_si256(error, faults_avx2(k, d, c));
    prev = d;
  }
  for (; n - i >= 32; i += 32) {
    const __m256i a = load_avx2(p + i);
    error = _mm256_or_si256(error, faults_avx2(k, a, prev));
    prev = a;
  }
  if (i < n && n >= 64) {
    // The last 32 bytes after the 32 before them: bytes checked twice are checked alike.
    const __m256i a = load_avx2(p + n - 32);
    error = _mm256_or_si256(error, faults_avx2(k, a, load_avx2(p + n - 64)));
    prev = a;
  } else if (i < n) {
    alignas(32) unsigned char tail[32] = {};
    std::memcpy(tail, p + i, n - i);
    const __m256i a = load_avx2(tail);
    error = _mm256_or_si256(error, faults_avx2(k, a, prev));
    prev = a;
  }
  error = _mm256_or_si256(error, open_avx2(prev));
  return _mm256_testz_si256(error, error) != 0;
}

#endif

using Validator = bool (*)(const unsigned char*, std::size_t);

Validator validator(detail::Utf8Path path) {
  switch (path) {
    case detail::Utf8Path::scalar:
      return valid_scalar;
#if defined(__SSE2__)
    case detail::Utf8Path::sse2:
      return valid_sse2;
#endif
#if KAV_UTF8_TABLES
    case detail::Utf8Path::ssse3:
      return __builtin_cpu_supports("ssse3") ? valid_ssse3 : nullptr;
    case detail::Utf8Path::avx2:
      return __builtin_cpu_supports("avx2") ? valid_avx2 : nullptr;
#endif
    default:
      return nullptr;
  }
}

Validator best_validator() {
#if KAV_UTF8_TABLES
  __builtin_cpu_init();
#endif
  for (auto path : {detail::Utf8Path::avx2, detail::Utf8Path::ssse3, detail::Utf8Path::sse2}) {
    if (const Validator v = validator(path)) return v;
  }
  return valid_scalar;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  static const Validator best = best_validator();
  return best(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::optional<std::size_t> utf8_complete_lines(std::string_view log) {
  if (is_valid_utf8(log)) return log.size();
  const std::size_t last = log.rfind('\n');
  const std::size_t complete = last == std::string_view::npos ? 0 : last + 1;
  if (!is_valid_utf8(log.substr(0, complete))) return std::nullopt;
  return complete;
}

namespace detail {

bool utf8_path_available(Utf8Path path) {
#if KAV_UTF8_TABLES
  __builtin_cpu_init();
#endif
  return validator(path) != nullptr;
}

bool is_valid_utf8_on(Utf8Path path, std::string_view s) {
  return validator(path)(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace detail

std::size_t utf8_sequence_length(std::string_view s, std::size_t pos, Surrogates surrogates) {
  return sequence_length(reinterpret_cast<const unsigned char*>(s.data()) + pos, s.size() - pos,
                         surrogates);
}

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  // Stray or cut-short bytes decode as U+FFFD, one byte at a time.
  const std::size_t len = lead_length(c);
  if (len == 0 || s.size() - pos < len) {
    ++pos;
    return 0xFFFD;
  }
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cont = static_cast<unsigned char>(s[pos + k]);
    if ((cont & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cont & 0x3F);
  }
  pos += len;
  return cp;
}

std::size_t encode_utf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t cp) {
  char bytes[4];
  out.append(bytes, encode_utf8(cp, bytes));
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Byte length of the code point that ends at `end` (exclusive) in valid UTF-8.
std::size_t last_code_point_start(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return start;
}

}  // namespace

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = last_code_point_start(s, end);
    std::size_t pos = start;
    if (!is_white_space(next_code_point(s, pos)) || pos != end) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  // A text that starts and ends with a visible ASCII character, as most do, has nothing to trim.
  const auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t pos = begin;
    if (!is_white_space(next_code_point(s, pos))) break;
    begin = pos;
  }
  return trim_end(s.substr(begin));
}

std::string collapse_white_space(std::string_view s) {
  s = trim(s);
  std::string out;
  out.reserve(s.size());
  bool in_space = false;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t cp = next_code_point(s, pos);
    if (is_white_space(cp)) {
      in_space = true;
      continue;
    }
    if (in_space) out += ' ';
    in_space = false;
    out.append(s.substr(start, pos - start));
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s) count += (c & 0xC0) != 0x80;
  return count;
}

std::optional<std::size_t> byte_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (pos >= s.size()) return std::nullopt;
    next_code_point(s, pos);
  }
  return pos;
}

}  // namespace kav
