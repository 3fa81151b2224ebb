#include "write/previewscale.h"

#include <cstring>
#include <new>

namespace epswrite {

namespace {

inline uint8_t inkToLevel(uint32_t ink, uint32_t black) {
  const uint32_t sum = ink + black;
  return static_cast<uint8_t>(sum >= 255u ? 0u : 255u - sum);
}

// One image row as the preview's samples at full width: 8-bit grey or RGB.
void rowSamples(const PreviewScaler* s, const uint8_t* row, uint8_t* out) {
  const auto w = static_cast<size_t>(s->width);
  switch (s->kind) {
    case EpsKind::Bilevel:
      for (size_t x = 0; x < w; ++x) out[x] = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
      return;
    case EpsKind::Grey:
    case EpsKind::Rgb:
      std::memcpy(out, row, w * static_cast<size_t>(s->shape.samples));
      return;
    case EpsKind::Cmyk:
      for (size_t x = 0; x < w; ++x)
        for (size_t c = 0; c < 3; ++c) out[3 * x + c] = inkToLevel(row[4 * x + c], row[4 * x + 3]);
      return;
  }
}

}  // namespace

PreviewShape previewShape(EpsKind kind, int32_t width, int32_t height, int32_t maxSide) {
  PreviewShape p;
  p.width = width;
  p.height = height;
  const int32_t longer = width > height ? width : height;
  if (maxSide > 0 && longer > maxSide) {
    const auto side = [&](int32_t v) {
      const int64_t scaled = (int64_t{v} * maxSide + longer / 2) / longer;
      return static_cast<int32_t>(scaled < 1 ? 1 : scaled);
    };
    p.width = side(width);
    p.height = side(height);
  }
  const bool fullSize = p.width == width && p.height == height;
  p.samples = kind == EpsKind::Rgb || kind == EpsKind::Cmyk ? 3 : 1;
  p.bitsPerSample = kind == EpsKind::Bilevel && fullSize ? 1 : 8;
  const uint64_t w = p.width > 0 ? static_cast<uint64_t>(p.width) : 0;
  p.rowBytes = static_cast<size_t>(p.bitsPerSample == 1 ? (w + 7) / 8 : w * static_cast<uint64_t>(p.samples));
  return p;
}

bool scalerOpen(PreviewScaler* s, EpsKind kind, int32_t width, int32_t height,
                int32_t maxSide, RowSpool* spool) {
  s->kind = kind;
  s->width = width;
  s->height = height;
  s->shape = previewShape(kind, width, height, maxSide);
  s->spool = spool;
  s->rowsGathered = 0;
  s->nextPreviewRow = 0;
  spool->rowBytes = s->shape.rowBytes;
  try {
    s->out.assign(s->shape.rowBytes + 1, 0);
    const bool fullSize = s->shape.width == width && s->shape.height == height;
    if (fullSize) {
      if (kind == EpsKind::Cmyk)
        s->samples.assign(static_cast<size_t>(width) * 3 + 1, 0);
      return true;
    }
    const auto samples = static_cast<size_t>(s->shape.samples);
    s->samples.assign(static_cast<size_t>(width) * samples + 1, 0);
    s->sums.assign(static_cast<size_t>(s->shape.width) * samples, 0);
    s->column.resize(static_cast<size_t>(width));
    s->columnCount.assign(static_cast<size_t>(s->shape.width), 0);
    for (int32_t x = 0; x < width; ++x) {
      const auto ox = static_cast<int32_t>(int64_t{x} * s->shape.width / width);
      s->column[static_cast<size_t>(x)] = ox;
      ++s->columnCount[static_cast<size_t>(ox)];
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool scalerRow(PreviewScaler* s, int32_t y, const uint8_t* row) {
  const PreviewShape& p = s->shape;
  if (p.width == s->width && p.height == s->height) {
    if (s->kind != EpsKind::Cmyk) return spoolPut(s->spool, row);
    rowSamples(s, row, s->samples.data());
    return spoolPut(s->spool, s->samples.data());
  }
  const auto samples = static_cast<size_t>(p.samples);
  rowSamples(s, row, s->samples.data());
  for (size_t x = 0; x < static_cast<size_t>(s->width); ++x) {
    const size_t o = static_cast<size_t>(s->column[x]) * samples;
    for (size_t c = 0; c < samples; ++c) s->sums[o + c] += s->samples[x * samples + c];
  }
  ++s->rowsGathered;
  const auto previewRowOf = [&](int32_t imageRow) {
    return static_cast<int32_t>(int64_t{imageRow} * p.height / s->height);
  };
  if (y + 1 < s->height && previewRowOf(y + 1) == previewRowOf(y)) return true;
  for (size_t ox = 0; ox < static_cast<size_t>(p.width); ++ox) {
    const uint64_t count = uint64_t{s->columnCount[ox]} * s->rowsGathered;
    for (size_t c = 0; c < samples; ++c) {
      uint64_t& sum = s->sums[ox * samples + c];
      s->out[ox * samples + c] = static_cast<uint8_t>((sum + count / 2) / count);
      sum = 0;
    }
  }
  s->rowsGathered = 0;
  ++s->nextPreviewRow;
  return spoolPut(s->spool, s->out.data());
}

}  // namespace epswrite
