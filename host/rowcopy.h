// Copies of rows into the host's buffers at any distance.  On current x86
// processors glibc's memcpy copies large blocks by `rep movsb`, which runs
// several times slower when the destination lies 1 to 31 bytes past the
// source modulo the page: a row of a filter's buffer copied behind a PNM
// header of 15 bytes, or into a band whose rows sit so against it.  Those
// copies go through a loop of vector moves, which does not care; the rest
// stay memcpy's.
#ifndef EPSFILTER_HOST_ROWCOPY_H
#define EPSFILTER_HOST_ROWCOPY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <immintrin.h>
#define EPS_ROWCOPY_VECTOR 1
#endif

namespace host {

#if EPS_ROWCOPY_VECTOR
// 16-byte moves: every x86-64 has them, and they are not string moves.
__attribute__((target("sse2"))) inline void copyByVectors(uint8_t* to, const uint8_t* from,
                                                          size_t n) {
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
  }
  if (i < n) std::memcpy(to + i, from + i, n - i);  // under 64 bytes: no string move
}
#endif

inline void copyRow(void* to, const void* from, size_t n) {
#if EPS_ROWCOPY_VECTOR
  const auto gap = (reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) & 4095u;
  if (n >= 1024 && gap >= 1 && gap <= 31) {
    copyByVectors(static_cast<uint8_t*>(to), static_cast<const uint8_t*>(from), n);
    return;
  }
#endif
  std::memcpy(to, from, n);
}

}  // namespace host

#endif
