#pragma once

// The 16-byte step that finds where the plain bytes of a JSON string end, shared by the tokenizer
// and the plain-text cursor. Only the JSON half of the schema layer includes this.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kav::json {

#if defined(__SSE2__)
// The bytes of a block that end a run of plain bytes, as a bit mask. Flipping bit 1 moves the
// quote (0x22) to 0x20 and keeps the control characters within 0x00-0x1F, so that one compare
// below 0x21 finds both; signed, bytes past ASCII are below it as well, and flipping bit 7 too
// lifts them out for a text whose strings are not checked here.
template <bool Ascii>
[[gnu::always_inline]] inline int stop_mask(__m128i x) {
  const __m128i flipped = _mm_xor_si128(x, _mm_set1_epi8(static_cast<char>(Ascii ? 0x02 : 0x82)));
  const __m128i below =
      _mm_cmplt_epi8(flipped, _mm_set1_epi8(static_cast<char>(Ascii ? 0x21 : 0x21 ^ 0x80)));
  return _mm_movemask_epi8(_mm_or_si128(below, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))));
}

[[gnu::always_inline]] inline __m128i load_block(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
#endif

}  // namespace kav::json
