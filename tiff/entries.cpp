// The sibling TIFF filter's entries.  fltInfo describes the file behind an
// InfoCall's open handle; fltLoad opens the LoadCall's file by name and hands
// its rows to the host.  Every file access goes through the kernel, so the
// EPS filter's window hooks show this filter just the TIFF section of a DOS
// EPS file.
#include <cstring>

#include "frame/kernel.h"
#include "frame/records.h"
#include "frame/rowflags.h"
#include "tiff/clientio.h"
#include "tiff/libtiff.h"
#include "tiff/layout.h"
#include "tiff/turn.h"

using namespace tiffsibling;

namespace {

// Row buffer: the decoded row, in a block big enough for four bytes per
// pixel of either width plus 16, as the EPS loader's is, so that a host
// reading by its Bitmap's width stays inside it.
bool rowBufferSize(const Layout& l, const Bitmap* bitmap, uint32_t* size) {
  const int32_t widest =
      bitmap->width > l.shownWidth ? bitmap->width : l.shownWidth;
  uint64_t bytes = uint64_t{static_cast<uint32_t>(widest)} * 4 + 16;
  if (bytes < l.shownRowBytes) bytes = l.shownRowBytes;
  if (bytes > MAX_BUFFER) return false;
  *size = static_cast<uint32_t>(bytes);
  return true;
}

// The Bitmap as the EPS loader prepares it, of the shown picture: storage
// unless it has some, the palette, rows top down, the mode kept only when
// 0 or 1.
void prepareBitmap(Bitmap* bitmap, const Layout& l, const Palette& palette,
                   int32_t modeOnEntry) {
  if (!(bitmap->flags & BITMAP_HAS_STORAGE))
    krnAllocBitmap(bitmap, l.shownWidth, l.shownHeight, l.bitsPerPixel);
  if (palette.count > 0) bitmap->colorCount = palette.count;
  // A count above the 256 entries held makes no palette rather than one
  // read from beyond them.
  if (bitmap->colorCount > 0 && bitmap->colorCount <= 256)
    bitmap->palette = krnCreatePalette(palette.entries.data(), bitmap->colorCount);
  bitmap->rowOrder = 0;
  bitmap->modeFlag = (modeOnEntry == 0 || modeOnEntry == 1) ? modeOnEntry : 0;
}

int32_t deliverRows(LoadCall* call, const Layout& l, TurnReader* rows,
                    uint8_t* row) {
  for (int32_t y = 0; y < l.shownHeight; ++y) {
    if (!readShownRow(rows, y, row)) return RC_READ_ERROR;
    const int32_t go = call->rowCallback(call->userData, call->bitmap, row,
                                         rowFlags(y, l.shownHeight), y, 1,
                                         call->rowCallbackArg);
    if (go != 1) return go;
  }
  return RC_SUCCESS;
}

int32_t loadOpened(LoadCall* call, TIFF* tif) {
  Layout l;
  Palette palette;
  if (!readLayout(tif, &l) || !readPalette(tif, l, &palette))
    return RC_BAD_FORMAT;
  Bitmap* bitmap = call->bitmap;
  uint32_t rowSize = 0;
  prepareBitmap(bitmap, l, palette, bitmap->modeFlag);
  if (!rowBufferSize(l, bitmap, &rowSize)) return RC_NO_MEMORY;
  TurnReader rows;
  if (!openTurned(&rows, tif, l)) return RC_NO_MEMORY;
  auto* row = static_cast<uint8_t*>(krnAllocClear(rowSize, 1));
  int32_t result = RC_NO_MEMORY;
  if (row) result = deliverRows(call, l, &rows, row);
  krnFree(row);
  closeTurned(&rows);
  return result;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t FLTAPI fltInfo(InfoCall* call) {
  if (!libtiffLoad()) return RC_NOT_MINE;  // no libtiff: no TIFF read
  // The host's handle: read and moved, never closed.
  ClientFile file;
  file.handle = call->fileHandle;
  TIFF* tif = openClient(&file);
  if (!tif) return RC_NOT_MINE;
  Layout l;
  uint32_t size = 0;
  const bool described = readLayout(tif, &l) && imageSize(l, &size);
  closeClient(tif, &file);
  if (!described) return RC_NOT_MINE;
  FileInfo* info = call->info;
  info->width = l.shownWidth;
  info->height = l.shownHeight;
  info->bitsPerPixel = l.bitsPerPixel;
  info->imageSize = size;
  std::strcpy(info->compression, l.compressionName);  // a codec name, short
  return RC_SUCCESS;
}

__attribute__((visibility("default"))) int32_t FLTAPI fltLoad(LoadCall* call) {
  if (!libtiffLoad()) return RC_BAD_FORMAT;
  ClientFile file;
  file.ownsHandle = true;
  file.handle = krnOpen(call->fileName, KRN_OPEN_READ, KRN_PERM_READ);
  if (file.handle < 0) return RC_OPEN_ERROR;
  TIFF* tif = openClient(&file);
  const int32_t result = tif ? loadOpened(call, tif) : RC_BAD_FORMAT;
  closeClient(tif, &file);
  return result;
}

}  // extern "C"
