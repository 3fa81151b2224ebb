// The hex raster loader: loads a text EPS image row by row into the host's
// Bitmap.
#ifndef EPSFILTER_READ_HEXLOAD_H
#define EPSFILTER_READ_HEXLOAD_H

#include <cstdint>

#include "frame/records.h"

// The hex raster loader for a file that info describes as EPS_FORMAT_RASTER.
// Reopens the file by name, describes it again through describe (the
// analysis, which writes over info and leaves the file at the hex data),
// prepares the Bitmap and hands every row to the row callback.
//
// otherReader, when not null, takes the load where the fresh description
// answers RC_NOT_MINE: the file is closed and otherReader's result is the
// load's, the Bitmap untouched by this loader.  Without it such a file is
// loaded from wherever the description stopped.
using RasterLoadFn = int32_t (*)(LoadCall* call, FileInfo* info);
int32_t loadHexRaster(LoadCall* call, FileInfo* info, FltInfoFn describe,
                      RasterLoadFn otherReader = nullptr);

// Bytes of the row buffer: 4 × the larger width + 16, a width below 0 taken
// as 0.  -1 when that does not fit in a signed 32-bit integer.
int32_t hexRowBufferSize(int32_t bitmapWidth, int32_t fileWidth);

#endif
