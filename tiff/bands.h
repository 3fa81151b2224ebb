// Decoded rows of a TIFF image as stored, a band at a time: one strip, or
// one row of tiles put side by side, of every plane that is read, with
// libtiff's encoded strip and tile reads so that the samples arrive exactly
// as stored.
#ifndef EPSFILTER_TIFF_BANDS_H
#define EPSFILTER_TIFF_BANDS_H

#include "tiff/libtiff.h"

#include <cstdint>

#include "tiff/layout.h"

namespace tiffsibling {

struct BandReader {
  TIFF* tif = nullptr;
  Layout layout;
  uint8_t* band = nullptr;   // planes × bandRows rows of planeRowBytes
  uint8_t* tile = nullptr;   // one tile, tiled images only
  uint32_t tileSize = 0;
  int32_t first = -1;        // first row in band, -1 before the first band
};

// Allocates the buffers (kernel memory).  False if memory is short.
bool openBands(BandReader* reader, TIFF* tif, const Layout& layout);
void closeBands(BandReader* reader);

// The stored bytes of row y (0 <= y < height) of plane p (p < planes),
// valid until a row of another band is asked for; null if its band cannot
// be decoded.
const uint8_t* bandRow(BandReader* reader, int32_t y, uint32_t plane = 0);

}  // namespace tiffsibling

#endif
