// Adler-32: s1 = 1 + the sum of the bytes, s2 = the sum of the s1 after
// each byte, both modulo 65521; the checksum is s2 << 16 | s1.
//
// The sums are reduced every NMAX bytes, the most that keeps s2 within 32
// bits from reduced starting values (255·n(n+1)/2 + (n+1)(BASE−1) < 2³²).
// The vector loop takes 32 bytes a step: s1 grows by their sum (SAD against
// zero), s2 by 32 × the s1 before the step plus the bytes weighed 32 … 1.
#include "ps/filters/adler32.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define EPS_ADLER_AVX2 1
#endif

namespace psf {
namespace {

constexpr uint32_t BASE = 65521;
constexpr size_t NMAX = 5552;

uint32_t scalar(uint32_t s1, uint32_t s2, const uint8_t* p, size_t n) {
  while (n > 0) {
    size_t k = n < NMAX ? n : NMAX;
    n -= k;
    while (k--) {
      s1 += *p++;
      s2 += s1;
    }
    s1 %= BASE;
    s2 %= BASE;
  }
  return s2 << 16 | s1;
}

#if EPS_ADLER_AVX2
constexpr size_t STEP = 32;
// Steps between reductions: NMAX / 32 whole steps.
constexpr size_t STEPS = NMAX / STEP;

__attribute__((target("avx2"))) inline uint32_t sum32(__m256i v) {
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(t, _mm_shuffle_epi32(t, 0xB1))));
}

__attribute__((target("avx2"))) uint32_t avx2(uint32_t s1, uint32_t s2, const uint8_t* p,
                                               size_t n) {
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21,
                                           20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8,
                                           7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  size_t steps = n / STEP;
  while (steps > 0) {
    const size_t k = steps < STEPS ? steps : STEPS;
    steps -= k;
    // prior: the sum of the s1 lanes before each step; s2 takes 32 × it.
    __m256i prior = zero, lanes1 = zero, lanes2 = zero;
    for (size_t i = 0; i < k; ++i) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      p += STEP;
      prior = _mm256_add_epi32(prior, lanes1);
      lanes1 = _mm256_add_epi32(lanes1, _mm256_sad_epu8(bytes, zero));
      lanes2 = _mm256_add_epi32(
          lanes2, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    // Every byte of the k steps adds the s1 from before them.
    s2 += s1 * static_cast<uint32_t>(k * STEP) % BASE;
    s2 += (sum32(lanes2) % BASE) + (sum32(_mm256_slli_epi32(prior, 5)) % BASE);
    s1 += sum32(lanes1);
    s1 %= BASE;
    s2 %= BASE;
  }
  return scalar(s1, s2, p, n % STEP);
}

const bool HAS_AVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

uint32_t adler32Update(uint32_t adler, const uint8_t* data, size_t length) {
  const uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
  if (length == 0) return adler;
#if EPS_ADLER_AVX2
  if (HAS_AVX2 && length >= 64) return avx2(s1, s2, data, length);
#endif
  return scalar(s1, s2, data, length);
}

}  // namespace psf
