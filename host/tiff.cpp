// TIFF through libtiff: reading and writing, row by row.
//
// Rows are read with TIFFReadScanline where the layout allows it: strips,
// contiguous samples, unsigned grey (1, 2, 4, 8, 16 bits; min-is-white is
// inverted to our min-is-black), palette (1, 2, 4, 8), RGB (8, 16) and CMYK
// (8), with one alpha among the extra samples kept and the others dropped.
// Every other TIFF libtiff can read (tiles, YCbCr, planar, other sample
// formats) goes through TIFFReadRGBAImage, which decodes the whole image as
// 8-bit RGBA; that is bounded by the pixel limit.  The Orientation tag is
// honoured only on that path; scanlines are taken top row first.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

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

struct TiffReadState {
  TiffMessages messages;
  std::string name;
  TIFF* tif = nullptr;
  bool whole = false;              // decoded whole through TIFFReadRGBAImage
  std::vector<uint32_t> rgba;      // whole: w × h packed ABGR pixels
  std::vector<uint8_t> scan;       // one scanline as stored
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
    std::memcpy(&v, s->scan.data() + 2 * i, 2);  // native byte order
    return v;
  }
  return s->scan[i];
}

bool tiffReadRow(ImageReader* r, uint8_t* row) {
  auto* s = static_cast<TiffReadState*>(r->state);
  if (s->nextRow >= static_cast<uint32_t>(r->height)) {
    r->error = "no more rows";
    return false;
  }
  const auto w = static_cast<size_t>(r->width);
  if (s->whole) {
    const uint32_t* p = s->rgba.data() + static_cast<size_t>(s->nextRow) * w;
    for (size_t x = 0; x < w; ++x) {
      row[4 * x] = static_cast<uint8_t>(TIFFGetR(p[x]));
      row[4 * x + 1] = static_cast<uint8_t>(TIFFGetG(p[x]));
      row[4 * x + 2] = static_cast<uint8_t>(TIFFGetB(p[x]));
      row[4 * x + 3] = static_cast<uint8_t>(TIFFGetA(p[x]));
    }
    ++s->nextRow;
    return true;
  }
  if (TIFFReadScanline(s->tif, s->scan.data(), s->nextRow, 0) < 0) {
    r->error = tiffText(s->messages, "damaged TIFF data");
    return false;
  }
  ++s->nextRow;
  const size_t outBytes = rowBytes(r->format, r->width);
  if (s->bits < 8) {  // one sample per pixel, packed as we keep it
    std::memcpy(row, s->scan.data(), outBytes);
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
  if (s->tif) TIFFClose(s->tif);
  delete s;
  r->state = nullptr;
}

// Fills in the format for the scanline path; false if the file needs the
// whole-image path.
bool scanlineLayout(TiffReadState* s, PixelFormat* f) {
  TIFF* tif = s->tif;
  uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, sampleFormat = SAMPLEFORMAT_UINT;
  uint16_t bits = 1, spp = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  if (TIFFIsTiled(tif) || sampleFormat != SAMPLEFORMAT_UINT ||
      (planar != PLANARCONFIG_CONTIG && spp > 1) || spp == 0 || spp > 16)
    return false;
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
  r->width = static_cast<int32_t>(w);
  r->height = static_cast<int32_t>(h);
  if (scanlineLayout(s, &r->format)) {
    const tmsize_t n = TIFFScanlineSize(s->tif);
    // At least the bits of every sample of a row.
    const size_t expected =
        rowBytes(PixelFormat{ColorModel::Grey, s->bits, {}}, static_cast<int64_t>(w) * s->spp);
    if (n <= 0 || static_cast<size_t>(n) < expected ||
        static_cast<uint64_t>(n) > MAX_ROW_BYTES) {
      r->error = "TIFF rows too long or damaged";
      return false;
    }
    s->scan.assign(static_cast<size_t>(n), 0);
    return true;
  }
  // The whole-image path.
  char why[1024] = {};
  if (!TIFFRGBAImageOK(s->tif, why)) {
    r->error = std::string("a TIFF layout this tool cannot read: ") + why;
    return false;
  }
  const uint64_t pixels = static_cast<uint64_t>(w) * h;
  if (pixels > maxPixels || pixels > SIZE_MAX / 8) {
    r->error = "TIFF image too large to decode whole (its layout is read at once)";
    return false;
  }
  try {
    s->rgba.resize(static_cast<size_t>(pixels));
  } catch (const std::bad_alloc&) {
    r->error = "out of memory for the TIFF image";
    return false;
  }
  if (!TIFFReadRGBAImageOriented(s->tif, w, h, s->rgba.data(), ORIENTATION_TOPLEFT, 0)) {
    r->error = tiffText(s->messages, "damaged TIFF data");
    return false;
  }
  s->whole = true;
  r->format = PixelFormat{ColorModel::Rgba, 8, {}};
  return true;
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

}  // namespace host
