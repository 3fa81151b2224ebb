#include "host/pngfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define EPS_PNG_AVX2 1
#endif

namespace host {

namespace {

inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The filters over the whole row as plain loops of independent bytes, each
// reading only the unfiltered rows, so the compiler vectorises them.
void sub(const uint8_t* row, size_t n, size_t bpp, uint8_t* out) {
  const size_t head = bpp < n ? bpp : n;
  std::memcpy(out, row, head);
  for (size_t i = head; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
}

void up(const uint8_t* row, const uint8_t* above, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
}

void average(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint8_t* out) {
  const size_t head = bpp < n ? bpp : n;
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - (above[i] >> 1));
  for (size_t i = head; i < n; ++i)
    out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + above[i]) >> 1));
}

void paethRow(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint8_t* out) {
  const size_t head = bpp < n ? bpp : n;
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
  for (size_t i = head; i < n; ++i)
    out[i] = static_cast<uint8_t>(row[i] - paeth(row[i - bpp], above[i], above[i - bpp]));
}

// The sum of the bytes taken as signed, libpng's measure of a filtered row.
uint64_t cost(const uint8_t* f, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int v = static_cast<int8_t>(f[i]);
    sum += static_cast<uint32_t>(v < 0 ? -v : v);
  }
  return sum;
}

#ifdef EPS_PNG_AVX2
// The four filters of 32 bytes from i on (i >= bpp), from the row, the
// row above, and both a pixel to the left.
struct Filtered32 {
  __m256i sub, up, average, paeth;
};

__attribute__((target("avx2"))) inline __m256i paethPredictor16(__m256i a, __m256i b,
                                                               __m256i c) {
  const __m256i bc = _mm256_sub_epi16(b, c), ac = _mm256_sub_epi16(a, c);
  const __m256i pa = _mm256_abs_epi16(bc), pb = _mm256_abs_epi16(ac);
  const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(bc, ac));
  // a where pa <= pb and pa <= pc; else b where pb <= pc; else c.
  const __m256i notA = _mm256_cmpgt_epi16(pa, _mm256_min_epi16(pb, pc));
  const __m256i notB = _mm256_cmpgt_epi16(pb, pc);
  return _mm256_blendv_epi8(a, _mm256_blendv_epi8(b, c, notB), notA);
}

__attribute__((target("avx2"))) inline Filtered32 filter32(const uint8_t* row,
                                                          const uint8_t* above, size_t i,
                                                          size_t bpp) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i));
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i - bpp));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + i));
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + i - bpp));
  Filtered32 f;
  f.sub = _mm256_sub_epi8(x, a);
  f.up = _mm256_sub_epi8(x, b);
  // The floor of (a + b) / 2: avg rounds up, less the odd bit.
  const __m256i avg = _mm256_sub_epi8(
      _mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
  f.average = _mm256_sub_epi8(x, avg);
  // Paeth in 16 bits, 16 bytes a half.
  const __m256i lo = paethPredictor16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(a)),
                                      _mm256_cvtepu8_epi16(_mm256_castsi256_si128(b)),
                                      _mm256_cvtepu8_epi16(_mm256_castsi256_si128(c)));
  const __m256i hi = paethPredictor16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(a, 1)),
                                      _mm256_cvtepu8_epi16(_mm256_extracti128_si256(b, 1)),
                                      _mm256_cvtepu8_epi16(_mm256_extracti128_si256(c, 1)));
  // packus interleaves the halves' 128-bit lanes: put them back in order.
  const __m256i pred = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
  f.paeth = _mm256_sub_epi8(x, pred);
  return f;
}

// The sum of |v| over the bytes taken as signed, in four 64-bit lanes.
__attribute__((target("avx2"))) inline __m256i addCost(__m256i sum, __m256i v) {
  return _mm256_add_epi64(sum, _mm256_sad_epu8(_mm256_abs_epi8(v), _mm256_setzero_si256()));
}

__attribute__((target("avx2"))) inline uint64_t total(__m256i sum) {
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

int scalarTypeAt(const uint8_t* row, const uint8_t* above, size_t i, size_t bpp, int type) {
  const int x = row[i], a = i >= bpp ? row[i - bpp] : 0, b = above[i],
            c = i >= bpp ? above[i - bpp] : 0;
  switch (type) {
    case PNG_SUB: return x - a;
    case PNG_UP: return x - b;
    case PNG_AVERAGE: return x - ((a + b) >> 1);
    case PNG_PAETH: return x - paeth(a, b, c);
    default: return x;
  }
}

// The row below another, filtered by the choice of least cost: the costs of
// all five in one pass, 32 bytes a step, then the chosen one written.
__attribute__((target("avx2"))) void filterBelowAvx2(const uint8_t* row, const uint8_t* above,
                                                     size_t n, size_t bpp, uint8_t* out) {
  uint64_t costs[5] = {};
  // The first pixel, without left neighbours, and the tail, byte by byte.
  const size_t head = bpp < n ? bpp : n;
  const size_t vectorEnd = n >= head + 32 ? head + (n - head) / 32 * 32 : head;
  const auto scalarCosts = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      for (int t = 0; t < 5; ++t) {
        const int v = static_cast<int8_t>(static_cast<uint8_t>(scalarTypeAt(row, above, i, bpp, t)));
        costs[t] += static_cast<uint32_t>(v < 0 ? -v : v);
      }
  };
  scalarCosts(0, head);
  __m256i none = _mm256_setzero_si256(), sub = none, up = none, avg = none, pae = none;
  for (size_t i = head; i < vectorEnd; i += 32) {
    const Filtered32 f = filter32(row, above, i, bpp);
    none = addCost(none, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + i)));
    sub = addCost(sub, f.sub);
    up = addCost(up, f.up);
    avg = addCost(avg, f.average);
    pae = addCost(pae, f.paeth);
  }
  costs[PNG_NONE] += total(none);
  costs[PNG_SUB] += total(sub);
  costs[PNG_UP] += total(up);
  costs[PNG_AVERAGE] += total(avg);
  costs[PNG_PAETH] += total(pae);
  scalarCosts(vectorEnd, n);
  // Ties go to the lower type, as in the scalar choice.
  int type = PNG_NONE;
  for (int t = 1; t < 5; ++t)
    if (costs[t] < costs[type]) type = t;
  out[0] = static_cast<uint8_t>(type);
  uint8_t* o = out + 1;
  if (type == PNG_NONE) {
    std::memcpy(o, row, n);
    return;
  }
  for (size_t i = 0; i < head; ++i) o[i] = static_cast<uint8_t>(scalarTypeAt(row, above, i, bpp, type));
  for (size_t i = head; i < vectorEnd; i += 32) {
    const Filtered32 f = filter32(row, above, i, bpp);
    const __m256i v = type == PNG_SUB ? f.sub : type == PNG_UP ? f.up
                      : type == PNG_AVERAGE ? f.average : f.paeth;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + i), v);
  }
  for (size_t i = vectorEnd; i < n; ++i)
    o[i] = static_cast<uint8_t>(scalarTypeAt(row, above, i, bpp, type));
}

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2") != 0;
  return have;
}
#endif

}  // namespace

void pngFilterRow(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp,
                  bool adaptive, uint8_t* scratch, uint8_t* out) {
  if (bpp == 0) bpp = 1;
  if (!adaptive) {
    out[0] = PNG_NONE;
    std::memcpy(out + 1, row, n);
    return;
  }
  if (!above) {
    // Above the first row is zeros: Up is None, Paeth is Sub, and Average
    // halves the left neighbour.  Sub is what is left to try.
    sub(row, n, bpp, scratch);
    if (cost(scratch, n) < cost(row, n)) {
      out[0] = PNG_SUB;
      std::memcpy(out + 1, scratch, n);
    } else {
      out[0] = PNG_NONE;
      std::memcpy(out + 1, row, n);
    }
    return;
  }
#ifdef EPS_PNG_AVX2
  if (haveAvx2()) {
    filterBelowAvx2(row, above, n, bpp, out);
    return;
  }
#endif
  uint8_t* cand[4] = {scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
  sub(row, n, bpp, cand[0]);
  up(row, above, n, cand[1]);
  average(row, above, n, bpp, cand[2]);
  paethRow(row, above, n, bpp, cand[3]);
  const uint8_t* best = row;
  uint8_t type = PNG_NONE;
  uint64_t least = cost(row, n);
  for (int k = 0; k < 4; ++k) {
    const uint64_t c = cost(cand[k], n);
    if (c < least) {
      least = c;
      best = cand[k];
      type = static_cast<uint8_t>(PNG_SUB + k);
    }
  }
  out[0] = type;
  std::memcpy(out + 1, best, n);
}

}  // namespace host
