// Directory checks and palettes.
#include "tiff/layout.h"

#include <climits>

namespace tiffsibling {

namespace {

const char* nameOf(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE: return "None";
    case COMPRESSION_PACKBITS: return "PackBits";
    case COMPRESSION_LZW: return "LZW";
    default: return nullptr;
  }
}

bool greyOrPaletteBits(uint16_t bits) { return bits == 1 || bits == 4 || bits == 8; }

}  // namespace

bool readLayout(TIFF* tif, Layout* out) {
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, samples = 1, photometric = 0, compression = 1;
  uint16_t planar = PLANARCONFIG_CONTIG, sampleFormat = SAMPLEFORMAT_UINT;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) ||
      !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
    return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX)
    return false;
  if (sampleFormat != SAMPLEFORMAT_UINT) return false;

  Layout l;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_PALETTE:
      if (samples != 1 || !greyOrPaletteBits(bits)) return false;
      l.bitsPerPixel = bits;
      break;
    case PHOTOMETRIC_RGB:
      if (samples != 3 || bits != 8 || planar != PLANARCONFIG_CONTIG)
        return false;
      l.bitsPerPixel = 24;
      break;
    default:
      return false;
  }
  l.compressionName = nameOf(compression);
  if (!l.compressionName || !TIFFIsCODECConfigured(compression)) return false;

  const uint64_t rowBytes = (uint64_t{width} * l.bitsPerPixel + 7) / 8;
  if (rowBytes > MAX_BUFFER) return false;
  // libtiff's own idea of a row must agree, or its strips would not split
  // into our rows.
  if (TIFFScanlineSize64(tif) != rowBytes) return false;

  l.tiled = TIFFIsTiled(tif) != 0;
  if (l.tiled) {
    uint32_t tw = 0, tl = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) ||
        !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl))
      return false;
    // Tile widths are multiples of 16, so every tile starts on a byte even
    // at 1 bit per pixel; a tile row is checked like an image row.
    if (tw == 0 || tl == 0 || tw % 16 != 0) return false;
    if (TIFFTileRowSize64(tif) != (uint64_t{tw} * l.bitsPerPixel + 7) / 8)
      return false;
    if (TIFFTileSize64(tif) > MAX_BUFFER) return false;
    l.tileWidth = tw;
    l.bandRows = tl;
  } else {
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (rowsPerStrip == 0) return false;
    l.bandRows = rowsPerStrip;
  }
  if (l.bandRows > height) l.bandRows = height;
  if (rowBytes * l.bandRows > MAX_BUFFER) return false;

  l.width = static_cast<int32_t>(width);
  l.height = static_cast<int32_t>(height);
  l.rowBytes = static_cast<uint32_t>(rowBytes);
  l.photometric = photometric;
  l.bitsPerSample = bits;
  l.compression = compression;
  *out = l;
  return true;
}

bool imageSize(const Layout& l, uint32_t* size) {
  const uint64_t stride = (uint64_t{static_cast<uint32_t>(l.width)} *
                               static_cast<uint32_t>(l.bitsPerPixel) + 31) / 32 * 4;
  const uint64_t total = stride * static_cast<uint32_t>(l.height);
  if (total > UINT32_MAX) return false;
  *size = static_cast<uint32_t>(total);
  return true;
}

bool readPalette(TIFF* tif, const Layout& l, Palette* p) {
  *p = Palette{};
  if (l.photometric == PHOTOMETRIC_RGB) return true;
  const int32_t count = 1 << l.bitsPerSample;
  p->count = count;
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) || !red ||
        !green || !blue)
      return false;
    // Maps are 16-bit; some writers put 8-bit values in them.  A map with
    // no value above 255 is read as such.
    bool eightBit = true;
    for (int32_t i = 0; i < count; ++i)
      if (red[i] > 255 || green[i] > 255 || blue[i] > 255) eightBit = false;
    const int shift = eightBit ? 0 : 8;
    for (int32_t i = 0; i < count; ++i) {
      uint8_t* e = &p->entries[static_cast<size_t>(i) * 4];
      e[0] = static_cast<uint8_t>(blue[i] >> shift);
      e[1] = static_cast<uint8_t>(green[i] >> shift);
      e[2] = static_cast<uint8_t>(red[i] >> shift);
    }
    return true;
  }
  const bool inverted = l.photometric == PHOTOMETRIC_MINISWHITE;
  for (int32_t i = 0; i < count; ++i) {
    auto level = static_cast<uint8_t>(i * 255 / (count - 1));
    if (inverted) level = static_cast<uint8_t>(255 - level);
    uint8_t* e = &p->entries[static_cast<size_t>(i) * 4];
    e[0] = e[1] = e[2] = level;
  }
  return true;
}

}  // namespace tiffsibling
