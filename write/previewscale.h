// The pixels of a DOS EPS file's preview, made from the rows of the image
// as they are written: at full size or shrunk so that its longer side is at
// most a given size, each preview pixel the mean of the image pixels it
// covers (a box filter).  Previews are in kinds every TIFF reader knows:
// 1-bit images at full size stay 1-bit (0 black), other grey is 8-bit grey,
// colour is RGB (CMYK by the naive conversion R = 255 - min(255, C + K)).
#ifndef EPSFILTER_WRITE_PREVIEWSCALE_H
#define EPSFILTER_WRITE_PREVIEWSCALE_H

#include <cstdint>
#include <vector>

#include "write/epskind.h"
#include "write/rowspool.h"

namespace epswrite {

struct PreviewShape {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerSample = 8;  // 1 or 8
  int32_t samples = 1;        // 1 (grey) or 3 (RGB)
  size_t rowBytes = 0;
};

// The preview of a width × height image of `kind`; `maxSide` 0 means full
// size, and so does any size at least the image's longer side.
PreviewShape previewShape(EpsKind kind, int32_t width, int32_t height, int32_t maxSide);

struct PreviewScaler {
  EpsKind kind = EpsKind::Grey;
  int32_t width = 0, height = 0;  // of the image
  PreviewShape shape;
  std::vector<uint64_t> sums;     // of the preview row being gathered
  std::vector<uint8_t> out;       // one preview row (full size: a CMYK row as RGB)
  uint32_t rowsGathered = 0;
  int32_t nextPreviewRow = 0;
  RowSpool* spool = nullptr;      // where the preview rows go
};

// Sets the scaler up; false if memory runs short.
bool scalerOpen(PreviewScaler* scaler, EpsKind kind, int32_t width, int32_t height,
                int32_t maxSide, RowSpool* spool);
// Takes image row `y` (rows come in order, in the kind's layout); false if
// the spool fails.
bool scalerRow(PreviewScaler* scaler, int32_t y, const uint8_t* row);

}  // namespace epswrite

#endif
