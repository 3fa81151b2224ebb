#include "host/pngunfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace host {

namespace {

// Without branches (on noise they would go either way at random), so the
// compiler makes selects of them.
inline uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int bc = pb <= pc ? b : c;
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

// Each over the bytes [begin, end) of a row of n, those before `begin`
// done: a row may be unfiltered a span at a time (pngUnfilterRows).

// One byte a pixel: a running sum.  16 bytes at a time, each vector's
// sums in four shifted adds and the last sum of the vector before added to
// all; the rest with the byte to the left kept in a register (a store and
// a load of it for every byte would wait on each other).
void subBytes(uint8_t* row, size_t begin, size_t end) {
  size_t i = begin;
#if defined(__SSE2__)
  __m128i carry = _mm_set1_epi8(static_cast<char>(begin > 0 ? row[begin - 1] : 0));
  for (; end - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi8(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), v);
    // The last byte in every lane: its pair in words 4 to 7, then everywhere.
    carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_unpackhi_epi8(v, v), 0xFF), 0xFF);
  }
#endif
  uint8_t a = i > 0 ? row[i - 1] : 0;
  for (; i < end; ++i) row[i] = a = static_cast<uint8_t>(row[i] + a);
}

void averageBytes(uint8_t* row, const uint8_t* above, size_t begin, size_t end) {
  unsigned a = begin > 0 ? row[begin - 1] : 0;
  for (size_t i = begin; i < end; ++i)
    row[i] = static_cast<uint8_t>(a = static_cast<uint8_t>(row[i] + ((a + above[i]) >> 1)));
}

void paethBytes(uint8_t* row, const uint8_t* above, size_t begin, size_t end) {
  int a = begin > 0 ? row[begin - 1] : 0, c = begin > 0 ? above[begin - 1] : 0;
  for (size_t i = begin; i < end; ++i) {
    const int b = above[i];
    a = static_cast<uint8_t>(row[i] + paeth(a, b, c));
    row[i] = static_cast<uint8_t>(a);
    c = b;
  }
}

void subScalar(uint8_t* row, size_t begin, size_t end, size_t bpp) {
  for (size_t i = begin > bpp ? begin : bpp; i < end; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
}

void upScalar(uint8_t* row, const uint8_t* above, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) row[i] = static_cast<uint8_t>(row[i] + above[i]);
}

// With nothing above (an image's first row): the left neighbour halved.
void averageFirst(uint8_t* row, size_t begin, size_t end, size_t bpp) {
  for (size_t i = begin > bpp ? begin : bpp; i < end; ++i)
    row[i] = static_cast<uint8_t>(row[i] + (row[i - bpp] >> 1));
}

void averageScalar(uint8_t* row, const uint8_t* above, size_t begin, size_t end, size_t bpp) {
  size_t i = begin;
  for (; i < end && i < bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + (above[i] >> 1));
  for (; i < end; ++i) row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + above[i]) >> 1));
}

void paethScalar(uint8_t* row, const uint8_t* above, size_t begin, size_t end, size_t bpp) {
  size_t i = begin;
  // With nothing to the left, Paeth picks the byte above.
  for (; i < end && i < bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + above[i]);
  for (; i < end; ++i)
    row[i] = static_cast<uint8_t>(row[i] + paeth(row[i - bpp], above[i], above[i - bpp]));
}

#if defined(__SSE2__)
// Pixels of 3 and 4 bytes, one at a time (each depends on the one to its
// left), the bytes of a pixel side by side in a vector.  A 3-byte pixel is
// loaded with the byte after it but for the row's last, and stored by its
// own 3 bytes, so that nothing past the row is touched; of the row above,
// nothing past the span either (another thread may be unfiltering the
// bytes there, see pngUnfilterSpan).  (Assembling a
// pixel byte by byte in memory and loading it whole stalls on every pixel.)
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

template <size_t BPP>
inline __m128i loadPixel(const uint8_t* p, bool tail) {
  if (BPP == 4 || !tail) return _mm_cvtsi32_si128(static_cast<int>(load32(p)));
  return _mm_cvtsi32_si128(static_cast<int>(uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16)));
}

template <size_t BPP>
inline void storePixel(uint8_t* p, __m128i v) {
  const uint32_t x = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
  if (BPP == 4) {
    std::memcpy(p, &x, 4);
  } else {
    const uint16_t low = static_cast<uint16_t>(x);
    std::memcpy(p, &low, 2);
    p[2] = static_cast<uint8_t>(x >> 16);
  }
}

template <size_t BPP>
void subPixels(uint8_t* row, size_t begin, size_t end, size_t n) {
  __m128i a = begin > 0 ? loadPixel<BPP>(row + begin - BPP, false) : _mm_setzero_si128();
  for (size_t i = begin; i + BPP <= end; i += BPP) {
    a = _mm_add_epi8(a, loadPixel<BPP>(row + i, i + 4 > n));
    storePixel<BPP>(row + i, a);
  }
}

template <size_t BPP>
void averagePixels(uint8_t* row, const uint8_t* above, size_t begin, size_t end, size_t n) {
  const __m128i one = _mm_set1_epi8(1);
  __m128i a = begin > 0 ? loadPixel<BPP>(row + begin - BPP, false) : _mm_setzero_si128();
  for (size_t i = begin; i + BPP <= end; i += BPP) {
    const __m128i b = loadPixel<BPP>(above + i, i + 4 > end);
    // (a + b) >> 1 without carry: the rounded-up average less the bit
    // that rounding added.
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    a = _mm_add_epi8(loadPixel<BPP>(row + i, i + 4 > n), mean);
    storePixel<BPP>(row + i, a);
  }
}

inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// One pixel: x (8 bits) plus the Paeth predictor of a, b, c (16 bits);
// the pixel, in 8 bits.
inline __m128i paethPixel(__m128i a, __m128i b, __m128i c, __m128i x) {
  const __m128i pa0 = _mm_sub_epi16(b, c);  // p - a
  const __m128i pb0 = _mm_sub_epi16(a, c);  // p - b
  const __m128i pa = abs16(pa0), pb = abs16(pb0), pc = abs16(_mm_add_epi16(pa0, pb0));
  const __m128i least = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
  const __m128i pick = select(_mm_cmpeq_epi16(pa, least), a, select(_mm_cmpeq_epi16(pb, least), b, c));
  return _mm_add_epi8(x, _mm_packus_epi16(pick, pick));
}

template <size_t BPP>
void paethPixels(uint8_t* row, const uint8_t* above, size_t begin, size_t end, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  // Left and upper left, widened to 16 bits.
  __m128i a = begin > 0 ? _mm_unpacklo_epi8(loadPixel<BPP>(row + begin - BPP, false), zero) : zero;
  __m128i c = begin > 0 ? _mm_unpacklo_epi8(loadPixel<BPP>(above + begin - BPP, false), zero) : zero;
  for (size_t i = begin; i + BPP <= end; i += BPP) {
    const __m128i b = _mm_unpacklo_epi8(loadPixel<BPP>(above + i, i + 4 > end), zero);
    const __m128i out = paethPixel(a, b, c, loadPixel<BPP>(row + i, i + 4 > n));
    storePixel<BPP>(row + i, out);
    a = _mm_unpacklo_epi8(out, zero);
    c = b;
  }
}
#endif

}  // namespace

bool pngUnfilterSpan(uint8_t type, uint8_t* row, const uint8_t* above, size_t n, size_t bpp,
                     size_t begin, size_t end) {
#if defined(__SSE2__)
  // Whole pixels only, for the vector paths.
  const bool pixels3 = bpp == 3 && n % 3 == 0 && begin % 3 == 0 && end % 3 == 0;
  const bool pixels4 = bpp == 4 && n % 4 == 0 && begin % 4 == 0 && end % 4 == 0;
#endif
  switch (type) {
    case 0: return true;
    case 1:
#if defined(__SSE2__)
      if (pixels3) { subPixels<3>(row, begin, end, n); return true; }
      if (pixels4) { subPixels<4>(row, begin, end, n); return true; }
#endif
      if (bpp == 1) {
        subBytes(row, begin, end);
        return true;
      }
      subScalar(row, begin, end, bpp);
      return true;
    case 2:
      if (above) upScalar(row, above, begin, end);
      return true;
    case 3:
      if (!above) {
        averageFirst(row, begin, end, bpp);
        return true;
      }
#if defined(__SSE2__)
      if (pixels3) { averagePixels<3>(row, above, begin, end, n); return true; }
      if (pixels4) { averagePixels<4>(row, above, begin, end, n); return true; }
#endif
      if (bpp == 1) {
        averageBytes(row, above, begin, end);
        return true;
      }
      averageScalar(row, above, begin, end, bpp);
      return true;
    case 4:
      if (!above) {
        // Zeros above: Paeth is Sub.
        if (bpp == 1)
          subBytes(row, begin, end);
        else
          subScalar(row, begin, end, bpp);
        return true;
      }
#if defined(__SSE2__)
      if (pixels3) { paethPixels<3>(row, above, begin, end, n); return true; }
      if (pixels4) { paethPixels<4>(row, above, begin, end, n); return true; }
#endif
      if (bpp == 1) {
        paethBytes(row, above, begin, end);
        return true;
      }
      paethScalar(row, above, begin, end, bpp);
      return true;
    default: return false;
  }
}

bool pngUnfilterRow(uint8_t type, uint8_t* row, const uint8_t* above, size_t n, size_t bpp) {
  return pngUnfilterSpan(type, row, above, n, bpp, 0, n);
}

size_t pngUnfilterRows(uint8_t* first, size_t stride, size_t count, const uint8_t* above, size_t n,
                       size_t bpp) {
  size_t y = 0;
  while (y < count) {
    uint8_t* row = first + y * stride;
    if (!pngUnfilterRow(row[0], row + 1, above, n, bpp)) return y;
    above = row + 1;
    ++y;
  }
  return count;
}

}  // namespace host
