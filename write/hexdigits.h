// Bytes as upper-case hexadecimal digits, two a byte, high half first: the
// one encoding of the module's writer (epswriter.cpp) and the host's
// (hexrows.h).  Inline, so that the block of 16 stays in its callers' loops.
#ifndef EPSFILTER_WRITE_HEXDIGITS_H
#define EPSFILTER_WRITE_HEXDIGITS_H

#include <array>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace epswrite {

inline constexpr std::array<std::array<char, 2>, 256> HEX_PAIRS = [] {
  std::array<std::array<char, 2>, 256> table{};
  constexpr char digits[] = "0123456789ABCDEF";
  for (int v = 0; v < 256; ++v) table[v] = {digits[v >> 4], digits[v & 15]};
  return table;
}();

// The 32 digits of 16 bytes.  With SSE2: the halves interleaved high
// first, each half v turned into '0' + v, plus 7 more from 10 up, which
// gives 'A' to 'F'.
inline void encodeHex16(const uint8_t* in, char* out) {
#if defined(__SSE2__)
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
  const __m128i lo = _mm_and_si128(v, mask);
  auto digits = [](__m128i halves) {
    const __m128i letters =
        _mm_and_si128(_mm_cmpgt_epi8(halves, _mm_set1_epi8(9)), _mm_set1_epi8(7));
    return _mm_add_epi8(_mm_add_epi8(halves, _mm_set1_epi8('0')), letters);
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), digits(_mm_unpacklo_epi8(hi, lo)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), digits(_mm_unpackhi_epi8(hi, lo)));
#else
  for (size_t i = 0; i < 16; ++i) {
    out[2 * i] = HEX_PAIRS[in[i]][0];
    out[2 * i + 1] = HEX_PAIRS[in[i]][1];
  }
#endif
}

// The digits of n bytes (2n characters at out).  A tail of fewer than 16
// bytes behind a block of 16 is done as one more block of 16 that ends
// with the run, over digits already written (the same digits again): a
// line of 60 bytes is four blocks, not three and 12 bytes one by one.
inline void encodeHexDigits(const uint8_t* in, char* out, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) encodeHex16(in + i, out + 2 * i);
  if (i < n && n >= 16) {
    encodeHex16(in + n - 16, out + 2 * (n - 16));
    return;
  }
  for (; i < n; ++i) {
    out[2 * i] = HEX_PAIRS[in[i]][0];
    out[2 * i + 1] = HEX_PAIRS[in[i]][1];
  }
}

}  // namespace epswrite

#endif
