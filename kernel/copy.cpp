// Copies that keep their speed whatever the distance between the two
// buffers.
//
// On recent x86 processors a copy by `rep movsb` (what glibc's memcpy uses
// for large blocks, and what the operating system uses to copy between a
// buffer and the page cache) runs 10 to 16 times slower when the destination
// lies 1 to 31 bytes past the source modulo 4096.  A loop of vector loads
// and stores does not care.  See
// bench/bench_copy.cpp for the figures.
#include <cstring>

#include "internal.h"
#include "platform/cpu.h"

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KRN_COPY_X86 1
#endif

namespace kernel {

namespace {

// Below this the copy is made by vector moves in memcpy anyway.
constexpr size_t LOOP_FROM = 1024;

#if KRN_COPY_X86
__attribute__((target("avx2"))) void copyAvx2(uint8_t* d, const uint8_t* s,
                                              size_t n) {
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 64));
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 96));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 32), b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 64), c);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 96), e);
  }
  for (; i + 32 <= n; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
  if (i < n) std::memcpy(d + i, s + i, n - i);  // fewer than 32: no rep movsb
}

// Without AVX2: 16-byte moves where the target has them.
void copyNarrow(uint8_t* d, const uint8_t* s, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
  }
#else
  // Eight bytes at a time through a register: no string instruction.
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, s + i, 8);
    std::memcpy(d + i, &v, 8);
  }
#endif
  if (i < n) std::memcpy(d + i, s + i, n - i);
}

// Asked once, when the kernel is loaded.
const bool HAS_AVX2 = platform::hasAvx2();
#endif

}  // namespace

void copyBytes(void* to, const void* from, size_t n) {
#if KRN_COPY_X86
  if (n >= LOOP_FROM && unluckyDistance(to, from)) {
    auto* d = static_cast<uint8_t*>(to);
    const auto* s = static_cast<const uint8_t*>(from);
    if (HAS_AVX2)
      copyAvx2(d, s, n);
    else
      copyNarrow(d, s, n);
    return;
  }
#endif
  std::memcpy(to, from, n);
}

}  // namespace kernel
