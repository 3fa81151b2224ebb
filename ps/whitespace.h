// PostScript's white space (NUL, tab, line feed, form feed, carriage
// return, space), and the length of a run of it.
#ifndef EPSFILTER_PS_WHITESPACE_H
#define EPSFILTER_PS_WHITESPACE_H

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

constexpr bool psIsWhite(uint8_t b) {
  return b == 0 || b == 9 || b == 10 || b == 12 || b == 13 || b == 32;
}

// The count of white-space bytes at the start of p[0..n).  Sixteen bytes a
// step once the run is longer than a few: the scanner and the hex filter
// pass over long runs (data padded with NULs, a hostile megabyte of them)
// at the speed of the memory, and over the single blank between two
// tokens as before.
inline size_t psWhiteRun(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n && i < 4 && psIsWhite(p[i])) ++i;
  if (i < 4) return i;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(14));  // 0..13 (and none of 0x80..)
    const __m128i ws = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()), _mm_cmpeq_epi8(v, _mm_set1_epi8(32))),
        _mm_and_si128(_mm_and_si128(low, _mm_cmpgt_epi8(v, _mm_set1_epi8(8))),
                      _mm_xor_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(11)),
                                    _mm_set1_epi8(-1))));
    const auto other = static_cast<uint32_t>(~_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (other) return i + static_cast<size_t>(__builtin_ctz(other));
  }
#endif
  while (i < n && psIsWhite(p[i])) ++i;
  return i;
}

#endif
