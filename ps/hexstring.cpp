#include "ps/hexstring.h"

#include <array>
#include <cstring>

#include "read/hexdecode.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define EPS_PSHEX_AVX2 1
#endif

namespace {

constexpr std::array<int8_t, 256> VALUE = [] {
  std::array<int8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int8_t v = -1;
    if (b >= '0' && b <= '9') v = static_cast<int8_t>(b - '0');
    else if (b >= 'A' && b <= 'F') v = static_cast<int8_t>(b - 'A' + 10);
    else if (b >= 'a' && b <= 'f') v = static_cast<int8_t>(b - 'a' + 10);
    t[static_cast<size_t>(b)] = v;
  }
  return t;
}();

#if EPS_PSHEX_AVX2
// COMPACT[m]: the shuffle that gathers the bytes of an 8-byte group whose
// digits are the set bits of m to its front (0x80, giving 0, behind them).
constexpr std::array<std::array<uint8_t, 8>, 256> COMPACT = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (unsigned m = 0; m < 256; ++m) {
    unsigned n = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (m & (1u << b)) t[m][n++] = static_cast<uint8_t>(b);
    while (n < 8) t[m][n++] = 0x80;
  }
  return t;
}();

// The values of 32 bytes taken as digits (garbage where they are not), and
// in *digits one bit a byte that is a digit.
__attribute__((target("avx2"))) inline __m256i nibbles(__m256i in, uint32_t* digits) {
  const __m256i d = _mm256_sub_epi8(in, _mm256_set1_epi8('0'));
  const __m256i isDigit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
  const __m256i l = _mm256_sub_epi8(_mm256_or_si256(in, _mm256_set1_epi8(0x20)),
                                    _mm256_set1_epi8('a'));
  const __m256i isLetter = _mm256_cmpeq_epi8(_mm256_min_epu8(l, _mm256_set1_epi8(5)), l);
  *digits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(isDigit, isLetter)));
  return _mm256_blendv_epi8(_mm256_add_epi8(l, _mm256_set1_epi8(10)), d, isDigit);
}

// 32 values (one a byte, first digit first) to 16 bytes.
__attribute__((target("avx2"))) inline __m128i pairs(__m256i v) {
  const __m256i words = _mm256_maddubs_epi16(v, _mm256_set1_epi16(0x0110));
  const __m256i packed = _mm256_packus_epi16(words, words);
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
}

// Writes the first k (< 16) of 16 bytes, and nothing past them.
inline void storeFirst(uint8_t* out, const uint8_t* bytes, size_t k) {
  if (k >= 8) {
    std::memcpy(out, bytes, 8);
    std::memcpy(out + k - 8, bytes + k - 8, 8);
  } else if (k >= 4) {
    std::memcpy(out, bytes, 4);
    std::memcpy(out + k - 4, bytes + k - 4, 4);
  } else {
    for (size_t j = 0; j < k; ++j) out[j] = bytes[j];
  }
}

// The vector loop: 32 source bytes a round while the bytes a round can
// make (16) stay short of `want`, so the last byte wanted, and where the
// source stops for it, are left to the byte loop.  A round of digits alone
// is decoded in place.  Where other bytes follow whole pairs (a line end
// in rows of digits), the pairs are taken and the next round starts at the
// next digit.  Any other mix has its digits gathered first (behind a
// pending first digit), then paired.  Only the bytes made are written.
__attribute__((target("avx2"))) void runAvx2(const uint8_t* src, size_t avail, uint8_t* out,
                                             size_t want, size_t* at, size_t* made,
                                             int32_t* pending) {
  size_t i = *at, n = *made;
  int32_t high = *pending;
  // Past the values gathered, the stage holds zeros or earlier values: the
  // pairs made of them are never written out.
  alignas(32) uint8_t stage[64] = {};
  while (avail - i >= 32 && want - n > 16) {
    uint32_t digits;
    const __m256i v =
        nibbles(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)), &digits);
    if (digits == 0xFFFFFFFFu && high < 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), pairs(v));
      i += 32;
      n += 16;
      continue;
    }
    alignas(16) uint8_t bytes[16];
    if (high < 0 && __builtin_popcount(~digits) == 1 && avail - i >= 33) {
      // One line end among digits, the usual round of a file in lines: the
      // digits behind it are taken one byte on, so the round still makes
      // 16 bytes and the next starts where the digits go on.  The byte at
      // 32 must be a digit, the last of those taken.
      const auto end = static_cast<int>(__builtin_ctz(~digits));
      uint32_t digitsOn;
      const __m256i on =
          nibbles(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 1)), &digitsOn);
      if (digitsOn >> 31) {
        const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                               16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                               29, 30, 31);
        const __m256i before = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(end)), index);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n),
                         pairs(_mm256_blendv_epi8(on, v, before)));
        i += 33;
        n += 16;
        continue;
      }
    }
    if (high < 0) {
      const auto first = static_cast<unsigned>(__builtin_ctz(~digits));
      if (first % 2 == 0) {
        _mm_store_si128(reinterpret_cast<__m128i*>(bytes), pairs(v));
        storeFirst(out + n, bytes, first / 2);
        n += first / 2;
        const uint32_t rest = digits >> first;  // bit 0: the byte at `first`, not a digit
        i += rest == 0 ? 32 : first + static_cast<unsigned>(__builtin_ctz(rest));
        continue;
      }
    }
    size_t fill = 0;
    if (high >= 0) stage[fill++] = static_cast<uint8_t>(high);
    alignas(32) uint8_t values[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(values), v);
    for (unsigned g = 0; g < 4; ++g) {
      const unsigned m = (digits >> (8 * g)) & 0xFFu;
      const __m128i shuffle = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(COMPACT[m].data()));
      const __m128i group = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(values + 8 * g));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(stage + fill), _mm_shuffle_epi8(group, shuffle));
      fill += static_cast<size_t>(__builtin_popcount(m));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes),
                    pairs(_mm256_load_si256(reinterpret_cast<const __m256i*>(stage))));
    if (fill / 2 == 16) std::memcpy(out + n, bytes, 16);
    else storeFirst(out + n, bytes, fill / 2);
    n += fill / 2;
    high = fill & 1 ? stage[fill - 1] : -1;
    i += 32;
  }
  *at = i;
  *made = n;
  *pending = high;
}

const bool HAS_AVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// One byte of the source taken by the byte loop: a digit pairs with a
// pending one into a byte, or waits; anything else is passed over.  True
// when a byte was made.
inline bool takeByte(uint8_t b, uint8_t* out, size_t* made, int32_t* high) {
  const int8_t v = VALUE[b];
  if (v < 0) return false;
  if (*high < 0) {
    *high = v;
    return false;
  }
  out[(*made)++] = static_cast<uint8_t>(*high << 4 | v);
  *high = -1;
  return true;
}

}  // namespace

size_t psDecodeHex(const uint8_t* src, size_t avail, uint8_t* out,
                   size_t want, size_t* consumed, int32_t* pending) {
  size_t i = 0, made = 0;
  int32_t high = *pending;
#if EPS_PSHEX_AVX2
  if (HAS_AVX2) {
    runAvx2(src, avail, out, want, &i, &made, &high);
    // The rest a byte at a time: at most a round's worth, near the end of
    // the source or of the bytes wanted.
    while (made < want && i < avail) {
      // A round may fit again once a stop for a split pair is passed.
      if (takeByte(src[i++], out, &made, &high) && want - made > 16 && avail - i >= 32)
        runAvx2(src, avail, out, want, &i, &made, &high);
    }
    *consumed = i;
    *pending = high;
    return made;
  }
#endif
  while (made < want && i < avail) {
    if (high < 0) {
      // The common case: a run of digits and line ends, decoded by the
      // vector decoder of the hex loader.
      // The run is looked at no further than the bytes wanted need (with
      // room for line ends); the loop comes back for the rest.
      const size_t need = 2 * (want - made) + 256;
      const size_t run = hexDigitPrefix(src + i, avail - i < need ? avail - i : need);
      size_t used = 0;
      made += decodeHexPairs(src + i, run, out + made, want - made, &used);
      i += used;
      // Pairs of digits it left (near the end of its run), two bytes a round.
      while (i + 1 < avail && made < want) {
        const int8_t a = VALUE[src[i]];
        const int8_t b = VALUE[src[i + 1]];
        if ((a | b) < 0) break;
        out[made++] = static_cast<uint8_t>(a << 4 | b);
        i += 2;
      }
      if (made == want || i >= avail) break;
    }
    takeByte(src[i++], out, &made, &high);
  }
  *consumed = i;
  *pending = high;
  return made;
}
