#include "write/hexrows.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace epswrite {

namespace {

constexpr std::array<std::array<char, 2>, 256> HEX_PAIRS = [] {
  std::array<std::array<char, 2>, 256> table{};
  constexpr char digits[] = "0123456789ABCDEF";
  for (int v = 0; v < 256; ++v) table[v] = {digits[v >> 4], digits[v & 15]};
  return table;
}();

#if defined(__SSE2__)
// The 32 digits of 16 bytes: the halves interleaved high first, each half v
// turned into '0' + v, plus 7 more from 10 up, which gives 'A' to 'F'.
inline void encode16(const uint8_t* in, char* out) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
  const __m128i lo = _mm_and_si128(v, mask);
  auto digits = [](__m128i halves) {
    const __m128i letters = _mm_and_si128(
        _mm_cmpgt_epi8(halves, _mm_set1_epi8(9)), _mm_set1_epi8(7));
    return _mm_add_epi8(_mm_add_epi8(halves, _mm_set1_epi8('0')), letters);
  };
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   digits(_mm_unpacklo_epi8(hi, lo)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                   digits(_mm_unpackhi_epi8(hi, lo)));
}
#endif

void encodeBytes(const uint8_t* in, char* out, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) encode16(in + i, out + 2 * i);
#endif
  for (; i < n; ++i) {
    const auto& pair = HEX_PAIRS[in[i]];
    out[2 * i] = pair[0];
    out[2 * i + 1] = pair[1];
  }
}

}  // namespace

size_t encodeHexRow(const uint8_t* row, size_t n, char* out) {
  char* at = out;
  size_t done = 0;
  for (;;) {
    const size_t take = n - done < HEX_BYTES_PER_LINE ? n - done : HEX_BYTES_PER_LINE;
    encodeBytes(row + done, at, take);
    at += 2 * take;
    *at++ = '\r';
    *at++ = '\n';
    done += take;
    // A full line is followed by another, empty if the row ends with it.
    if (take < HEX_BYTES_PER_LINE) break;
  }
  return static_cast<size_t>(at - out);
}

}  // namespace epswrite
