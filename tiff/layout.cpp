// Directory checks, the choice of route, and palettes.
#include "tiff/layout.h"

#include <climits>

#include "tiff/turn.h"

namespace tiffsibling {

namespace {

struct Directory {
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, samples = 1, photometric = 0, compression = 1;
  uint16_t planar = PLANARCONFIG_CONTIG, sampleFormat = SAMPLEFORMAT_UINT;
  uint16_t inkSet = INKSET_CMYK;
  uint16_t extraCount = 0;
  const uint16_t* extraTypes = nullptr;
};

bool readDirectory(TIFF* tif, Directory* d) {
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d->width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d->height) ||
      !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &d->photometric))
    return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &d->bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &d->samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &d->compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &d->planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &d->sampleFormat);
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &d->inkSet);
  uint16_t* types = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &d->extraCount, &types) && types)
    d->extraTypes = types;
  else
    d->extraCount = 0;
  return d->width > 0 && d->height > 0 && d->width <= INT32_MAX &&
         d->height <= INT32_MAX && d->bits > 0 && d->samples > 0;
}

// Colour samples of the photometric interpretations this filter maps
// itself; false for the others.
bool colourSamples(const Directory& d, uint16_t* channels, bool* inkLike) {
  switch (d.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_PALETTE: *channels = 1; *inkLike = false; return true;
    case PHOTOMETRIC_MINISWHITE: *channels = 1; *inkLike = true; return true;
    case PHOTOMETRIC_RGB: *channels = 3; *inkLike = false; return true;
    case PHOTOMETRIC_SEPARATED:
      if (d.inkSet != INKSET_CMYK) return false;
      *channels = 4;
      *inkLike = true;
      return true;
    default: return false;
  }
}

// Chooses Copy or Convert and the delivered depth; false if neither takes
// the samples.
bool chooseDirect(const Directory& d, Layout* l) {
  if (d.sampleFormat != SAMPLEFORMAT_UINT && d.sampleFormat != SAMPLEFORMAT_VOID)
    return false;
  // Old-style JPEG hands out YCbCr however the directory is labelled.
  if (d.compression == COMPRESSION_OJPEG) return false;
  uint16_t channels = 0;
  bool inkLike = false;
  if (!colourSamples(d, &channels, &inkLike) || d.samples < channels)
    return false;
  const bool onePlane = d.planar == PLANARCONFIG_CONTIG || d.samples == 1;
  const bool index = d.photometric == PHOTOMETRIC_PALETTE;
  if (channels == 1 && d.samples == 1 &&
      (d.bits == 1 || d.bits == 2 || d.bits == 4 || d.bits == 8)) {
    l->route = d.bits == 2 ? Route::Convert : Route::Copy;
    l->bitsPerPixel = d.bits == 2 ? 8 : d.bits;
  } else if (!index && (d.bits == 8 || d.bits == 16)) {
    l->bitsPerPixel = channels == 1 ? 8 : channels == 3 ? 24 : 32;
    const bool asStored = d.bits == 8 && d.samples == channels && onePlane;
    l->route = asStored ? Route::Copy : Route::Convert;
  } else {
    return false;
  }
  l->samples = d.samples;
  l->channels = channels;
  l->inkLike = inkLike;
  if (d.samples > channels && d.extraCount > 0) {
    if (d.extraTypes[0] == EXTRASAMPLE_ASSOCALPHA) l->alpha = Alpha::Associated;
    if (d.extraTypes[0] == EXTRASAMPLE_UNASSALPHA) l->alpha = Alpha::Unassociated;
  }
  l->separate = !onePlane;
  l->planes = l->separate ? channels + (l->alpha != Alpha::None ? 1u : 0u) : 1u;
  return true;
}

// Rows and tiles of the stored samples, checked against libtiff's own idea
// of them, or its strips and tiles would not split into these rows.
bool storedSizes(TIFF* tif, const Directory& d, Layout* l) {
  const uint64_t planeSamples = l->separate ? 1 : d.samples;
  const uint64_t planeRow = (uint64_t{d.width} * d.bits * planeSamples + 7) / 8;
  if (planeRow > MAX_BUFFER || TIFFScanlineSize64(tif) != planeRow) return false;
  l->planeRowBytes = static_cast<uint32_t>(planeRow);
  if (!l->tiled) return true;
  // Tile widths are multiples of 16, so every tile starts on a byte even
  // at 1 bit per sample.
  if (l->tileWidth % 16 != 0) return false;
  if (TIFFTileRowSize64(tif) != (uint64_t{l->tileWidth} * d.bits * planeSamples + 7) / 8)
    return false;
  return TIFFTileSize64(tif) <= MAX_BUFFER;
}

// libtiff's RGBA reader takes the image: it passes the reader's own checks
// and finds a way to put its pixels.
bool rgbaReadable(TIFF* tif) {
  char message[1024];
  if (!TIFFRGBAImageOK(tif, message)) return false;
  TIFFRGBAImage image;
  if (!TIFFRGBAImageBegin(&image, tif, 1, message)) return false;
  TIFFRGBAImageEnd(&image);
  return true;
}

bool bandGeometry(TIFF* tif, uint32_t height, Layout* l) {
  l->tiled = TIFFIsTiled(tif) != 0;
  if (l->tiled) {
    uint32_t tw = 0, tl = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) ||
        !TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl) || tw == 0 || tl == 0)
      return false;
    l->tileWidth = tw;
    l->bandRows = tl;
  } else {
    uint32_t rowsPerStrip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (rowsPerStrip == 0) return false;
    l->bandRows = rowsPerStrip;
  }
  if (l->bandRows > height) l->bandRows = height;
  return true;
}

}  // namespace

bool readLayout(TIFF* tif, Layout* out) {
  Directory d;
  if (!readDirectory(tif, &d)) return false;
  Layout l;
  const TIFFCodec* codec = TIFFFindCODEC(d.compression);
  if (!codec || !TIFFIsCODECConfigured(d.compression)) return false;
  l.compressionName = codec->name;
  // libjpeg turns YCbCr into RGB itself, upsampling included, when asked.
  if (d.compression == COMPRESSION_JPEG && d.photometric == PHOTOMETRIC_YCBCR &&
      d.samples == 3 && d.planar == PLANARCONFIG_CONTIG &&
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB))
    d.photometric = PHOTOMETRIC_RGB;
  if (!bandGeometry(tif, d.height, &l)) return false;

  if (chooseDirect(d, &l)) {
    if (!storedSizes(tif, d, &l)) return false;
    if (uint64_t{l.planeRowBytes} * l.planes * l.bandRows > MAX_BUFFER) return false;
  } else {
    if (!rgbaReadable(tif)) return false;
    l.route = Route::Rgba;
    l.bitsPerPixel = 24;
    // One band's raster of 32-bit pixels, and for uncompressed tiles the
    // raw buffer of one tile that rows.cpp gives libtiff.
    if (uint64_t{d.width} * 4 * l.bandRows > MAX_BUFFER) return false;
    if (l.tiled && d.compression == COMPRESSION_NONE &&
        (TIFFTileSize64(tif) == 0 || TIFFTileSize64(tif) > MAX_BUFFER))
      return false;
  }
  const auto bits = static_cast<uint32_t>(l.bitsPerPixel);
  const uint64_t rowBytes = (uint64_t{d.width} * bits + 7) / 8;
  if (rowBytes > MAX_BUFFER) return false;

  // Values past 8 are not orientations: shown as stored.
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
    orientation = ORIENTATION_TOPLEFT;
  const bool transposed = turnOf(orientation).transposed;
  // A transposed picture holds the stored image whole (turn.h).
  if (transposed && rowBytes * d.height > MAX_BUFFER) return false;
  // At most the stored image's bytes, so within MAX_BUFFER too.
  const uint64_t shownRowBytes = transposed ? (uint64_t{d.height} * bits + 7) / 8 : rowBytes;

  l.width = static_cast<int32_t>(d.width);
  l.height = static_cast<int32_t>(d.height);
  l.rowBytes = static_cast<uint32_t>(rowBytes);
  l.orientation = orientation;
  l.shownWidth = transposed ? l.height : l.width;
  l.shownHeight = transposed ? l.width : l.height;
  l.shownRowBytes = static_cast<uint32_t>(shownRowBytes);
  l.photometric = d.photometric;
  l.bitsPerSample = d.bits;
  l.compression = d.compression;
  *out = l;
  return true;
}

bool imageSize(const Layout& l, uint32_t* size) {
  const uint64_t stride = (uint64_t{static_cast<uint32_t>(l.shownWidth)} *
                               static_cast<uint32_t>(l.bitsPerPixel) + 31) / 32 * 4;
  const uint64_t total = stride * static_cast<uint32_t>(l.shownHeight);
  if (total > UINT32_MAX) return false;
  *size = static_cast<uint32_t>(total);
  return true;
}

bool readPalette(TIFF* tif, const Layout& l, Palette* p) {
  *p = Palette{};
  if (l.bitsPerPixel > 8) return true;
  if (l.photometric == PHOTOMETRIC_PALETTE) {
    // The file's indices, 1 to 8 bits, index the map as stored (2-bit
    // indices are delivered in 8 bits, with the four entries).
    const int32_t count = 1 << l.bitsPerSample;
    p->count = count;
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
  // Grey levels of the delivered depth: 2- and 16-bit samples have been
  // scaled to 8 bits.
  const int32_t count = 1 << l.bitsPerPixel;
  p->count = count;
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
