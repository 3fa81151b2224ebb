#include "write/hexrows.h"

#include "platform/cpu.h"
#include "write/hexdigits.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define EPS_HEX_AVX2 1
#endif

namespace epswrite {

namespace {

// The lines of a row, each line's digits by encode(in, out, n).
template <typename Encode>
size_t encodeLines(const uint8_t* row, size_t n, char* out, Encode encode) {
  char* at = out;
  size_t done = 0;
  for (;;) {
    const size_t take = n - done < HEX_BYTES_PER_LINE ? n - done : HEX_BYTES_PER_LINE;
    encode(row + done, at, take);
    at += 2 * take;
    *at++ = '\r';
    *at++ = '\n';
    done += take;
    // A full line is followed by another, empty if the row ends with it.
    if (take < HEX_BYTES_PER_LINE) break;
  }
  return static_cast<size_t>(at - out);
}

#if EPS_HEX_AVX2
// The 64 digits of 32 bytes: each half looked up in a table of the 16
// digits, the halves interleaved high first.
__attribute__((target("avx2"))) inline void encodeHex32(const uint8_t* in, char* out) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i digits = _mm256_setr_epi8(
      '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F',
      '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F');
  const __m256i hi = _mm256_shuffle_epi8(digits, _mm256_and_si256(_mm256_srli_epi16(v, 4), mask));
  const __m256i lo = _mm256_shuffle_epi8(digits, _mm256_and_si256(v, mask));
  const __m256i a = _mm256_unpacklo_epi8(hi, lo);  // bytes 0-7 and 16-23
  const __m256i b = _mm256_unpackhi_epi8(hi, lo);  // bytes 8-15 and 24-31
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(a, b, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32),
                      _mm256_permute2x128_si256(a, b, 0x31));
}

// The lines as encodeLines lays them (a lambda would not take the target
// attribute).  A line of 32 bytes or more is two blocks of 32, the second
// ending with the line, over digits the first wrote (the same again).
__attribute__((target("avx2"))) size_t encodeRowAvx2(const uint8_t* row, size_t n, char* out) {
  char* at = out;
  size_t done = 0;
  for (;;) {
    const size_t take = n - done < HEX_BYTES_PER_LINE ? n - done : HEX_BYTES_PER_LINE;
    if (take >= 32) {
      encodeHex32(row + done, at);
      encodeHex32(row + done + take - 32, at + 2 * (take - 32));
    } else {
      encodeHexDigits(row + done, at, take);
    }
    at += 2 * take;
    *at++ = '\r';
    *at++ = '\n';
    done += take;
    if (take < HEX_BYTES_PER_LINE) break;
  }
  return static_cast<size_t>(at - out);
}

bool haveAvx2() {
  static const bool have = platform::hasAvx2();
  return have;
}
#endif

}  // namespace

size_t encodeHexRow(const uint8_t* row, size_t n, char* out) {
#if EPS_HEX_AVX2
  if (haveAvx2()) return encodeRowAvx2(row, n, out);
#endif
  return encodeLines(row, n, out, [](const uint8_t* in, char* to, size_t take) {
    encodeHexDigits(in, to, take);
  });
}

}  // namespace epswrite
