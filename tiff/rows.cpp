// Delivered rows: copies, conversions of the stored samples, and RGBA bands.
//
// Conversions.  Samples are taken to 8 bits: 2-bit grey levels by 85 (0, 85,
// 170, 255), 2-bit palette indices as they are; 16-bit samples, which
// libtiff hands out in the machine's byte order, rounded to the nearest of
// 256 levels.  Separate planes are interleaved.  An alpha sample is
// composited over white paper, as the host does with the alpha of images it
// reads; other extra samples are dropped.  For the ink-like kinds, where 0 is
// white (min-is-white grey, CMYK), over white means the ink thinned by the
// alpha; for the others, the colour blended towards full.  Associated
// (premultiplied) alpha already holds the colour over black, so white is
// added where the alpha leaves room; ink premultiplied is ink over white.
// The result keeps the stored sense: min-is-white grey stays inverted, with
// its inverted palette.
//
// The RGBA reader delivers premultiplied red, green, blue and alpha (it
// premultiplies unassociated alpha itself), composited over white the same
// way, in the file's row order: it is asked for the orientation the file
// has, so that it flips nothing, and the rows are turned after (turn.h) as
// the stored rows of the other routes are.
//
// Uncompressed tiles and the RGBA reader.  libtiff 4.5's tiled RGBA reader
// reads its first tile into libtiff's raw buffer and refuses the tile unless
// that buffer is exactly one tile long; a buffer libtiff allocates itself
// for a file that is not memory-mapped (this filter's never are) is rounded
// up to a multiple of 1024 bytes, so every uncompressed tile of another
// size failed ("Invalid tile byte count for tile 0. Expected 768, got
// 1024").  The reader is given a raw buffer of exactly one tile instead.
// Compressed tiles are not checked that way, and their raw data may
// outgrow a tile, so they keep libtiff's own buffer.
#include "tiff/rows.h"

#include <cstring>

#include "frame/kernel.h"

namespace tiffsibling {

namespace {

uint8_t scale16(uint32_t v) {
  return static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
}

// Sample s of pixel x, in 8 bits, from 8- or 16-bit stored rows.
uint8_t sampleAt(const Layout& l, const uint8_t* const* rows, uint32_t x, uint32_t s) {
  const uint8_t* row = rows[l.separate ? s : 0];
  const uint64_t index = l.separate ? x : uint64_t{x} * l.samples + s;
  if (l.bitsPerSample == 8) return row[index];
  uint16_t v = 0;
  std::memcpy(&v, row + 2 * index, sizeof v);
  return scale16(v);
}

uint8_t overWhite(uint8_t v, uint8_t a, const Layout& l) {
  const uint32_t value = v, alpha = a;
  switch (l.alpha) {
    case Alpha::None: return v;
    case Alpha::Unassociated:
      return static_cast<uint8_t>(
          l.inkLike ? (value * alpha + 127u) / 255u
                    : (value * alpha + 255u * (255u - alpha) + 127u) / 255u);
    case Alpha::Associated:
      if (l.inkLike) return v;
      return static_cast<uint8_t>(value + 255u - alpha > 255u ? 255u
                                                               : value + 255u - alpha);
  }
  return v;
}

void convertTwoBit(const Layout& l, const uint8_t* row, uint8_t* out) {
  const bool index = l.photometric == PHOTOMETRIC_PALETTE;
  for (uint32_t x = 0; x < static_cast<uint32_t>(l.width); ++x) {
    const auto v = static_cast<uint8_t>((row[x / 4] >> (6 - 2 * (x % 4))) & 3u);
    out[x] = index ? v : static_cast<uint8_t>(v * 85u);
  }
}

void convertSamples(const Layout& l, const uint8_t* const* rows, uint8_t* out) {
  const uint32_t channels = l.channels;
  for (uint32_t x = 0; x < static_cast<uint32_t>(l.width); ++x) {
    const uint8_t a = l.alpha == Alpha::None ? 255 : sampleAt(l, rows, x, channels);
    uint8_t* o = out + uint64_t{x} * channels;
    for (uint32_t c = 0; c < channels; ++c) o[c] = overWhite(sampleAt(l, rows, x, c), a, l);
  }
}

bool storedRow(RowReader* r, int32_t y, uint8_t* out) {
  const Layout& l = r->layout;
  const uint8_t* rows[MAX_PLANES] = {};
  for (uint32_t p = 0; p < l.planes; ++p) {
    rows[p] = bandRow(&r->bands, y, p);
    if (!rows[p]) return false;
  }
  if (l.route == Route::Copy) {
    std::memcpy(out, rows[0], l.rowBytes);
  } else if (l.bitsPerSample == 2) {
    convertTwoBit(l, rows[0], out);
  } else {
    convertSamples(l, rows, out);
  }
  return true;
}

bool rgbaRow(RowReader* r, int32_t y, uint8_t* out) {
  const Layout& l = r->layout;
  const auto first = static_cast<int32_t>(
      static_cast<uint32_t>(y) / l.bandRows * l.bandRows);
  if (first != r->rasterFirst) {
    r->rasterFirst = -1;
    const auto left = static_cast<uint32_t>(l.height - first);
    const uint32_t rows = left < l.bandRows ? left : l.bandRows;
    r->rgba.row_offset = first;
    r->rgba.col_offset = 0;
    if (!TIFFRGBAImageGet(&r->rgba, r->raster, static_cast<uint32_t>(l.width), rows))
      return false;
    r->rasterFirst = first;
  }
  const uint32_t* pixel =
      r->raster + uint64_t{static_cast<uint32_t>(y - first)} * static_cast<uint32_t>(l.width);
  for (uint32_t x = 0; x < static_cast<uint32_t>(l.width); ++x) {
    const uint32_t p = pixel[x];
    const uint32_t room = 255u - TIFFGetA(p);
    const uint32_t rgb[3] = {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)};
    for (int c = 0; c < 3; ++c)
      out[3 * uint64_t{x} + c] =
          static_cast<uint8_t>(rgb[c] + room > 255u ? 255u : rgb[c] + room);
  }
  return true;
}

}  // namespace

bool openRows(RowReader* r, TIFF* tif, const Layout& l) {
  r->layout = l;
  r->rgbaBegun = false;
  r->raster = nullptr;
  r->rasterFirst = -1;
  r->tif = tif;
  r->rawTile = nullptr;
  if (l.route != Route::Rgba) return openBands(&r->bands, tif, l);
  r->bands = BandReader{};
  char message[1024];
  if (!TIFFRGBAImageBegin(&r->rgba, tif, 1, message)) return false;
  r->rgbaBegun = true;
  r->rgba.req_orientation = r->rgba.orientation;
  // readLayout bounded the raster by MAX_BUFFER, which fits in 32 bits.
  const uint64_t size = uint64_t{static_cast<uint32_t>(l.width)} * 4 * l.bandRows;
  r->raster = static_cast<uint32_t*>(krnAllocClear(static_cast<uint32_t>(size), 1));
  bool ok = r->raster != nullptr;
  if (ok && l.tiled && l.compression == COMPRESSION_NONE) {
    // readLayout bounded the tile by MAX_BUFFER too.
    const uint64_t tileSize = TIFFTileSize64(tif);
    r->rawTile = static_cast<uint8_t*>(krnAlloc(static_cast<uint32_t>(tileSize)));
    ok = r->rawTile &&
         TIFFReadBufferSetup(tif, r->rawTile, static_cast<tmsize_t>(tileSize)) != 0;
  }
  if (!ok) closeRows(r);
  return ok;
}

void closeRows(RowReader* r) {
  if (r->layout.route == Route::Rgba) {
    if (r->rgbaBegun) TIFFRGBAImageEnd(&r->rgba);
    r->rgbaBegun = false;
    krnFree(r->raster);
    r->raster = nullptr;
    if (r->rawTile) {
      // libtiff lets go of the buffer (taking a small one of its own, freed
      // with the TIFF) before it is freed.
      TIFFReadBufferSetup(r->tif, nullptr, 1);
      krnFree(r->rawTile);
      r->rawTile = nullptr;
    }
  } else {
    closeBands(&r->bands);
  }
}

bool readRow(RowReader* r, int32_t y, uint8_t* out) {
  if (y < 0 || y >= r->layout.height) return false;
  return r->layout.route == Route::Rgba ? rgbaRow(r, y, out) : storedRow(r, y, out);
}

}  // namespace tiffsibling
