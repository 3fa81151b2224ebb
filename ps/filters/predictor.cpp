// The predictors of FlateDecode and LZWDecode, a stage over the decoder
// that the filter owns.  TIFF predictor 2 adds each sample to the one a
// pixel before it (modulo 2^BitsPerComponent); PNG predictors 10 to 15 take
// each row's own filter type from the byte in front of it (0 None, 1 Sub,
// 2 Up, 3 Average, 4 Paeth), whichever of 10..15 was named.  Rows are
// Columns × Colors × BitsPerComponent bits, rounded up to bytes; a final
// row the decoder gives only in part is given as far as it goes.
#include <cstdlib>
#include <cstring>

#include "ps/filters/filter.h"

namespace psf {
namespace {

// Bounds of the parameters: a row of at most 2^26 bytes (far past any
// image the evaluator keeps), colours as in PDF's widest use.
constexpr int32_t MAX_COLORS = 256;
constexpr uint64_t MAX_ROW_BYTES = uint64_t{1} << 26;

struct Predictor {
  Filter head;
  PsStream* decoder;  // owned
  int32_t kind;       // 2 (TIFF) or 10 (PNG)
  int32_t colors, bpc;
  uint32_t rowBytes;  // without the PNG tag byte
  uint32_t pixelBytes;  // PNG: bytes a pixel, at least 1
  uint8_t* previous;  // the last row given (PNG: Up, Average, Paeth)
  uint8_t* row;       // the row being filled; PNG: tag byte in front
  uint32_t rowSize;   // allocated bytes of each of the two rows
  uint32_t filled;    // bytes of `row` read from the decoder
  uint32_t givenPos;  // bytes of the decoded row already given
  uint32_t ready;     // bytes of the decoded row that may be given
  int32_t ending;     // 1, or the final result once the data have ended
};

inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Undoes a PNG filter on the first n bytes of the row (after the tag).
bool unfilterPng(Predictor* p, uint32_t n) {
  uint8_t* r = p->row + 1;
  const uint8_t* up = p->previous;
  const uint32_t bpp = p->pixelBytes;
  switch (p->row[0]) {
    case 0:
      return true;
    case 1:
      for (uint32_t i = bpp; i < n; ++i) r[i] = static_cast<uint8_t>(r[i] + r[i - bpp]);
      return true;
    case 2:
      for (uint32_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(r[i] + up[i]);
      return true;
    case 3:
      for (uint32_t i = 0; i < n; ++i) {
        const int left = i >= bpp ? r[i - bpp] : 0;
        r[i] = static_cast<uint8_t>(r[i] + ((left + up[i]) >> 1));
      }
      return true;
    case 4:
      for (uint32_t i = 0; i < n; ++i) {
        const int left = i >= bpp ? r[i - bpp] : 0;
        const int upLeft = i >= bpp ? up[i - bpp] : 0;
        r[i] = static_cast<uint8_t>(r[i] + paeth(left, up[i], upLeft));
      }
      return true;
    default:
      return false;
  }
}

// Undoes TIFF differencing on the first n bytes of the row.
void undifferenceTiff(Predictor* p, uint32_t n) {
  uint8_t* r = p->row;
  const auto colors = static_cast<uint32_t>(p->colors);
  if (p->bpc == 8) {
    for (uint32_t i = colors; i < n; ++i) r[i] = static_cast<uint8_t>(r[i] + r[i - colors]);
  } else if (p->bpc == 16) {
    for (uint32_t i = 2 * colors; i + 1 < n; i += 2) {
      const unsigned v = (r[i] << 8 | r[i + 1]) +
                         (r[i - 2 * colors] << 8 | r[i - 2 * colors + 1]);
      r[i] = static_cast<uint8_t>(v >> 8);
      r[i + 1] = static_cast<uint8_t>(v);
    }
  } else {
    // 1, 2 or 4 bits: sample by sample, as far as whole samples go.
    const auto bits = static_cast<uint32_t>(p->bpc);
    const uint32_t mask = (1u << bits) - 1;
    const uint64_t samples = uint64_t{n} * 8 / bits;
    auto get = [&](uint64_t s) {
      const uint64_t bit = s * bits;
      return (r[bit / 8] >> (8 - bits - bit % 8)) & mask;
    };
    for (uint64_t s = colors; s < samples; ++s) {
      const uint32_t v = (get(s) + get(s - colors)) & mask;
      const uint64_t bit = s * bits;
      const unsigned shift = static_cast<unsigned>(8 - bits - bit % 8);
      r[bit / 8] = static_cast<uint8_t>((r[bit / 8] & ~(mask << shift)) | v << shift);
    }
  }
}

int32_t decode(Filter* f, uint8_t* out, int32_t count) {
  Predictor* p = self<Predictor>(f);
  const uint32_t tag = p->kind == 10 ? 1 : 0;
  const uint32_t whole = p->rowBytes + tag;
  int32_t made = 0;
  while (made < count) {
    if (p->givenPos < p->ready) {
      uint32_t n = p->ready - p->givenPos;
      if (n > static_cast<uint32_t>(count - made)) n = static_cast<uint32_t>(count - made);
      std::memcpy(out + made, p->row + tag + p->givenPos, n);
      p->givenPos += n;
      made += static_cast<int32_t>(n);
      continue;
    }
    if (p->ending <= 0) break;
    if (p->ready == p->rowBytes && p->ready > 0) {
      // The row is given whole: it becomes the one above the next.
      std::memcpy(p->previous, p->row + tag, p->rowBytes);
      p->filled = p->givenPos = p->ready = 0;
    }
    while (p->filled < whole) {
      const int32_t r = pull(p->decoder, p->row + p->filled,
                             static_cast<int32_t>(whole - p->filled));
      if (r <= 0) {
        p->ending = r;
        break;
      }
      p->filled += static_cast<uint32_t>(r);
    }
    // A whole row, or the part of the last one the decoder gave.
    if (p->filled <= tag) continue;
    const uint32_t n = p->filled - tag;
    if (tag) {
      if (!unfilterPng(p, n)) {
        p->ending = PS_STREAM_ERROR;
        continue;
      }
    } else {
      undifferenceTiff(p, n);
    }
    p->ready = n;
    p->givenPos = 0;
    if (n < p->rowBytes) p->ready = n;  // the decoder has ended
  }
  return settle(f, made, p->ending, p->givenPos < p->ready);
}

void release(Filter* f) {
  Predictor* p = self<Predictor>(f);
  if (p->decoder) p->decoder->ops->destroy(p->decoder, f->budget);
  p->decoder = nullptr;
  psFree(f->budget, p->previous, p->rowSize);
  psFree(f->budget, p->row, p->rowSize);
  p->previous = p->row = nullptr;
}

size_t unused(const Filter* f) {
  return psFilterUnused(self<Predictor>(f)->decoder);
}

const FilterKind KIND = {decode, release, nullptr, unused};

struct Shape {
  int32_t predictor, colors, bpc, columns;
};

Shape shapeOf(const PsFilterParams* params) {
  return {params->hasPredictor ? params->predictor : 1,
          params->hasColors ? params->colors : 1,
          params->hasBitsPerComponent ? params->bitsPerComponent : 8,
          params->hasColumns ? params->columns : 1};
}

}  // namespace

int32_t checkPredictorParams(const PsFilterParams* params) {
  const Shape s = shapeOf(params);
  if (s.predictor == 1) return 0;
  if (s.predictor != 2 && (s.predictor < 10 || s.predictor > 15))
    return PS_FILTER_BAD_PARAM;
  if (s.colors < 1 || s.colors > MAX_COLORS || s.columns < 1)
    return PS_FILTER_BAD_PARAM;
  if (s.bpc != 1 && s.bpc != 2 && s.bpc != 4 && s.bpc != 8 && s.bpc != 16)
    return PS_FILTER_BAD_PARAM;
  const uint64_t bits = uint64_t{static_cast<uint32_t>(s.colors)} *
                        static_cast<uint32_t>(s.bpc) *
                        static_cast<uint32_t>(s.columns);
  if ((bits + 7) / 8 > MAX_ROW_BYTES) return PS_FILTER_BAD_PARAM;
  return 0;
}

PsStream* withPredictor(const PsFilterParams* params, PsStream* decoder,
                        PsStream* source, PsBudget* budget, int32_t* error) {
  const Shape s = shapeOf(params);
  if (s.predictor == 1) return decoder;
  auto* p = newFilter<Predictor>(&KIND, source, budget);
  if (!p) {
    decoder->ops->destroy(decoder, budget);
    *error = PS_FILTER_NO_MEMORY;
    return nullptr;
  }
  p->decoder = decoder;
  p->kind = s.predictor == 2 ? 2 : 10;
  p->colors = s.colors;
  p->bpc = s.bpc;
  const uint64_t bits = uint64_t{static_cast<uint32_t>(s.colors)} *
                        static_cast<uint32_t>(s.bpc) *
                        static_cast<uint32_t>(s.columns);
  p->rowBytes = static_cast<uint32_t>((bits + 7) / 8);
  const uint32_t pixelBits = static_cast<uint32_t>(s.colors * s.bpc);
  p->pixelBytes = pixelBits < 8 ? 1 : (pixelBits + 7) / 8;
  p->rowSize = p->rowBytes + 1;
  p->previous = static_cast<uint8_t*>(psAllocClear(budget, p->rowSize));
  p->row = static_cast<uint8_t*>(psAlloc(budget, p->rowSize));
  if (!p->previous || !p->row) {
    destroyFilter(&p->head);
    *error = PS_FILTER_NO_MEMORY;
    return nullptr;
  }
  p->ending = 1;
  return &p->head.stream;
}

}  // namespace psf
