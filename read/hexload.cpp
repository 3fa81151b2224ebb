// The hex raster loader.
//
// The loader does not parse PostScript: it reopens the file, lets the
// analysis (through fltInfo) describe it once more and stop just behind the
// statement that leads to the image operator, and decodes a fixed number of
// digits per row from there (read/hexdecode.h).
//
// Bounds the loader sets for itself:
// - a row buffer of 4 × width + 16 bytes that does not fit in a signed
//   32-bit integer is not allocated: the load ends with RC_NO_MEMORY before
//   either buffer is taken (the Bitmap stays as it was prepared);
// - a readBufferSize of 0 cannot hold a byte: RC_NO_MEMORY likewise;
// - a Bitmap colorCount above 256 (possible for 24 and 32 bits, where the
//   loader leaves the host's count alone) makes a palette of the 256 entries
//   the palette array holds, all black; the count itself is left as it is;
// - a file whose hex data end early still gives every row: the digits it
//   does not hold are 0 (never stale bytes of the read buffer), and once a
//   read delivers nothing no further read is made.
#include "read/hexload.h"

#include <array>
#include <cstring>
#include <limits>

#include "frame/atexit.h"
#include "frame/kernel.h"
#include "frame/rowflags.h"
#include "read/hexdecode.h"

namespace {

constexpr int32_t PALETTE_ENTRIES = 256;
using PaletteArray = std::array<uint8_t, PALETTE_ENTRIES * 4>;

// Row length in bytes and palette size for a bits-per-pixel value; false for
// a value the loader does not read.  A width of 0 or less decodes nothing,
// and counts as 0 here: 3 or 4 times a negative width must not wrap into a
// large length when it is narrowed to 32 bits (a host may describe a file
// the reopened file then does not confirm).
bool rowLayout(int32_t bits, int32_t width, int64_t* rowLength,
               int32_t* colorCount) {
  const int64_t w = width > 0 ? width : 0;
  switch (bits) {
    case 1: *rowLength = (w + 7) / 8; *colorCount = 2; return true;
    case 4: *rowLength = (w + 1) / 2; *colorCount = 16; return true;
    case 8: *rowLength = w; *colorCount = 256; return true;
    case 24: *rowLength = 3 * w; *colorCount = 0; return true;
    case 32: *rowLength = 4 * w; *colorCount = 0; return true;
    default: return false;
  }
}

// Entries 0 to count − 1: evenly spaced grey levels from black (0) up, the
// last of 2 being white, of 16 being 240, of 256 being 255.
void fillGreys(PaletteArray* palette, int32_t count) {
  const int32_t step = count == 2 ? 255 : 256 / count;
  for (int32_t i = 0; i < count; ++i) {
    const auto level = static_cast<uint8_t>(i * step);
    uint8_t* entry = palette->data() + 4 * i;
    entry[0] = entry[1] = entry[2] = level;  // blue, green, red
    entry[3] = 0;
  }
}

}  // namespace

int32_t hexRowBufferSize(int32_t bitmapWidth, int32_t fileWidth) {
  int64_t width = bitmapWidth > fileWidth ? bitmapWidth : fileWidth;
  if (width < 0) width = 0;
  const int64_t size = 4 * width + 16;
  return size > std::numeric_limits<int32_t>::max() ? -1
                                                    : static_cast<int32_t>(size);
}

int32_t loadHexRaster(LoadCall* call, FileInfo* info, FltInfoFn describe,
                      RasterLoadFn otherReader) {
  Bitmap* const bitmap = call->bitmap;
  const int32_t modeOnEntry = bitmap->modeFlag;
  PaletteArray palette{};

  KrnHandle file = krnOpen(call->fileName, KRN_OPEN_READ, KRN_PERM_READ);
  if (file < 0) return RC_OPEN_ERROR;
  const AtExit closeFile([&file] {
    if (file >= 0) krnClose(file);
  });

  // The analysis rewinds the file, writes its findings over info and stops
  // at the hex data.  Where it does not read the file now, the other reader
  // takes it; without one, the description as it stands is loaded from
  // wherever the analysis stopped.
  InfoCall analysis{};
  analysis.fileHandle = file;
  analysis.info = info;
  if (describe(&analysis) == RC_NOT_MINE && otherReader) {
    krnClose(file);
    file = -1;
    return otherReader(call, info);
  }
  const int32_t width = info->width;
  const int32_t height = info->height;
  const int32_t bits = info->bitsPerPixel;

  int64_t rowLength = 0;
  int32_t colorCount = 0;
  if (!rowLayout(bits, width, &rowLength, &colorCount)) return RC_BAD_FORMAT;

  if (!(bitmap->flags & BITMAP_HAS_STORAGE))
    krnAllocBitmap(bitmap, width, height, bits);
  if (colorCount > 0) {
    fillGreys(&palette, colorCount);
    bitmap->colorCount = colorCount;
  }
  if (bitmap->colorCount > 0) {
    const int32_t entries = bitmap->colorCount < PALETTE_ENTRIES
                                ? bitmap->colorCount
                                : PALETTE_ENTRIES;
    bitmap->palette = krnCreatePalette(palette.data(), entries);
  }
  bitmap->rowOrder = 0;
  bitmap->modeFlag = modeOnEntry == 0 || modeOnEntry == 1 ? modeOnEntry : 0;

  // Within this bound every row length fits too: it is at most 4 × width.
  const int32_t rowBufferSize = hexRowBufferSize(bitmap->width, width);
  if (rowBufferSize < 0 || call->readBufferSize < 1) return RC_NO_MEMORY;
  auto* readBuffer = static_cast<uint8_t*>(krnAlloc(call->readBufferSize));
  if (!readBuffer) return RC_NO_MEMORY;
  const AtExit freeRead([readBuffer] { krnFree(readBuffer); });
  auto* row = static_cast<uint8_t*>(
      krnAlloc(static_cast<uint32_t>(rowBufferSize)));
  if (!row) return RC_NO_MEMORY;
  const AtExit freeRow([row] { krnFree(row); });

  HexReader reader;
  hexReaderStart(&reader, file, readBuffer, call->readBufferSize);
  const auto length = static_cast<int32_t>(rowLength);
  for (int32_t y = 0; y < height; ++y) {
    decodeHexRow(&reader, row, length);
    const int32_t result =
        call->rowCallback(call->userData, bitmap, row, rowFlags(y, height), y,
                          1, call->rowCallbackArg);
    if (result != RC_SUCCESS) return result;
  }
  return RC_SUCCESS;
}
