/*
 * Turns the rows of an image into the rows of a smaller 8-bit preview by averaging the block of
 * pixels under each preview pixel, and passes each finished row to a spool. The shape is settled
 * first and stored when the scaler is opened; image rows then go in one at a time, from the top
 * down, since sums and a count of rows gathered carry over between calls. An image that already
 * fits skips the averaging, and only its CMYK rows are converted, to RGB.
 */
#include "write/previewscale.h"

#include <cstring>
#include <new>

namespace epswrite {

namespace {

// Ink and black add up and darken, clamped at full ink: 40 and 60 give level 155, 200 and 100 give
// 0.
inline uint8_t inkToLevel(uint32_t ink, uint32_t black) {
  const uint32_t sum = ink + black;
  return static_cast<uint8_t>(sum >= 255u ? 0u : 255u - sum);
}

// Sample c of pixel x of an image row, as the preview has it: 8-bit grey
// or RGB.
inline uint8_t sampleOf(EpsKind kind, const uint8_t* row, size_t x, size_t c) {
  switch (kind) {
    // The leftmost pixel is the byte's high bit, and a set bit is white.
    case EpsKind::Bilevel: return (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
    case EpsKind::Grey: return row[x];
    case EpsKind::Rgb: return row[3 * x + c];
    case EpsKind::Cmyk: return inkToLevel(row[4 * x + c], row[4 * x + 3]);
  }
  return 0;
}

// The first image column (or row) that preview column `o` covers when
// `image` columns shrink to `preview`: the columns x with
// x * preview / image = o, rounded down, begin at o * image / preview
// rounded up.
inline uint64_t firstOf(uint64_t o, uint64_t image, uint64_t preview) {
  // For 5 columns shrunk to 2, column 1 begins at (5 + 1) / 2 = 3, so the two cover 0 to 2 and 3
  // to 4, without gap or overlap.
  return (o * image + preview - 1) / preview;
}

}  // namespace

PreviewShape previewShape(EpsKind kind, int32_t width, int32_t height, int32_t maxSide) {
  PreviewShape p;
  p.width = width;
  p.height = height;
  const int32_t longer = width > height ? width : height;
  if (maxSide > 0 && longer > maxSide) {
    const auto side = [&](int32_t v) {
      // Rounded to nearest, in 64 bits so that the product cannot overflow: 4000 x 1000 at a
      // longest side of 512 gives 512 x 128. A very thin side stays at least 1.
      const int64_t scaled = (int64_t{v} * maxSide + longer / 2) / longer;
      return static_cast<int32_t>(scaled < 1 ? 1 : scaled);
    };
    p.width = side(width);
    p.height = side(height);
  }
  const bool fullSize = p.width == width && p.height == height;
  p.samples = kind == EpsKind::Rgb || kind == EpsKind::Cmyk ? 3 : 1;
  // Averaged bilevel pixels become greys, so one bit is enough only at full size.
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
  const bool fullSize = s->shape.width == width && s->shape.height == height;
  try {
    if (!fullSize) {
      s->out.assign(s->shape.rowBytes + 1, 0);
      s->sums.assign(static_cast<size_t>(s->shape.width) * static_cast<size_t>(s->shape.samples), 0);
    } else if (kind == EpsKind::Cmyk) {
      s->out.assign(s->shape.rowBytes + 1, 0);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool scalerRow(PreviewScaler* s, int32_t y, const uint8_t* row) {
  const PreviewShape& p = s->shape;
  const auto samples = static_cast<size_t>(p.samples);
  const auto imageWidth = static_cast<uint64_t>(s->width);
  const auto previewWidth = static_cast<uint64_t>(p.width);
  if (p.width == s->width && p.height == s->height) {
    if (s->kind != EpsKind::Cmyk) return spoolPut(s->spool, row);
    for (size_t x = 0; x < imageWidth; ++x)
      for (size_t c = 0; c < 3; ++c) s->out[3 * x + c] = sampleOf(s->kind, row, x, c);
    return spoolPut(s->spool, s->out.data());
  }
  // Add the row into the sums of the preview columns.
  for (uint64_t ox = 0; ox < previewWidth; ++ox) {
    const uint64_t end = firstOf(ox + 1, imageWidth, previewWidth);
    uint64_t* sum = &s->sums[ox * samples];
    for (uint64_t x = firstOf(ox, imageWidth, previewWidth); x < end; ++x)
      for (size_t c = 0; c < samples; ++c) sum[c] += sampleOf(s->kind, row, x, c);
  }
  ++s->rowsGathered;
  const auto imageHeight = static_cast<uint64_t>(s->height);
  const auto previewHeight = static_cast<uint64_t>(p.height);
  // With 5 rows shrunk to 2, preview rows go out after y = 2 and y = 4.
  const auto next = static_cast<uint64_t>(s->nextPreviewRow);
  // The preview row is complete at the last image row it covers.
  if (static_cast<uint64_t>(y) + 1 < firstOf(next + 1, imageHeight, previewHeight)) return true;
  for (uint64_t ox = 0; ox < previewWidth; ++ox) {
    const uint64_t columns =
        firstOf(ox + 1, imageWidth, previewWidth) - firstOf(ox, imageWidth, previewWidth);
    const uint64_t count = columns * s->rowsGathered;
    for (size_t c = 0; c < samples; ++c) {
      uint64_t& sum = s->sums[ox * samples + c];
      // Rounded to nearest. The preview is never larger than the image, so count is at least 1.
      s->out[ox * samples + c] = static_cast<uint8_t>((sum + count / 2) / count);
      sum = 0;
    }
  }
  s->rowsGathered = 0;
  ++s->nextPreviewRow;
  return spoolPut(s->spool, s->out.data());
}

}  // namespace epswrite
