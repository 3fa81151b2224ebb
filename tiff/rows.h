// Delivered rows of a TIFF image, in the depth readLayout chose: stored rows
// copied or converted band by band, or libtiff's RGBA reader run over one
// band at a time.  Only one band's buffers are held, whatever the height.
#ifndef EPSFILTER_TIFF_ROWS_H
#define EPSFILTER_TIFF_ROWS_H

#include "tiff/libtiff.h"

#include <cstdint>

#include "tiff/bands.h"
#include "tiff/layout.h"

namespace tiffsibling {

struct RowReader {
  Layout layout;
  BandReader bands;            // Copy and Convert
  TIFFRGBAImage rgba{};        // Rgba: the reader's state for the whole load
  bool rgbaBegun = false;
  uint32_t* raster = nullptr;  // Rgba: one band of bandRows × width pixels
  int32_t rasterFirst = -1;    // first row in raster, -1 before the first
  TIFF* tif = nullptr;
  uint8_t* rawTile = nullptr;  // Rgba, uncompressed tiles: libtiff's raw buffer
};

// Allocates one band's buffers (kernel memory, and libtiff's own state for
// the RGBA reader).  False if memory is short or the reader cannot start;
// nothing is left held then.
bool openRows(RowReader* reader, TIFF* tif, const Layout& layout);
void closeRows(RowReader* reader);

// Writes row y (0 <= y < height) into out, layout.rowBytes bytes.  False if
// its band cannot be decoded.
bool readRow(RowReader* reader, int32_t y, uint8_t* out);

}  // namespace tiffsibling

#endif
