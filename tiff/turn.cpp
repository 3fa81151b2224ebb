// Shown rows: stored rows as they are, mirrored, taken from the last band
// up, or gathered from the columns of the held stored image.
#include "tiff/turn.h"

#include <cstring>

#include "frame/kernel.h"

namespace tiffsibling {

namespace {

// Pixel `from` of src to pixel `to` of dst, at 1, 4, 8, 24 or 32 bits per
// pixel.  Pixels smaller than a byte are or-ed in: dst starts cleared.
void copyPixel(const uint8_t* src, uint32_t from, uint8_t* dst, uint32_t to, uint32_t bits) {
  if (bits >= 8) {
    const uint32_t n = bits / 8;
    std::memcpy(dst + uint64_t{to} * n, src + uint64_t{from} * n, n);
    return;
  }
  const uint32_t perByte = 8 / bits, mask = (1u << bits) - 1;
  const uint32_t value = src[from / perByte] >> (8 - bits * (from % perByte + 1)) & mask;
  dst[to / perByte] = static_cast<uint8_t>(dst[to / perByte] |
                                           value << (8 - bits * (to % perByte + 1)));
}

// Every stored row into the held image, top to bottom, each band decoded
// once; then the band's buffers go, the image being all that is read.
bool fillImage(TurnReader* r) {
  const Layout& l = r->layout;
  for (int32_t y = 0; y < l.height; ++y)
    if (!readRow(&r->rows, y, r->image + uint64_t{static_cast<uint32_t>(y)} * l.rowBytes))
      return false;
  closeRows(&r->rows);
  r->rowsOpen = false;
  return true;
}

}  // namespace

bool openTurned(TurnReader* r, TIFF* tif, const Layout& l) {
  *r = TurnReader{};
  r->layout = l;
  r->turn = turnOf(l.orientation);
  if (!openRows(&r->rows, tif, l)) return false;
  r->rowsOpen = true;
  bool ok = true;
  if (r->turn.transposed) {
    // readLayout bounded the stored image by MAX_BUFFER, which fits in 32 bits.
    const uint64_t size = uint64_t{l.rowBytes} * static_cast<uint32_t>(l.height);
    r->image = static_cast<uint8_t*>(krnAllocClear(static_cast<uint32_t>(size), 1));
    ok = r->image != nullptr;
  } else if (r->turn.lastColumn) {
    r->stored = static_cast<uint8_t*>(krnAllocClear(l.rowBytes, 1));
    ok = r->stored != nullptr;
  }
  if (!ok) closeTurned(r);
  return ok;
}

void closeTurned(TurnReader* r) {
  if (r->rowsOpen) closeRows(&r->rows);
  r->rowsOpen = false;
  krnFree(r->stored);
  krnFree(r->image);
  r->stored = r->image = nullptr;
}

bool readShownRow(TurnReader* r, int32_t y, uint8_t* out) {
  const Layout& l = r->layout;
  if (y < 0 || y >= l.shownHeight) return false;
  const auto bits = static_cast<uint32_t>(l.bitsPerPixel);
  const auto width = static_cast<uint32_t>(l.width), height = static_cast<uint32_t>(l.height);
  const auto shown = static_cast<uint32_t>(y);
  if (!r->turn.transposed) {
    const uint32_t row = r->turn.lastRow ? height - 1 - shown : shown;
    if (!r->turn.lastColumn) return readRow(&r->rows, static_cast<int32_t>(row), out);
    if (!readRow(&r->rows, static_cast<int32_t>(row), r->stored)) return false;
    if (bits < 8) std::memset(out, 0, l.shownRowBytes);
    for (uint32_t x = 0; x < width; ++x) copyPixel(r->stored, width - 1 - x, out, x, bits);
    return true;
  }
  // The first shown row fills the image; the stored rows close after it.
  if (r->rowsOpen && !fillImage(r)) return false;
  // Shown row y is stored column y (or from the last); shown x, stored row x.
  const uint32_t column = r->turn.lastColumn ? width - 1 - shown : shown;
  if (bits < 8) std::memset(out, 0, l.shownRowBytes);
  for (uint32_t x = 0; x < height; ++x) {
    const uint32_t row = r->turn.lastRow ? height - 1 - x : x;
    copyPixel(r->image + uint64_t{row} * l.rowBytes, column, out, x, bits);
  }
  return true;
}

}  // namespace tiffsibling
