// A PNG decoder of its own for the plain case: non-interlaced, any bit
// depth and colour type, with no chunk before the image data but the
// palette, a palette's transparency and a few ancillary chunks that do not
// change the rows.  Every chunk's CRC and the zlib stream's Adler-32 are
// checked.  The stream is inflated on one thread (its pieces between sync
// flushes on several, pnginflate.h) and unfiltered on another, stripes of
// rows ahead of the caller; a small image is decoded whole on the
// caller's thread.
//
// It gives the same rows as the libpng reader of png.cpp.  What it does not
// take (at open) or meets that it does not expect (while decoding: a bad
// CRC, damaged or short data, a chunk out of place, anything after the
// stream in its chunk) it leaves to libpng: the open says no and the caller
// reads the file with libpng, or pngFastRow says where it stopped and the
// caller has libpng decode the file to that row and read on from there, so
// the rows and the error words are libpng's own.
#ifndef EPSFILTER_HOST_PNGFAST_H
#define EPSFILTER_HOST_PNGFAST_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/pixels.h"

namespace host {

struct PngFastHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 0;
  int colorType = 0;                  // 0, 2, 3, 4 or 6, as in the file
  std::vector<PaletteEntry> palette;  // colour type 3: PLTE with tRNS's alpha
  uint64_t rowBytes = 0;              // of a row as the file holds it
};

struct PngFast;

// Reads the signature and the chunks before the first IDAT of the PNG open
// on `fd` (by pread: the file position stays where it is).  Null if the
// file is not one it decodes; nothing is allocated by the image's size.
PngFast* pngFastOpen(int fd, int64_t fileSize, PngFastHeader* header);
// The memory its stripes and buffers will take, for the budget.
uint64_t pngFastMemory(const PngFast* fast);
// Allocates the stripes and starts the decoding threads (none for a small
// image).  False if it cannot (out of memory, no thread): nothing has been
// read, and the caller reads the file with libpng.
bool pngFastStart(PngFast* fast);
// The next row (header.rowBytes bytes).  False: the decoder stopped before
// this row, and the caller reads it and the rest with libpng.
bool pngFastRow(PngFast* fast, uint8_t* row);
// The rows delivered so far.
int64_t pngFastRowsRead(const PngFast* fast);
// Stops the thread and releases everything; `fast` may be null.
void pngFastClose(PngFast* fast);

}  // namespace host

#endif
