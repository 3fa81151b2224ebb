// Strip and tile bands.
#include "tiff/bands.h"

#include <cstring>

#include "frame/kernel.h"

namespace tiffsibling {

namespace {

uint32_t rowsIn(const Layout& l, int32_t first) {
  const auto left = static_cast<uint32_t>(l.height - first);
  return left < l.bandRows ? left : l.bandRows;
}

uint8_t* planeBand(BandReader* r, uint32_t plane) {
  const Layout& l = r->layout;
  return r->band + uint64_t{plane} * l.bandRows * l.planeRowBytes;
}

bool readStrip(BandReader* r, int32_t first, uint32_t plane) {
  const Layout& l = r->layout;
  const uint32_t strip =
      TIFFComputeStrip(r->tif, static_cast<uint32_t>(first), static_cast<uint16_t>(plane));
  const tmsize_t want = static_cast<tmsize_t>(l.planeRowBytes) * rowsIn(l, first);
  // A strip that decodes to fewer bytes than its rows need is damaged.
  return TIFFReadEncodedStrip(r->tif, strip, planeBand(r, plane), want) == want;
}

bool readTiles(BandReader* r, int32_t first, uint32_t plane) {
  const Layout& l = r->layout;
  const uint32_t rows = rowsIn(l, first);
  // Bits of one pixel within a plane.
  const uint32_t pixelBits = uint32_t{l.bitsPerSample} * (l.separate ? 1u : l.samples);
  const auto tileRowBytes =
      static_cast<uint32_t>((uint64_t{l.tileWidth} * pixelBits + 7) / 8);
  uint8_t* band = planeBand(r, plane);
  for (uint32_t x = 0; x < static_cast<uint32_t>(l.width); x += l.tileWidth) {
    const uint32_t tile = TIFFComputeTile(r->tif, x, static_cast<uint32_t>(first), 0,
                                          static_cast<uint16_t>(plane));
    // Only the rows this band needs have to decode; any padding rows of the
    // last tile row may be missing.
    const tmsize_t want = static_cast<tmsize_t>(tileRowBytes) * rows;
    if (TIFFReadEncodedTile(r->tif, tile, r->tile, r->tileSize) < want)
      return false;
    // x * bits is a multiple of 8: tile widths are multiples of 16.
    const uint64_t offset = uint64_t{x} * pixelBits / 8;
    const uint64_t room = l.planeRowBytes - offset;
    const auto copy = static_cast<uint32_t>(room < tileRowBytes ? room : tileRowBytes);
    for (uint32_t y = 0; y < rows; ++y)
      std::memcpy(band + uint64_t{y} * l.planeRowBytes + offset,
                  r->tile + uint64_t{y} * tileRowBytes, copy);
  }
  return true;
}

}  // namespace

bool openBands(BandReader* r, TIFF* tif, const Layout& l) {
  *r = BandReader{};
  r->tif = tif;
  r->layout = l;
  // readLayout bounded both sizes by MAX_BUFFER, which fits in 32 bits.
  const uint64_t bandSize = uint64_t{l.planeRowBytes} * l.bandRows * l.planes;
  r->band = static_cast<uint8_t*>(krnAllocClear(static_cast<uint32_t>(bandSize), 1));
  if (!r->band) return false;
  if (l.tiled) {
    const uint64_t tileSize = TIFFTileSize64(tif);
    r->tileSize = static_cast<uint32_t>(tileSize);
    r->tile = static_cast<uint8_t*>(krnAllocClear(r->tileSize, 1));
    if (!r->tile) {
      closeBands(r);
      return false;
    }
  }
  return true;
}

void closeBands(BandReader* r) {
  krnFree(r->band);
  krnFree(r->tile);
  r->band = r->tile = nullptr;
}

const uint8_t* bandRow(BandReader* r, int32_t y, uint32_t plane) {
  const Layout& l = r->layout;
  if (y < 0 || y >= l.height || plane >= l.planes) return nullptr;
  const auto first = static_cast<int32_t>(
      static_cast<uint32_t>(y) / l.bandRows * l.bandRows);
  if (first != r->first) {
    r->first = -1;
    for (uint32_t p = 0; p < l.planes; ++p)
      if (!(l.tiled ? readTiles(r, first, p) : readStrip(r, first, p))) return nullptr;
    r->first = first;
  }
  return planeBand(r, plane) + uint64_t{static_cast<uint32_t>(y - first)} * l.planeRowBytes;
}

}  // namespace tiffsibling
