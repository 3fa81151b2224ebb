// Shown rows: stored rows as they are, mirrored, taken from the last band
// up, or gathered from the columns of the held stored image.
#include "tiff/turn.h"

#include <array>
#include <cstring>

#include "frame/kernel.h"

namespace tiffsibling {

namespace {

// Mirrors of whole-byte pixels: N bytes each.
template <uint32_t N>
void mirrorPixels(const uint8_t* row, uint32_t width, uint8_t* out) {
  const uint8_t* from = row + uint64_t{width} * N;
  for (uint32_t x = 0; x < width; ++x, out += N) {
    from -= N;
    std::memcpy(out, from, N);
  }
}

// Pixels smaller than a byte reversed within it: bits reversed for 1 bit,
// nibbles swapped for 4.
constexpr std::array<uint8_t, 256> reversedWithin(uint32_t bits) {
  std::array<uint8_t, 256> table{};
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t r = 0;
    for (uint32_t i = 0; i < 8; i += bits) r |= (v >> i & ((1u << bits) - 1)) << (8 - bits - i);
    table[v] = static_cast<uint8_t>(r);
  }
  return table;
}
constexpr std::array<uint8_t, 256> REVERSED1 = reversedWithin(1);
constexpr std::array<uint8_t, 256> REVERSED4 = reversedWithin(4);
static_assert(REVERSED1[0x01] == 0x80 && REVERSED1[0xC4] == 0x23, "bits reversed");
static_assert(REVERSED4[0x1F] == 0xF1, "nibbles swapped");

// A row of 1- or 4-bit pixels mirrored: its bytes in reverse order, each
// reversed within, then moved up by the padding bits the stored row ended
// with, which the mirror brings to its start.  The padding bits of out
// come out 0.
void mirrorSmall(const uint8_t* row, uint32_t width, uint32_t bits, uint32_t bytes,
                 uint8_t* out) {
  const std::array<uint8_t, 256>& reversed = bits == 1 ? REVERSED1 : REVERSED4;
  for (uint32_t i = 0; i < bytes; ++i) out[i] = reversed[row[bytes - 1 - i]];
  const auto pad = static_cast<uint32_t>(uint64_t{bytes} * 8 - uint64_t{width} * bits);
  if (pad == 0) return;
  for (uint32_t i = 0; i + 1 < bytes; ++i)
    out[i] = static_cast<uint8_t>(out[i] << pad | out[i + 1] >> (8 - pad));
  out[bytes - 1] = static_cast<uint8_t>(out[bytes - 1] << pad);
}

void mirror(const uint8_t* row, const Layout& l, uint8_t* out) {
  const auto width = static_cast<uint32_t>(l.width);
  switch (l.bitsPerPixel) {
    case 8: mirrorPixels<1>(row, width, out); break;
    case 24: mirrorPixels<3>(row, width, out); break;
    case 32: mirrorPixels<4>(row, width, out); break;
    default: mirrorSmall(row, width, static_cast<uint32_t>(l.bitsPerPixel), l.rowBytes, out);
  }
}

// Shown rows [first, first + n) of a transposed picture into the block,
// from the held stored image.  Shown row first + j is stored column
// first + j (or width - 1 - first - j); shown x is stored row x (or
// height - 1 - x).  The stored rows are read in turn, each for the n
// neighbouring pixels the block wants of it, so that every stored row is
// taken into the cache once a block rather than once a shown row.
template <uint32_t N>
void gatherPixels(const TurnReader* r, uint32_t first, uint32_t n) {
  const Layout& l = r->layout;
  const auto width = static_cast<uint32_t>(l.width), height = static_cast<uint32_t>(l.height);
  const uint32_t low = r->turn.lastColumn ? width - first - n : first;  // lowest column
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* from = r->image + uint64_t{row} * l.rowBytes + uint64_t{low} * N;
    const uint32_t x = r->turn.lastRow ? height - 1 - row : row;
    uint8_t* to = r->block + uint64_t{x} * N;
    for (uint32_t j = 0; j < n; ++j, to += l.shownRowBytes)
      std::memcpy(to, from + uint64_t{r->turn.lastColumn ? n - 1 - j : j} * N, N);
  }
}

// The same for 1- and 4-bit pixels, or-ed into the cleared block.
void gatherSmall(const TurnReader* r, uint32_t first, uint32_t n) {
  const Layout& l = r->layout;
  const auto width = static_cast<uint32_t>(l.width), height = static_cast<uint32_t>(l.height);
  const auto bits = static_cast<uint32_t>(l.bitsPerPixel);
  const uint32_t mask = (1u << bits) - 1;
  std::memset(r->block, 0, uint64_t{n} * l.shownRowBytes);
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* from = r->image + uint64_t{row} * l.rowBytes;
    const uint64_t x = (r->turn.lastRow ? height - 1 - row : row) * uint64_t{bits};
    uint8_t* to = r->block + x / 8;
    const auto toShift = static_cast<uint32_t>(8 - bits - x % 8);
    for (uint32_t j = 0; j < n; ++j, to += l.shownRowBytes) {
      const uint64_t column = r->turn.lastColumn ? width - 1 - first - j : first + j;
      const uint64_t bit = column * bits;
      const uint32_t value = from[bit / 8] >> (8 - bits - bit % 8) & mask;
      *to = static_cast<uint8_t>(*to | value << toShift);
    }
  }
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
    // As many shown rows as fit in BLOCK_BYTES, from 1 to MAX_BLOCK_ROWS.
    uint64_t rows = BLOCK_BYTES / l.shownRowBytes;
    if (rows > MAX_BLOCK_ROWS) rows = MAX_BLOCK_ROWS;
    if (rows < 1) rows = 1;
    r->blockRows = static_cast<uint32_t>(rows);
    r->block = static_cast<uint8_t*>(krnAlloc(static_cast<uint32_t>(rows * l.shownRowBytes)));
    ok = r->image && r->block;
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
  krnFree(r->block);
  r->stored = r->image = r->block = nullptr;
}

bool readShownRow(TurnReader* r, int32_t y, uint8_t* out) {
  const Layout& l = r->layout;
  if (y < 0 || y >= l.shownHeight) return false;
  const auto height = static_cast<uint32_t>(l.height);
  const auto shown = static_cast<uint32_t>(y);
  if (!r->turn.transposed) {
    const uint32_t row = r->turn.lastRow ? height - 1 - shown : shown;
    if (!r->turn.lastColumn) return readRow(&r->rows, static_cast<int32_t>(row), out);
    if (!readRow(&r->rows, static_cast<int32_t>(row), r->stored)) return false;
    mirror(r->stored, l, out);
    return true;
  }
  // The first shown row fills the image; the stored rows close after it.
  if (r->rowsOpen && !fillImage(r)) return false;
  const uint32_t first = shown / r->blockRows * r->blockRows;
  if (static_cast<int32_t>(first) != r->blockFirst) {
    const auto left = static_cast<uint32_t>(l.shownHeight) - first;
    const uint32_t n = left < r->blockRows ? left : r->blockRows;
    switch (l.bitsPerPixel) {
      case 8: gatherPixels<1>(r, first, n); break;
      case 24: gatherPixels<3>(r, first, n); break;
      case 32: gatherPixels<4>(r, first, n); break;
      default: gatherSmall(r, first, n);
    }
    r->blockFirst = static_cast<int32_t>(first);
  }
  std::memcpy(out, r->block + uint64_t{shown - first} * l.shownRowBytes, l.shownRowBytes);
  return true;
}

}  // namespace tiffsibling
