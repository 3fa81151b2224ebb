/*
 * Turns one row of source samples, packed together or in a plane for each component, into the row
 * that is delivered. converterInit has to run first: it stores the plan, works out the Decode of
 * each component and fills lookup tables for samples of up to 12 bits. convertRow then picks a
 * routine by plan.convert, and that routine reads the tables or, for 16-bit samples, computes each
 * value as it goes. The vector code takes whole blocks of sixteen pixels and a plain loop finishes
 * the row. Unused bits at the row's end are cleared last.
 */
#include "ps/image/convert.h"

#include <cmath>
#include <cstring>

#include "ps/image.h"

#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Left undefined elsewhere, the name counts as 0 in the #if lines below, and the plain loop in
// interleave does the whole row.
#define EPS_CONVERT_SSE2 1
#endif

namespace psimage {

namespace {

// ---- Planes of 8-bit samples into interleaved pixels --------------------------------

#if EPS_CONVERT_SSE2
// Sixteen pixels of three planes at a time: each 16-byte third of the 48
// output bytes gathers its bytes from the three planes by shuffles (a
// shuffle index with the high bit set gives 0).
__attribute__((target("ssse3"))) size_t interleave3Ssse3(const uint8_t* a, const uint8_t* b,
                                                          const uint8_t* c, uint8_t* out,
                                                          size_t w) {
  constexpr char Z = -128;
  // For output bytes 0..15, 16..31, 32..47: which pixel of plane a, b, c.
  const __m128i a0 = _mm_setr_epi8(0, Z, Z, 1, Z, Z, 2, Z, Z, 3, Z, Z, 4, Z, Z, 5);
  const __m128i b0 = _mm_setr_epi8(Z, 0, Z, Z, 1, Z, Z, 2, Z, Z, 3, Z, Z, 4, Z, Z);
  const __m128i c0 = _mm_setr_epi8(Z, Z, 0, Z, Z, 1, Z, Z, 2, Z, Z, 3, Z, Z, 4, Z);
  // Pixel 5 straddles the first two thirds: its byte from a is output byte 15, those from b and c
  // are 16 and 17. So a1 starts at pixel 6 while b1 and c1 start at 5. Pixel 10 is split in the
  // same way between the second and last thirds.
  const __m128i a1 = _mm_setr_epi8(Z, Z, 6, Z, Z, 7, Z, Z, 8, Z, Z, 9, Z, Z, 10, Z);
  const __m128i b1 = _mm_setr_epi8(5, Z, Z, 6, Z, Z, 7, Z, Z, 8, Z, Z, 9, Z, Z, 10);
  const __m128i c1 = _mm_setr_epi8(Z, 5, Z, Z, 6, Z, Z, 7, Z, Z, 8, Z, Z, 9, Z, Z);
  const __m128i a2 = _mm_setr_epi8(Z, 11, Z, Z, 12, Z, Z, 13, Z, Z, 14, Z, Z, 15, Z, Z);
  const __m128i b2 = _mm_setr_epi8(Z, Z, 11, Z, Z, 12, Z, Z, 13, Z, Z, 14, Z, Z, 15, Z);
  const __m128i c2 = _mm_setr_epi8(10, Z, Z, 11, Z, Z, 12, Z, Z, 13, Z, Z, 14, Z, Z, 15);
  size_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x));
    const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x));
    auto* o = reinterpret_cast<__m128i*>(out + 3 * x);
    // At each output byte two of the three shuffles give 0, so OR merges them without mixing
    // planes.
    _mm_storeu_si128(o, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(va, a0),
                                                  _mm_shuffle_epi8(vb, b0)),
                                     _mm_shuffle_epi8(vc, c0)));
    _mm_storeu_si128(o + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(va, a1),
                                                      _mm_shuffle_epi8(vb, b1)),
                                         _mm_shuffle_epi8(vc, c1)));
    _mm_storeu_si128(o + 2, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(va, a2),
                                                      _mm_shuffle_epi8(vb, b2)),
                                         _mm_shuffle_epi8(vc, c2)));
  }
  // The pixels done, a multiple of 16; the caller goes on from here.
  return x;
}

// Worked out once, during static initialisation. __builtin_cpu_init comes first because
// __builtin_cpu_supports reads the data it sets up, which may not be ready that early.
const bool HAS_SSSE3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();

// Sixteen pixels of four planes: byte pairs, then pairs of pairs.
size_t interleave4Sse2(const uint8_t* const* src, uint8_t* out, size_t w) {
  size_t x = 0;
  for (; x + 16 <= w; x += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[0] + x));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[1] + x));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[2] + x));
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[3] + x));
    // cmLo holds c0 m0 c1 m1 … and ykLo y0 k0 y1 k1 …, so joining them as 16-bit units gives c0 m0
    // y0 k0, c1 m1 y1 k1. The Lo halves carry pixels 0 to 7 and the Hi halves 8 to 15.
    const __m128i cmLo = _mm_unpacklo_epi8(c, m), cmHi = _mm_unpackhi_epi8(c, m);
    const __m128i ykLo = _mm_unpacklo_epi8(y, k), ykHi = _mm_unpackhi_epi8(y, k);
    auto* o = reinterpret_cast<__m128i*>(out + 4 * x);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(cmLo, ykLo));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(cmLo, ykLo));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(cmHi, ykHi));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(cmHi, ykHi));
  }
  return x;
}
#endif

void interleave(const uint8_t* const* src, uint8_t* out, size_t w, size_t n) {
  size_t x = 0;
#if EPS_CONVERT_SSE2
  if (n == 3 && HAS_SSSE3) x = interleave3Ssse3(src[0], src[1], src[2], out, w);
  if (n == 4) x = interleave4Sse2(src, out, w);
#endif
  // Takes up where the vector code stopped: with w = 20 it does the last four pixels, or all
  // twenty when no vector path ran.
  for (; x < w; ++x)
    for (size_t k = 0; k < n; ++k) out[x * n + k] = src[k][x];
}

// ---- Samples one at a time ----------------------------------------------------------

// Sample i of a packed row of `bits`-bit samples, most significant first.
inline uint32_t sampleAt(const uint8_t* row, size_t i, int32_t bits) {
  switch (bits) {
    case 1: return (row[i >> 3] >> (7 - (i & 7))) & 1u;
    case 2: return (row[i >> 2] >> (6 - 2 * (i & 3))) & 3u;
    case 4: return (row[i >> 1] >> (i & 1 ? 0 : 4)) & 15u;
    case 8: return row[i];
    // Two samples share three bytes: AB CD EF (hex) holds ABC and DEF. An even sample starts on a
    // byte boundary, an odd one in the low half of a byte.
    case 12: {
      const size_t at = i + (i >> 1);  // 12·i / 8
      return i & 1 ? ((row[at] & 15u) << 8) | row[at + 1]
                   : (static_cast<uint32_t>(row[at]) << 4) | (row[at + 1] >> 4);
    }
    default: return (static_cast<uint32_t>(row[2 * i]) << 8) | row[2 * i + 1];
  }
}

inline double clamped(double v, double lo, double hi) {
  if (!(v >= lo)) v = lo;  // NaN too
  if (!(v <= hi)) v = hi;
  return v;
}

inline double decoded(const Converter* c, int32_t k, uint32_t v) {
  return clamped(c->lo[k] + v * c->step[k], c->min[k], c->max[k]);
}

// A device-space sample as an 8-bit level.  The default Decode rounds
// exactly: v × 255 / (2^bits − 1), to nearest (no sample lies halfway).
inline uint8_t levelOf(const Converter* c, int32_t k, uint32_t v) {
  // Adding top / 2 before the division rounds to nearest: a 2-bit sample 1 gives (255 + 1) / 3 =
  // 85. Even at 16 bits, v × 255 fits in 32 bits.
  if (c->plain[k]) {
    const uint32_t top = (1u << c->plan.bits) - 1;
    return static_cast<uint8_t>((v * 255u + top / 2) / top);
  }
  // decoded() has clamped to 0..1, so the sum is at most 255.5 and the cast gives 255.
  return static_cast<uint8_t>(decoded(c, k, v) * 255 + 0.5);
}

inline uint16_t indexOf(const Converter* c, uint32_t v) {
  // decoded() has clamped to [0, hival], so the floor fits.
  return static_cast<uint16_t>(std::floor(decoded(c, 0, v) + 0.5));
}

void levels(const Converter* c, const uint8_t* const* src, uint8_t* out) {
  const Plan& plan = c->plan;
  const int32_t n = plan.components;
  const auto w = static_cast<size_t>(plan.width);
  if (plan.bits == 8 && !plan.planar) {
    const uint8_t* in = src[0];
    if (n == 1) {
      // Eight at a time, loaded before any is stored: a store cannot then
      // stall the next load when the rows lie a multiple of 4 KiB apart.
      const uint8_t* table = c->level[0];
      size_t x = 0;
      for (; x + 8 <= w; x += 8) {
        uint8_t v[8];
        std::memcpy(v, in + x, 8);
        for (uint8_t& b : v) b = table[b];
        std::memcpy(out + x, v, 8);
      }
      for (; x < w; ++x) out[x] = table[in[x]];
      return;
    }
    const auto nn = static_cast<size_t>(n);
    size_t x = 0;
    for (; x + 8 <= w; x += 8) {  // as above, eight pixels at a time
      // Room for eight pixels of up to four components. Each block starts on a pixel, so i % nn is
      // the component whose table applies.
      uint8_t v[8 * 4];
      std::memcpy(v, in + x * nn, 8 * nn);
      for (size_t i = 0; i < 8 * nn; ++i) v[i] = c->level[i % nn][v[i]];
      std::memcpy(out + x * nn, v, 8 * nn);
    }
    for (; x < w; ++x)
      for (size_t k = 0; k < nn; ++k) out[x * nn + k] = c->level[k][in[x * nn + k]];
    return;
  }
  // converterInit fills no tables above 12 bits, so wider samples go through levelOf one by one.
  const bool table = plan.bits <= 12;
  for (size_t x = 0; x < w; ++x)
    for (int32_t k = 0; k < n; ++k) {
      // For interleaved input this is both the sample's number in the row and its place in the
      // output; planar input uses it for the output only.
      const size_t at = x * static_cast<size_t>(n) + static_cast<size_t>(k);
      const uint32_t v = plan.planar ? sampleAt(src[k], x, plan.bits)
                                     : sampleAt(src[0], at, plan.bits);
      out[at] = table ? c->level[k][v] : levelOf(c, k, v);
    }
}

// No table is possible here, as each output byte depends on all three components; every sample is
// decoded in floating point.
void lab(const Converter* c, const uint8_t* const* src, uint8_t* out) {
  const Plan& plan = c->plan;
  const auto w = static_cast<size_t>(plan.width);
  for (size_t x = 0; x < w; ++x) {
    double v[3];
    for (int32_t k = 0; k < 3; ++k) {
      const uint32_t s = plan.planar
                             ? sampleAt(src[k], x, plan.bits)
                             : sampleAt(src[0], 3 * x + static_cast<size_t>(k), plan.bits);
      v[k] = decoded(c, k, s);
    }
    labToRgb(&c->lab, v[0], v[1], v[2], out + 3 * x);
  }
}

// Writes either the index as one byte, which holds it whole only up to 255, or the entry's three
// colour bytes. The colours in c->rgb are filled by converterInit only for Convert::IndexRgb.
void indexed(const Converter* c, const uint8_t* in, uint8_t* out, bool rgb) {
  const Plan& plan = c->plan;
  const auto w = static_cast<size_t>(plan.width);
  const bool table = plan.bits <= 12;
  for (size_t x = 0; x < w; ++x) {
    const uint32_t v = sampleAt(in, x, plan.bits);
    const uint16_t i = table ? c->index[v] : indexOf(c, v);
    if (rgb) std::memcpy(out + 3 * x, c->rgb + 3 * static_cast<size_t>(i), 3);
    else out[x] = static_cast<uint8_t>(i);
  }
}

}  // namespace

void converterInit(Converter* c, const PsImageParams* p, const Plan& plan) {
  c->plan = plan;
  c->space = p->space;
  c->hival = p->hival;
  const int32_t n = plan.components;
  const double top = static_cast<double>((1u << plan.bits) - 1);
  for (int32_t k = 0; k < n; ++k) {
    double dlo = 0, dhi = 1, rmin = 0, rmax = 1;
    if (p->space == PS_SPACE_LAB) {
      // L* in 0..100, a* and b* in their ranges; the default Decode is the
      // range itself.
      rmin = k == 0 ? 0 : p->range[2 * (k - 1)];
      rmax = k == 0 ? 100 : p->range[2 * (k - 1) + 1];
      dlo = rmin;
      dhi = rmax;
    } else if (p->space == PS_SPACE_INDEXED) {
      // The default maps a sample to itself, and the clamp to hival does the rest: with 4 bits and
      // hival 9, samples 10 to 15 become 9.
      dlo = 0;
      dhi = top;
      rmax = p->hival;
    }
    const bool given = p->hasDecode && p->space != PS_SPACE_MASK;
    if (given) {
      dlo = p->decode[2 * k];
      dhi = p->decode[2 * k + 1];
    }
    // A Decode that spells out the default counts as plain too, so levelOf gives it the same exact
    // integer rounding.
    c->plain[k] = !given || (dlo == 0 && dhi == (p->space == PS_SPACE_INDEXED ? top : 1.0));
    c->lo[k] = dlo;
    // Decode [1 0] at 4 bits gives lo 1 and step −1/15, so sample 3 decodes to 0.8 and becomes
    // level 204.
    c->step[k] = (dhi - dlo) / top;
    c->min[k] = rmin;
    c->max[k] = rmax;
  }
  // Must follow the loop above: levelOf and indexOf read the plan, lo, step and limits set there.
  if (plan.bits <= 12) {
    const uint32_t count = 1u << plan.bits;
    for (uint32_t v = 0; v < count; ++v) {
      if (p->space == PS_SPACE_INDEXED) c->index[v] = indexOf(c, v);
      else if (p->space != PS_SPACE_LAB)  // Lab decodes to its own ranges
        for (int32_t k = 0; k < n; ++k) c->level[k][v] = levelOf(c, k, v);
    }
  }
  if (plan.convert == Convert::IndexRgb) indexedColours(p, c->rgb);
  if (p->space == PS_SPACE_LAB) labToRgbInit(&c->lab, p->whitePoint);
}

void clearPadding(uint8_t* row, uint64_t pixels, int32_t bits) {
  if (bits >= 8) return;
  const auto used = static_cast<uint32_t>((pixels * static_cast<uint64_t>(bits)) & 7u);
  // A full last byte needs no mask, and a shift by 8 would wipe it. This also returns for zero
  // pixels, before the index below could fall in front of the row.
  if (used == 0) return;
  // Ten 1-bit pixels use 2 bits of the second byte, so the mask is C0 (hex).
  row[packedBytes(pixels, static_cast<uint64_t>(bits)) - 1] &=
      static_cast<uint8_t>(0xFFu << (8 - used));
}

void convertRow(const Converter* c, const uint8_t* const* src, uint8_t* out) {
  const Plan& plan = c->plan;
  switch (plan.convert) {
    case Convert::Copy: std::memcpy(out, src[0], plan.rasterRowBytes); break;
    case Convert::Invert:
      // Flipping all bits turns a sample v into 2^b − 1 − v at any depth, so samples need not be
      // unpacked.
      for (size_t i = 0; i < plan.rasterRowBytes; ++i)
        out[i] = static_cast<uint8_t>(~src[0][i]);
      break;
    case Convert::Planar8:
      interleave(src, out, static_cast<size_t>(plan.width),
                 static_cast<size_t>(plan.components));
      break;
    case Convert::Levels: levels(c, src, out); break;
    case Convert::Lab: lab(c, src, out); break;
    case Convert::Index: indexed(c, src[0], out, false); break;
    case Convert::IndexRgb: indexed(c, src[0], out, true); break;
  }
  // Has to come after the switch: Copy brings over whatever the source has past the last pixel,
  // and Invert flips those bits as well.
  clearPadding(out, static_cast<uint64_t>(plan.width), plan.outBits);
}

}  // namespace psimage
