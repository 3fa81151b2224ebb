// TIFF through libtiff: reading and writing, row by row.
//
// Reading keeps the file's samples wherever their kind is one this host
// converts: unsigned grey (1, 2, 4, 8, 16 bits; min-is-white is inverted to
// our min-is-black), palette (1, 2, 4, 8), RGB (8, 16) and CMYK (8), with
// one alpha among the extra samples kept and the others dropped.  Such
// files in strips of contiguous samples are read with TIFFReadScanline;
// tiled files and files whose samples lie in separate planes are read a
// band of tiles or strips at a time (one row of tiles, or one strip of
// every plane), so memory is bounded by the band, never by the image, and
// every layout gives the same samples (CMYK above all takes the one
// conversion of pixels.h, whatever the layout).  Every other TIFF libtiff
// can read (YCbCr, other photometrics and sample formats) goes through its
// RGBA interface, also a band of strips or tiles at a time; only when the
// Orientation tag asks for other than top-left rows is such an image
// decoded whole.  Orientation is honoured only there; the other paths take
// rows top first.  Every buffer is taken from the memory budget first.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "host/budget.h"
#include "host/codecs.h"
#include "host/imageio.h"
#include "host/inputfile.h"

namespace host {

namespace {

struct TiffMessages {
  char text[256] = {};
  const char* fileName = nullptr;  // the file's name as the user gave it
};

// libtiff's per-file handlers: keep the first error's words, print nothing.
// libtiff names the file or its own function before the words; the file's
// name is left out, since the caller puts the user's in front.
int keepError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* m = static_cast<TiffMessages*>(user);
  if (m && !m->text[0]) {
    char body[200];
    std::vsnprintf(body, sizeof body, fmt, ap);
    if (module && m->fileName && std::strcmp(module, m->fileName) == 0) module = nullptr;
    std::snprintf(m->text, sizeof m->text, "%s%s%s", module ? module : "",
                  module ? ": " : "", body);
  }
  return 1;  // handled: the process-wide handler is not called
}

int ignoreWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Messages that libtiff gives before a file's own handlers exist would go
// to the process-wide handlers, which print to stderr; silence those.
void silenceGlobalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

// Opens the TIFF on `fd`, which it takes over (TIFFClose closes it, and a
// failure here does).  `name` is the file's name in libtiff's messages.
TIFF* openTiff(int fd, const std::string& name, const char* mode, TiffMessages* messages) {
  silenceGlobalHandlers();
  messages->fileName = name.c_str();
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) {
    close(fd);
    return nullptr;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(opts, keepError, messages);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, ignoreWarning, nullptr);
  // libtiff sizes its strip and tile buffers by what the file declares: a
  // header of a few bytes could make it ask for gigabytes.  No single block
  // it makes may pass what a row of ours may hold.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(MAX_ROW_BYTES));
  TIFF* tif = TIFFFdOpenExt(fd, name.c_str(), mode, opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) close(fd);
  return tif;
}

std::string tiffText(const TiffMessages& m, const char* fallback) {
  return m.text[0] ? std::string(m.text) : std::string(fallback);
}

// ---- Reader -----------------------------------------------------------------

enum class TiffMode {
  Scanline,   // contiguous strips, TIFFReadScanline
  Bands,      // tiles or separate planes, raw samples a band at a time
  RgbaBands,  // libtiff's RGBA interface, a band at a time
  RgbaWhole,  // the same for the whole image (rotated or flipped files)
};

struct TiffReadState {
  TiffMessages messages;
  std::string name;
  TIFF* tif = nullptr;
  TiffMode mode = TiffMode::Scanline;
  std::vector<uint8_t> scan;       // Scanline: one scanline as stored
  const uint8_t* line = nullptr;   // the samples of the row being converted
  // Bands: `band` holds bandRows rows of contiguous samples (lineBytes
  // each), from row bandFirst on; `piece` one tile, or one plane's strip.
  std::vector<uint8_t> band;
  std::vector<uint8_t> piece;
  size_t lineBytes = 0;
  uint32_t bandRows = 0;
  int64_t bandFirst = -1;
  bool tiled = false;
  bool separate = false;
  uint32_t tileWidth = 0;
  // Rgba: packed ABGR pixels of a band (or of the whole image).
  TIFFRGBAImage image{};
  bool imageBegun = false;
  std::vector<uint32_t> rgba;
  uint16_t bits = 8;
  uint16_t spp = 1;                // samples per pixel in the file
  uint16_t keep = 1;               // samples per pixel delivered
  int32_t alphaSample = -1;        // index in the file of the alpha kept
  bool assocAlpha = false;         // premultiplied: undone on reading
  bool minIsWhite = false;
  uint32_t nextRow = 0;
};

inline uint32_t fileSample(const TiffReadState* s, size_t i) {
  if (s->bits == 16) {
    uint16_t v;
    std::memcpy(&v, s->line + 2 * i, 2);  // native byte order
    return v;
  }
  return s->line[i];
}

uint32_t rowsFrom(const TiffReadState* s, uint32_t first, uint32_t height) {
  const uint32_t left = height - first;
  return left < s->bandRows ? left : s->bandRows;
}

// One band of raw samples, rows first .. first + rows - 1, gathered from
// the tiles across it or from the strip of every plane, into the layout of
// contiguous scanlines.
bool readRawBand(TiffReadState* s, uint32_t first, uint32_t rows, uint32_t width) {
  TIFF* tif = s->tif;
  const uint16_t planes = s->separate ? s->spp : 1;
  const size_t sampleBytes = s->bits / 8;  // separate planes hold 8 or 16 bits
  const uint64_t pixelBits = uint64_t{s->bits} * (s->separate ? 1 : s->spp);
  for (uint16_t p = 0; p < planes; ++p) {
    const uint32_t step = s->tiled ? s->tileWidth : width;
    for (uint32_t x = 0; x < width; x += step) {
      const uint32_t cols = width - x < step ? width - x : step;
      // Rows of the piece as stored: a tile row is tileWidth wide.
      const size_t pieceRow = static_cast<size_t>((uint64_t{step} * pixelBits + 7) / 8);
      const tmsize_t want = static_cast<tmsize_t>(pieceRow * rows);
      const tmsize_t got =
          s->tiled ? TIFFReadTile(tif, s->piece.data(), x, first, 0, p)
                   : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, first, p), s->piece.data(),
                                          want);
      if (got < want) return false;
      for (uint32_t y = 0; y < rows; ++y) {
        const uint8_t* from = s->piece.data() + size_t{y} * pieceRow;
        uint8_t* to = s->band.data() + size_t{y} * s->lineBytes;
        if (!s->separate) {
          // Tile widths are multiples of 16, so x starts on a whole byte.
          const size_t at = static_cast<size_t>(uint64_t{x} * pixelBits / 8);
          const size_t n = static_cast<size_t>((uint64_t{cols} * pixelBits + 7) / 8);
          std::memcpy(to + at, from, n < s->lineBytes - at ? n : s->lineBytes - at);
        } else {
          for (uint32_t i = 0; i < cols; ++i)
            std::memcpy(to + ((size_t{x} + i) * s->spp + p) * sampleBytes, from + i * sampleBytes,
                        sampleBytes);
        }
      }
    }
  }
  return true;
}

// Makes the band holding row y the current one; false with words.
bool bandFor(ImageReader* r, TiffReadState* s, uint32_t y) {
  const auto height = static_cast<uint32_t>(r->height);
  const uint32_t first = y / s->bandRows * s->bandRows;
  if (first == s->bandFirst) return true;
  s->bandFirst = -1;
  const uint32_t rows = rowsFrom(s, first, height);
  if (s->mode == TiffMode::RgbaBands) {
    s->image.row_offset = static_cast<int>(first);
    s->image.col_offset = 0;
    if (!TIFFRGBAImageGet(&s->image, s->rgba.data(), static_cast<uint32_t>(r->width), rows)) {
      r->error = tiffText(s->messages, "damaged TIFF data");
      return false;
    }
  } else if (!readRawBand(s, first, rows, static_cast<uint32_t>(r->width))) {
    r->error = tiffText(s->messages, "damaged TIFF data") + " (rows from " +
               std::to_string(first + 1) + ")";
    return false;
  }
  s->bandFirst = first;
  return true;
}

bool tiffReadRow(ImageReader* r, uint8_t* row) {
  auto* s = static_cast<TiffReadState*>(r->state);
  const auto height = static_cast<uint32_t>(r->height);
  if (s->nextRow >= height) {
    r->error = "no more rows";
    return false;
  }
  const auto w = static_cast<size_t>(r->width);
  const uint32_t y = s->nextRow;
  if (s->mode == TiffMode::RgbaWhole || s->mode == TiffMode::RgbaBands) {
    size_t at = size_t{y} * w;
    if (s->mode == TiffMode::RgbaBands) {
      if (!bandFor(r, s, y)) return false;
      at = size_t{y - static_cast<uint32_t>(s->bandFirst)} * w;
    }
    const uint32_t* p = s->rgba.data() + at;
    for (size_t x = 0; x < w; ++x) {
      row[4 * x] = static_cast<uint8_t>(TIFFGetR(p[x]));
      row[4 * x + 1] = static_cast<uint8_t>(TIFFGetG(p[x]));
      row[4 * x + 2] = static_cast<uint8_t>(TIFFGetB(p[x]));
      row[4 * x + 3] = static_cast<uint8_t>(TIFFGetA(p[x]));
    }
    ++s->nextRow;
    return true;
  }
  if (s->mode == TiffMode::Scanline) {
    if (TIFFReadScanline(s->tif, s->scan.data(), y, 0) < 0) {
      r->error = tiffText(s->messages, "damaged TIFF data");
      return false;
    }
    s->line = s->scan.data();
  } else {
    if (!bandFor(r, s, y)) return false;
    s->line = s->band.data() + size_t{y - static_cast<uint32_t>(s->bandFirst)} * s->lineBytes;
  }
  ++s->nextRow;
  const size_t outBytes = rowBytes(r->format, r->width);
  if (s->bits < 8) {  // one sample per pixel, packed as we keep it
    std::memcpy(row, s->line, outBytes);
    if (s->minIsWhite)
      for (size_t i = 0; i < outBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    return true;
  }
  const uint32_t maxv = s->bits == 16 ? 65535u : 255u;
  const size_t colours = static_cast<size_t>(s->keep) - (s->alphaSample >= 0 ? 1 : 0);
  for (size_t x = 0; x < w; ++x) {
    uint32_t v[5];
    for (size_t c = 0; c < colours; ++c) v[c] = fileSample(s, x * s->spp + c);
    if (s->alphaSample >= 0) {
      const uint32_t a = fileSample(s, x * s->spp + static_cast<size_t>(s->alphaSample));
      if (s->assocAlpha)
        for (size_t c = 0; c < colours; ++c)
          v[c] = a == 0 ? 0 : v[c] >= a ? maxv : static_cast<uint32_t>(
                                                     static_cast<uint64_t>(v[c]) * maxv / a);
      v[colours] = a;
    }
    if (s->minIsWhite) v[0] = maxv - v[0];
    for (size_t c = 0; c < s->keep; ++c) {
      if (s->bits == 16) {
        row[2 * (x * s->keep + c)] = static_cast<uint8_t>(v[c] >> 8);
        row[2 * (x * s->keep + c) + 1] = static_cast<uint8_t>(v[c]);
      } else {
        row[x * s->keep + c] = static_cast<uint8_t>(v[c]);
      }
    }
  }
  return true;
}

void tiffCloseReader(ImageReader* r) {
  auto* s = static_cast<TiffReadState*>(r->state);
  if (!s) return;
  if (s->imageBegun) TIFFRGBAImageEnd(&s->image);
  if (s->tif) TIFFClose(s->tif);
  delete s;
  r->state = nullptr;
}

// Fills in the format for the raw-sample paths; false if the file needs
// libtiff's RGBA interface.
bool rawLayout(TiffReadState* s, PixelFormat* f) {
  TIFF* tif = s->tif;
  uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, sampleFormat = SAMPLEFORMAT_UINT;
  uint16_t bits = 1, spp = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  if (sampleFormat != SAMPLEFORMAT_UINT || spp == 0 || spp > 16) return false;
  s->separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
  s->bits = bits;
  s->spp = spp;
  uint16_t extraCount = 0;
  uint16_t* extraTypes = nullptr;
  TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
  auto pickAlpha = [&](uint16_t colours) {
    for (uint16_t i = 0; i < extraCount && extraTypes && colours + i < spp; ++i)
      if (extraTypes[i] == EXTRASAMPLE_ASSOCALPHA || extraTypes[i] == EXTRASAMPLE_UNASSALPHA) {
        s->alphaSample = colours + i;
        s->assocAlpha = extraTypes[i] == EXTRASAMPLE_ASSOCALPHA;
        return;
      }
  };
  f->bitsPerSample = bits;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return false;
      if (bits < 8 && spp != 1) return false;
      s->minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
      pickAlpha(1);
      f->model = s->alphaSample >= 0 ? ColorModel::GreyAlpha : ColorModel::Grey;
      if (f->model == ColorModel::GreyAlpha && bits < 8) return false;
      break;
    case PHOTOMETRIC_PALETTE: {
      if ((bits != 1 && bits != 2 && bits != 4 && bits != 8) || spp != 1) return false;
      uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
      if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue)) return false;
      const size_t n = size_t{1} << bits;
      // Some writers store 8-bit values in the 16-bit colour map.
      bool eightBit = true;
      for (size_t i = 0; i < n; ++i)
        if (red[i] > 255 || green[i] > 255 || blue[i] > 255) eightBit = false;
      f->model = ColorModel::Indexed;
      f->palette.resize(n);
      for (size_t i = 0; i < n; ++i) {
        auto c = [&](uint16_t v) { return static_cast<uint8_t>(eightBit ? v : v >> 8); };
        f->palette[i] = {c(red[i]), c(green[i]), c(blue[i]), 255};
      }
      break;
    }
    case PHOTOMETRIC_RGB:
      if ((bits != 8 && bits != 16) || spp < 3) return false;
      pickAlpha(3);
      f->model = s->alphaSample >= 0 ? ColorModel::Rgba : ColorModel::Rgb;
      break;
    case PHOTOMETRIC_SEPARATED: {
      uint16_t inkset = INKSET_CMYK;
      TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
      if (inkset != INKSET_CMYK || bits != 8 || spp < 4) return false;
      f->model = ColorModel::Cmyk;
      break;
    }
    default:
      return false;
  }
  s->keep = static_cast<uint16_t>(samplesPerPixel(f->model));
  if (s->keep > spp) return false;
  return true;
}

// The rows of a band: a row of tiles, or a strip.
uint32_t bandRowsOf(TIFF* tif, uint32_t height) {
  uint32_t rows = 0;
  if (TIFFIsTiled(tif)) TIFFGetField(tif, TIFFTAG_TILELENGTH, &rows);
  else TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
  return rows == 0 || rows > height ? height : rows;
}

// Sets up the raw-sample paths; false with words in r->error.
bool openRaw(ImageReader* r, TiffReadState* s, uint32_t w, uint32_t h) {
  TIFF* tif = s->tif;
  s->tiled = TIFFIsTiled(tif);
  s->lineBytes = rowBytes(PixelFormat{ColorModel::Grey, s->bits, {}}, int64_t{w} * s->spp,
                          MAX_ROW_BYTES);
  if (s->lineBytes == 0) {
    r->error = "TIFF rows too long or damaged";
    return false;
  }
  if (!s->tiled && !s->separate) {
    const tmsize_t n = TIFFScanlineSize(tif);
    if (n <= 0 || static_cast<size_t>(n) < s->lineBytes ||
        static_cast<uint64_t>(n) > MAX_ROW_BYTES) {
      r->error = "TIFF rows too long or damaged";
      return false;
    }
    const uint64_t need = 2 * (static_cast<uint64_t>(n) + 16);
    if (!reserveMemory(need, "the TIFF's rows", &r->error)) return false;
    r->reserved = need;
    s->mode = TiffMode::Scanline;
    s->scan.assign(static_cast<size_t>(n), 0);
    return true;
  }
  s->mode = TiffMode::Bands;
  s->bandRows = bandRowsOf(tif, h);
  uint64_t pieceBytes = 0;
  if (s->tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &s->tileWidth);
    const uint64_t tile = TIFFTileSize64(tif);
    if (s->tileWidth == 0 || s->tileWidth % 16 != 0 || tile == 0 || tile > MAX_ROW_BYTES) {
      r->error = "TIFF tiles too large or damaged";
      return false;
    }
    pieceBytes = tile;
  } else {
    pieceBytes = uint64_t{w} * (s->bits / 8) * s->bandRows;
  }
  const uint64_t bandBytes = uint64_t{s->lineBytes} * s->bandRows;
  const uint64_t need = bandBytes + pieceBytes + 2 * (uint64_t{s->lineBytes} + 16);
  const std::string what = "a band of the TIFF's " + std::string(s->tiled ? "tiles" : "strips") +
                           " (" + std::to_string(s->bandRows) + " rows)";
  if (!reserveMemory(need, what, &r->error)) return false;
  r->reserved = need;
  s->band.assign(static_cast<size_t>(bandBytes), 0);
  s->piece.assign(static_cast<size_t>(pieceBytes), 0);
  // The first band at once, so that data libtiff cannot decode show at
  // open, as they do for a whole image.
  return bandFor(r, s, 0);
}

// Sets up libtiff's RGBA interface; false with words in r->error.
bool openRgba(ImageReader* r, TiffReadState* s, uint32_t w, uint32_t h) {
  TIFF* tif = s->tif;
  char why[1024] = {};
  if (!TIFFRGBAImageOK(tif, why) || !TIFFRGBAImageBegin(&s->image, tif, 0, why)) {
    r->error = std::string("a TIFF layout this tool cannot read: ") + why;
    return false;
  }
  s->imageBegun = true;
  s->image.req_orientation = ORIENTATION_TOPLEFT;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  const bool whole = orientation != ORIENTATION_TOPLEFT;
  s->mode = whole ? TiffMode::RgbaWhole : TiffMode::RgbaBands;
  s->bandRows = whole ? h : bandRowsOf(tif, h);
  // libtiff's own buffer of a strip or a tile as it decodes them, which it
  // refuses to make past its single-allocation limit.
  uint64_t piece = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  if (piece > MAX_ROW_BYTES) piece = MAX_ROW_BYTES;
  const uint64_t pixels = uint64_t{w} * s->bandRows;
  const uint64_t need = 4 * pixels + piece + 2 * (4 * uint64_t{w} + 16);
  const std::string what =
      whole ? std::string("the TIFF, decoded whole (it is rotated or flipped),")
            : "a band of the TIFF (" + std::to_string(s->bandRows) + " rows of RGBA)";
  if (!reserveMemory(need, what, &r->error)) return false;
  r->reserved = need;
  s->rgba.assign(static_cast<size_t>(pixels), 0);
  r->format = PixelFormat{ColorModel::Rgba, 8, {}};
  if (!whole) return bandFor(r, s, 0);
  if (!TIFFRGBAImageGet(&s->image, s->rgba.data(), w, h)) {
    r->error = tiffText(s->messages, "damaged TIFF data");
    return false;
  }
  return true;
}

}  // namespace

bool openTiffReader(const std::string& path, ImageReader* r, uint64_t maxPixels) {
  auto* s = new TiffReadState;
  r->state = s;
  r->readRow = tiffReadRow;
  r->close = tiffCloseReader;
  s->name = path;
  const int fd = openRegularFile(path, &r->error);
  if (fd < 0) return false;
  s->tif = openTiff(fd, s->name, "r", &s->messages);
  if (!s->tif) {
    r->error = tiffText(s->messages, "cannot open as TIFF");
    return false;
  }
  uint32_t w = 0, h = 0;
  TIFFGetField(s->tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(s->tif, TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) {
    r->error = "TIFF image size out of range";
    return false;
  }
  // The limit before anything is made by the image's size.
  if (uint64_t{w} * h > maxPixels) {
    r->error = pixelLimitWords(w, h, maxPixels);
    return false;
  }
  r->width = static_cast<int32_t>(w);
  r->height = static_cast<int32_t>(h);
  if (rawLayout(s, &r->format)) return openRaw(r, s, w, h);
  return openRgba(r, s, w, h);
}

// ---- Writer -----------------------------------------------------------------

namespace {

// libtiff says a write failed but not why; the system's words, where the
// failed call left them in errno (cleared before it).
std::string systemWords() {
  return errno ? std::string(" (") + std::strerror(errno) + ")" : std::string();
}

struct TiffWriteState {
  TiffMessages messages;
  std::string name;
  TIFF* tif = nullptr;
  std::vector<uint8_t> scan;
  uint32_t nextRow = 0;
};

bool tiffWriteRow(ImageWriter* w, const uint8_t* row) {
  auto* s = static_cast<TiffWriteState*>(w->state);
  const PixelFormat& f = w->format;
  const size_t n = rowBytes(f, w->width);
  if (f.bitsPerSample == 16) {  // ours big-endian, libtiff's native
    for (size_t i = 0; i + 1 < n; i += 2) {
      const uint16_t v = static_cast<uint16_t>((row[i] << 8) | row[i + 1]);
      std::memcpy(s->scan.data() + i, &v, 2);
    }
  } else {
    std::memcpy(s->scan.data(), row, n);
  }
  errno = 0;
  if (TIFFWriteScanline(s->tif, s->scan.data(), s->nextRow, 0) < 0) {
    w->error = "cannot write: " + tiffText(s->messages, "TIFF write failed") + systemWords();
    return false;
  }
  ++s->nextRow;
  return true;
}

bool tiffFinish(ImageWriter* w) {
  auto* s = static_cast<TiffWriteState*>(w->state);
  errno = 0;
  const int flushed = TIFFFlush(s->tif);
  const std::string why = systemWords();
  TIFFClose(s->tif);
  s->tif = nullptr;
  if (flushed != 1 || s->messages.text[0]) {
    w->error = "cannot write: " + tiffText(s->messages, "TIFF write failed") + why;
    return false;
  }
  return true;
}

void tiffCloseWriter(ImageWriter* w) {
  auto* s = static_cast<TiffWriteState*>(w->state);
  if (!s) return;
  if (s->tif) TIFFClose(s->tif);
  delete s;
  w->state = nullptr;
}

}  // namespace

bool openTiffWriter(int fd, const std::string& name, ImageWriter* w) {
  const PixelFormat& f = w->format;
  if (!formatSupported(f) || w->width <= 0 || w->height <= 0) {
    close(fd);
    w->error = w->width <= 0 || w->height <= 0 ? "a TIFF image needs at least one pixel"
                                               : "internal: TIFF writer given an unsuitable format";
    return false;
  }
  auto* s = new TiffWriteState;
  w->state = s;
  w->writeRow = tiffWriteRow;
  w->finish = tiffFinish;
  w->close = tiffCloseWriter;
  const size_t n = rowBytes(f, w->width);
  // Classic TIFF offsets are 32-bit: BigTIFF for data that come near 4 GiB.
  const bool big = static_cast<uint64_t>(n) * static_cast<uint64_t>(w->height) >
                   (uint64_t{3} << 30);
  s->name = name;
  s->tif = openTiff(fd, s->name, big ? "w8" : "w", &s->messages);
  if (!s->tif) {
    w->error = "cannot create: " + tiffText(s->messages, "TIFF open failed");
    return false;
  }
  TIFF* tif = s->tif;
  const auto spp = static_cast<uint16_t>(samplesPerPixel(f.model));
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(w->width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(w->height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(f.bitsPerSample));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  const uint32_t rowsPerStrip =
      n >= 65536 ? 1u : static_cast<uint32_t>(65536 / (n ? n : 1));
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  uint16_t unassociated = EXTRASAMPLE_UNASSALPHA;
  switch (f.model) {
    case ColorModel::Grey:
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      break;
    case ColorModel::GreyAlpha:
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &unassociated);
      break;
    case ColorModel::Rgb:
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      break;
    case ColorModel::Rgba:
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &unassociated);
      break;
    case ColorModel::Cmyk:
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
      TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
      break;
    case ColorModel::Indexed: {
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
      const size_t entries = size_t{1} << f.bitsPerSample;
      std::vector<uint16_t> red(entries, 0), green(entries, 0), blue(entries, 0);
      for (size_t i = 0; i < entries && i < f.palette.size(); ++i) {
        // 8-bit values spread over 16 bits: 255 becomes 65535.
        red[i] = static_cast<uint16_t>(f.palette[i].red * 257);
        green[i] = static_cast<uint16_t>(f.palette[i].green * 257);
        blue[i] = static_cast<uint16_t>(f.palette[i].blue * 257);
      }
      TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
      break;
    }
  }
  s->scan.assign(n + 16, 0);
  return true;
}

// The plug-in's export (codecs.h).
namespace {
const Codec CODEC = {openTiffReader, openTiffWriter, epswrite::writeTiffSection};
}  // namespace

}  // namespace host

extern "C" __attribute__((visibility("default"))) const host::Codec* epsfilterTiffCodec(
    const host::CodecServices* services) {
  host::takeServices(services);
  return &host::CODEC;
}
