// PNG through libpng: reading and writing, row by row.
//
// The writer has libpng write the header chunks only.  The rows go to the
// striped deflate of the compressed EPS writer as they come; its workers
// filter each stripe of rows (RowFilter below) and compress it by libdeflate
// or as literals alone (write/libdeflatecoder.h), and its zlib stream goes
// out in IDAT chunks written here, so memory is a few stripes a core
// whatever the size of the image.
//
// libpng reports errors by longjmp.  Each libpng call is made from a small
// function that does its setjmp first and owns no C++ object with a
// destructor, so the jump skips nothing that must run.
#include <libdeflate.h>
#include <png.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "host/budget.h"
#include "host/codecs.h"
#include "host/imageio.h"
#include "host/inputfile.h"
#include "host/pngfast.h"
#include "host/pngfilter.h"
#include "host/rowcopy.h"
#include "write/libdeflatecoder.h"
#include "write/literalblock.h"
#include "write/pagebuffer.h"
#include "write/stripedeflate.h"

namespace host {

namespace {

struct PngIo {
  FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  char message[200] = {};
};

void pngError(png_structp png, png_const_charp text) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->message, sizeof io->message, "%s", text ? text : "PNG error");
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// ---- Reader -----------------------------------------------------------------

struct PngReadState {
  PngIo io;
  bool interlaced = false;
  size_t rowBytes = 0;
  uint64_t plannedRowBytes = 0;  // the header's rows, before libpng makes them
  // An interlaced image is decoded whole (libpng needs every pass); rows
  // are then handed out from here.  Bounded by the pixel limit.
  std::vector<uint8_t> whole;
  int32_t nextRow = 0;
  int64_t fileSize = 0;
  // The decoder of pngfast.h, while it has the rows; libpng takes over
  // where it stops (io.png is null till then).
  PngFast* fast = nullptr;
  int fd = -1;  // the file, till libpng's FILE takes it
  bool ownOnly = false;  // EPSFILTER_PNG_READER=own
};

constexpr const char* OWN_ONLY_WORDS = "left to libpng (EPSFILTER_PNG_READER=own)";

std::string pngText(const PngIo& io, const char* fallback) {
  return io.message[0] ? std::string(io.message) : std::string(fallback);
}

// Reads the header and sets up the transformations; returns false on a
// libpng error.  Nothing is allocated by the image's size yet.
bool pngReadHeader(PngReadState* s, png_uint_32* w, png_uint_32* h, int* depth,
                   int* colorType, int* passes) {
  png_structp png = s->io.png;
  png_infop info = s->io.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, s->io.file);
  // Our own limits are applied by the caller; lift libpng's default
  // 1,000,000-pixel-per-row cap only as far as our rows may go.
  png_set_user_limits(png, 0x7fffffffu, 0x7fffffffu);
  // The chunks of text, profiles and the like are taken into memory whole,
  // at the length their header claims, before a byte of them is read: a
  // file of a few dozen bytes could ask for 2 GiB.  None of them makes a
  // row, so they are passed over as chunks unknown to the reader (read
  // through, their CRC still checked); the rest are held to 64 MiB.
  static constexpr png_byte PASSED_OVER[] = {
      't', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0, 'i', 'T', 'X', 't', 0,
      'i', 'C', 'C', 'P', 0, 's', 'P', 'L', 'T', 0, 'e', 'X', 'I', 'f', 0,
      'p', 'C', 'A', 'L', 0, 's', 'C', 'A', 'L', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, PASSED_OVER,
                              static_cast<int>(sizeof PASSED_OVER / 5));
  png_set_chunk_malloc_max(png, 64u << 20);
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, w, h, depth, colorType, &interlace, nullptr, nullptr);
  const bool palette = *colorType == PNG_COLOR_TYPE_PALETTE;
  if (!palette && png_get_valid(png, info, PNG_INFO_tRNS)) {
    // A transparent colour becomes an alpha channel.
    png_set_tRNS_to_alpha(png);
    if (*depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  }
  *passes = png_set_interlace_handling(png);
  // The row as the transforms above will deliver it.
  const bool expanded = !palette && png_get_valid(png, info, PNG_INFO_tRNS);
  const uint64_t channels = png_get_channels(png, info) + (expanded ? 1u : 0u);
  const uint64_t bits = expanded && *depth < 8 ? 8u : static_cast<uint64_t>(*depth);
  s->plannedRowBytes = (uint64_t{*w} * channels * bits + 7) / 8;
  return true;
}

// png_read_update_info makes libpng's row buffers as wide as the header
// asks: called only once the limits and the budget allow them.
bool pngStartRows(PngReadState* s, int* depth, int* colorType) {
  png_structp png = s->io.png;
  png_infop info = s->io.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_update_info(png, info);
  *depth = png_get_bit_depth(png, info);
  *colorType = png_get_color_type(png, info);
  s->rowBytes = png_get_rowbytes(png, info);
  return true;
}

bool pngReadPalette(PngReadState* s, PixelFormat* f) {
  png_structp png = s->io.png;
  png_infop info = s->io.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_colorp entries = nullptr;
  int count = 0;
  if (!png_get_PLTE(png, info, &entries, &count) || count < 1) return false;
  if (count > 256) count = 256;
  f->palette.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    f->palette[static_cast<size_t>(i)] = {entries[i].red, entries[i].green, entries[i].blue, 255};
  png_bytep alpha = nullptr;
  int alphaCount = 0;
  if (png_get_tRNS(png, info, &alpha, &alphaCount, nullptr) && alpha)
    for (int i = 0; i < alphaCount && i < count; ++i) f->palette[static_cast<size_t>(i)].alpha = alpha[i];
  return true;
}

bool pngReadOne(PngReadState* s, uint8_t* row) {
  if (setjmp(png_jmpbuf(s->io.png))) return false;
  png_read_row(s->io.png, row, nullptr);
  return true;
}

bool pngReadWhole(PngReadState* s, png_bytepp rows) {
  if (setjmp(png_jmpbuf(s->io.png))) return false;
  png_read_image(s->io.png, rows);
  return true;
}

bool pngTakeOver(PngReadState* s, ImageReader* r, int64_t rows);

bool pngReadRow(ImageReader* r, uint8_t* row) {
  auto* s = static_cast<PngReadState*>(r->state);
  if (s->fast) {
    if (pngFastRow(s->fast, row)) return true;
    if (s->ownOnly) {
      r->error = OWN_ONLY_WORDS;
      return false;
    }
    const int64_t rows = pngFastRowsRead(s->fast);
    pngFastClose(s->fast);
    s->fast = nullptr;
    if (!pngTakeOver(s, r, rows)) return false;
  }
  if (!s->interlaced && !s->io.png) {
    r->error = "damaged PNG data";  // libpng could not take over
    return false;
  }
  if (s->interlaced) {
    if (s->nextRow >= r->height) {
      r->error = "no more rows";
      return false;
    }
    std::memcpy(row, s->whole.data() + static_cast<size_t>(s->nextRow) * s->rowBytes,
                s->rowBytes);
    ++s->nextRow;
    return true;
  }
  if (!pngReadOne(s, row)) {
    r->error = pngText(s->io, "damaged PNG data");
    return false;
  }
  return true;
}

void pngCloseReader(ImageReader* r) {
  auto* s = static_cast<PngReadState*>(r->state);
  if (!s) return;
  pngFastClose(s->fast);
  if (s->io.png) png_destroy_read_struct(&s->io.png, &s->io.info, nullptr);
  if (s->io.file) std::fclose(s->io.file);
  else if (s->fd >= 0) close(s->fd);
  delete s;
  r->state = nullptr;
}

}  // namespace

namespace {

// libpng on the file, from its start: its header read.
bool pngOpenLibpng(PngReadState* s, ImageReader* r, png_uint_32* w, png_uint_32* h, int* depth,
                   int* colorType, int* passes) {
  s->io.file = fdopen(s->fd, "rb");
  if (!s->io.file) {
    r->error = std::strerror(errno);
    return false;
  }
  s->fd = -1;
  s->io.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s->io, pngError, pngWarning);
  if (s->io.png) s->io.info = png_create_info_struct(s->io.png);
  if (!s->io.png || !s->io.info) {
    r->error = "out of memory";
    return false;
  }
  if (!pngReadHeader(s, w, h, depth, colorType, passes)) {
    r->error = pngText(s->io, "damaged PNG header");
    return false;
  }
  return true;
}

// libpng on the file from its start, with the rows of the decoder before:
// it decodes the `rows` it gave again, and the next is libpng's to give,
// or libpng's words for why not.
bool pngTakeOver(PngReadState* s, ImageReader* r, int64_t rows) {
  png_uint_32 w = 0, h = 0;
  int depth = 0, colorType = 0, passes = 1;
  if (!pngOpenLibpng(s, r, &w, &h, &depth, &colorType, &passes)) return false;
  if (!pngStartRows(s, &depth, &colorType)) {
    r->error = pngText(s->io, "damaged PNG header");
    return false;
  }
  if (passes != 1 || w != static_cast<png_uint_32>(r->width) ||
      h != static_cast<png_uint_32>(r->height) || s->rowBytes != rowBytes(r->format, r->width)) {
    r->error = "internal: PNG row size mismatch";
    return false;
  }
  std::vector<uint8_t> skipped;
  try {
    skipped.resize(s->rowBytes);
  } catch (const std::bad_alloc&) {
    r->error = "out of memory";
    return false;
  }
  for (int64_t y = 0; y < rows; ++y)
    if (!pngReadOne(s, skipped.data())) {
      r->error = pngText(s->io, "damaged PNG data");
      return false;
    }
  return true;
}

enum class FastOpen { Open, Failed, Declined };

// The decoder of pngfast.h, for a file it takes: the limits of the libpng
// path below, in its order and words, and its rows' memory with the
// decoder's.
FastOpen openFast(PngReadState* s, ImageReader* r, uint64_t maxPixels) {
  PngFastHeader h;
  PngFast* fast = pngFastOpen(s->fd, s->fileSize, &h);
  if (!fast) return FastOpen::Declined;
  if (h.rowBytes > MAX_ROW_BYTES) {
    r->error = "has rows longer than this tool reads (" + std::to_string(MAX_ROW_BYTES >> 20) +
               " MiB a row)";
    pngFastClose(fast);
    return FastOpen::Failed;
  }
  const uint64_t pixels = uint64_t{h.width} * h.height;
  if (pixels > maxPixels) {
    r->error = pixelLimitWords(h.width, h.height, maxPixels);
    pngFastClose(fast);
    return FastOpen::Failed;
  }
  // Room for libpng's rows too, should it take over.
  const uint64_t need = 3 * (h.rowBytes + 16) + pngFastMemory(fast);
  std::string refused;
  if (!reserveMemory(need, "the PNG's rows", &refused)) {
    pngFastClose(fast);
    return FastOpen::Declined;
  }
  r->reserved = need;
  r->width = static_cast<int32_t>(h.width);
  r->height = static_cast<int32_t>(h.height);
  PixelFormat& f = r->format;
  f.bitsPerSample = h.depth;
  switch (h.colorType) {
    case PNG_COLOR_TYPE_GRAY: f.model = ColorModel::Grey; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: f.model = ColorModel::GreyAlpha; break;
    case PNG_COLOR_TYPE_RGB: f.model = ColorModel::Rgb; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: f.model = ColorModel::Rgba; break;
    default:
      f.model = ColorModel::Indexed;
      f.palette = h.palette;
      break;
  }
  if (rowBytes(f, r->width) != h.rowBytes || !pngFastStart(fast)) {
    // The reservation stays, for the libpng path to use.
    pngFastClose(fast);
    f = PixelFormat{};
    r->width = r->height = 0;
    return FastOpen::Declined;
  }
  s->fast = fast;
  return FastOpen::Open;
}

}  // namespace

bool openPngReader(const std::string& path, ImageReader* r, uint64_t maxPixels) {
  auto* s = new PngReadState;
  r->state = s;
  r->readRow = pngReadRow;
  r->close = pngCloseReader;
  const int fd = openRegularFile(path, &r->error, &s->fileSize);
  if (fd < 0) return false;
  s->fd = fd;
  // EPSFILTER_PNG_READER=libpng reads every file with libpng alone (to
  // compare the two, or should the decoder be in doubt); =own with the
  // decoder alone, failing where it would leave the file to libpng (to
  // show which files it takes).
  const char* choice = std::getenv("EPSFILTER_PNG_READER");
  const bool libpngOnly = choice && std::strcmp(choice, "libpng") == 0;
  s->ownOnly = choice && std::strcmp(choice, "own") == 0;
  switch (libpngOnly ? FastOpen::Declined : openFast(s, r, maxPixels)) {
    case FastOpen::Open: return true;
    case FastOpen::Failed: return false;
    case FastOpen::Declined:
      if (!s->ownOnly) break;
      r->error = OWN_ONLY_WORDS;
      return false;
  }
  png_uint_32 w = 0, h = 0;
  int depth = 0, colorType = 0, passes = 1;
  if (!pngOpenLibpng(s, r, &w, &h, &depth, &colorType, &passes)) return false;
  if (w == 0 || h == 0 || w > INT32_MAX || h > INT32_MAX) {
    r->error = "PNG image size out of range";
    return false;
  }
  // Every limit before libpng makes a row buffer or this reader a whole
  // image: pixels, row length, the file's own size, the memory budget.
  if (s->plannedRowBytes > MAX_ROW_BYTES) {
    r->error = "has rows longer than this tool reads (" + std::to_string(MAX_ROW_BYTES >> 20) +
               " MiB a row)";
    return false;
  }
  const uint64_t pixels = static_cast<uint64_t>(w) * h;
  if (pixels > maxPixels) {
    r->error = pixelLimitWords(w, h, maxPixels);
    return false;
  }
  const bool whole = passes > 1;
  const uint64_t wholeBytes = whole ? s->plannedRowBytes * h : 0;
  // Deflate makes at most about 1032 bytes of 1: a file too short for the
  // data its header declares cannot be decoded, so nothing is made for it.
  if (whole && static_cast<uint64_t>(s->fileSize) * 1032u + 4096u < wholeBytes) {
    r->error = "is " + std::to_string(s->fileSize) + " bytes, too few to hold the " +
               std::to_string(w) + " x " + std::to_string(h) + " interlaced image it declares";
    return false;
  }
  // libpng's two row buffers and the caller's row, and an interlaced image.
  const uint64_t need = 3 * (s->plannedRowBytes + 16) + wholeBytes;
  // (Less what the decoder of pngfast.h reserved before it declined.)
  if (need > r->reserved) {
    if (!reserveMemory(need - r->reserved,
                       whole ? "the interlaced PNG, decoded whole," : "the PNG's rows", &r->error))
      return false;
    r->reserved = need;
  }
  if (!pngStartRows(s, &depth, &colorType)) {
    r->error = pngText(s->io, "damaged PNG header");
    return false;
  }
  r->width = static_cast<int32_t>(w);
  r->height = static_cast<int32_t>(h);
  PixelFormat& f = r->format;
  f.bitsPerSample = depth;
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY: f.model = ColorModel::Grey; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: f.model = ColorModel::GreyAlpha; break;
    case PNG_COLOR_TYPE_RGB: f.model = ColorModel::Rgb; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: f.model = ColorModel::Rgba; break;
    case PNG_COLOR_TYPE_PALETTE:
      f.model = ColorModel::Indexed;
      if (!pngReadPalette(s, &f)) {
        r->error = pngText(s->io, "PNG palette missing");
        return false;
      }
      break;
    default:
      r->error = "unknown PNG colour type";
      return false;
  }
  if (s->rowBytes != rowBytes(f, r->width)) {
    r->error = "internal: PNG row size mismatch";
    return false;
  }
  if (whole) {
    const uint64_t bytes = static_cast<uint64_t>(s->rowBytes) * h;
    if (bytes > wholeBytes) {
      r->error = "internal: PNG row size mismatch";
      return false;
    }
    s->interlaced = true;
    try {
      s->whole.resize(static_cast<size_t>(bytes));
    } catch (const std::bad_alloc&) {
      r->error = "out of memory for the interlaced image";
      return false;
    }
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = s->whole.data() + static_cast<size_t>(y) * s->rowBytes;
    if (!pngReadWhole(s, rows.data())) {
      r->error = pngText(s->io, "damaged PNG data");
      return false;
    }
  }
  return true;
}

// ---- Writer -----------------------------------------------------------------

namespace {

// Pieces of the zlib stream of at least this many bytes (a stripe's) go
// out as IDAT chunks of their own, straight from the striped deflate's
// buffer; shorter ones are gathered into chunks of up to IDAT_BYTES.
constexpr size_t IDAT_BYTES = 256 * 1024;
constexpr size_t IDAT_OWN = 64 * 1024;
// A chunk's data is below 2^31 bytes.
constexpr size_t IDAT_MOST = size_t{1} << 30;
// libdeflate's level for the stripes that are neither noisy, smooth nor
// noise (write/libdeflatecoder.cpp).  When a photograph-like picture
// (clouds with sensor-like noise) at 4096 x 4096 had its stripes
// compressed so, its file was 2.4% larger than libpng's default writes at
// this level, against 3.7% at level 2 and 2.1% at level 4, which took 1.15
// and 0.87 times the processor time of level 3.
constexpr int32_t LIBDEFLATE_LEVEL = 3;
// Rows are handed to the striped deflate in stripes of about this many
// bytes, whole rows, and filtered by its workers.
constexpr size_t STRIPE_BYTES = 256 * 1024;
// All workers' stripes together take no more than this, but for one
// worker's (very long rows).
constexpr size_t STRIPES_MOST = size_t{256} << 20;

// The noise test of a stripe's rows: this many rows of it, of this many
// bytes at least in all, whose filtered bytes leave this share of their
// bits to Huffman coding.
constexpr size_t NOISE_ROWS = 8;
constexpr uint64_t NOISE_BYTES = 8192;
constexpr double NOISE_SHARE = 0.99;

// The striped deflate's transform: a stripe's rows, after the row above
// them (zeros above the first row of the image, which filters it as PNG
// has it), become each row's filter byte and filtered bytes.
class RowFilter final : public epswrite::StripeTransform {
 public:
  RowFilter(size_t rowBytes, size_t pixelBytes, bool adaptive)
      : rowBytes_(rowBytes), pixelBytes_(pixelBytes), adaptive_(adaptive) {}

  // Room for each worker's candidate rows.
  bool start(int32_t workers) {
    return workers > 0 && scratch_.allocate(static_cast<size_t>(workers) * 4 * rowBytes_);
  }
  size_t bound(size_t n) const override {
    return n < rowBytes_ ? 0 : (n / rowBytes_ - 1) * (rowBytes_ + 1);
  }
  bool apply(int32_t worker, const uint8_t* in, size_t n, uint8_t* out,
             size_t* written) override {
    if (worker < 0 || static_cast<size_t>(worker) * 4 * rowBytes_ >= scratch_.size() ||
        n < rowBytes_ || n % rowBytes_ != 0)
      return false;
    uint8_t* scratch = scratch_.data() + static_cast<size_t>(worker) * 4 * rowBytes_;
    const size_t rows = n / rowBytes_ - 1;
    const size_t stride = rowBytes_ + 1;
    const auto filter = [&](size_t y, bool adaptive) {
      const uint8_t* row = in + (y + 1) * rowBytes_;
      pngFilterRow(row, row - rowBytes_, rowBytes_, pixelBytes_, adaptive, scratch,
                   out + y * stride);
    };
    // Rows spread over the stripe, filtered first: where even their best
    // filters leave noise, the stripe is stored, and the rows go out
    // unfiltered, which costs nothing to choose nor to read back.  Too few
    // bytes to tell look less random than they are, and are filtered.
    size_t sampled[NOISE_ROWS];
    const size_t samples = rows < NOISE_ROWS ? rows : NOISE_ROWS;
    uint32_t counts[256] = {};
    uint64_t counted = 0;
    for (size_t k = 0; adaptive_ && k < samples; ++k) {
      sampled[k] = k * rows / samples;
      filter(sampled[k], true);
      uint32_t part[256];
      epswrite::countBytes(out + sampled[k] * stride + 1, rowBytes_, part);
      for (int b = 0; b < 256; ++b) counts[b] += part[b];
      counted += rowBytes_;
    }
    const bool noise = adaptive_ && counted >= NOISE_BYTES &&
                       epswrite::huffmanShare(counts, counted) >= NOISE_SHARE;
    size_t next = 0;
    for (size_t y = 0; y < rows; ++y) {
      if (!noise && adaptive_ && next < samples && sampled[next] == y) {
        ++next;  // filtered already
        continue;
      }
      filter(y, adaptive_ && !noise);
    }
    *written = rows * stride;
    return true;
  }

 private:
  size_t rowBytes_, pixelBytes_;
  bool adaptive_;
  epswrite::PageBuffer scratch_;
};

struct PngWriteState {
  PngIo io;
  std::vector<char> ioBuffer;
  int fd = -1;                    // the file under io.file, written directly after the header
  std::unique_ptr<RowFilter> filter;                 // outlives `deflate`
  std::unique_ptr<epswrite::LibdeflateCoder> coder;  // outlives `deflate`
  std::unique_ptr<epswrite::StripeDeflate> deflate;
  size_t rowBytes = 0;
  std::unique_ptr<uint8_t[]> chunk;  // the data of the IDAT chunk being gathered
  size_t idatBytes = IDAT_BYTES;  // the data a chunk holds before it is written
  size_t chunkLength = 0;         // data bytes in `chunk`
  bool writeFailed = false;
};

void putBigEndian(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Writes the pieces whole, however the system splits them.
bool writeAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// An IDAT chunk of data[0 .. n): length, "IDAT", the data, the CRC of the
// type and data, from the data's own CRC where it is given.
bool writeIdat(PngWriteState* s, const uint8_t* data, size_t n,
               const uint32_t* dataCrc = nullptr) {
  uint8_t head[8], crc[4];
  putBigEndian(head, static_cast<uint32_t>(n));
  std::memcpy(head + 4, "IDAT", 4);
  const uint32_t type = libdeflate_crc32(0, head + 4, 4);
  putBigEndian(crc, dataCrc ? static_cast<uint32_t>(
                                  crc32_combine(type, *dataCrc, static_cast<z_off_t>(n)))
                            : libdeflate_crc32(type, data, n));
  iovec iov[3] = {{head, 8}, {const_cast<uint8_t*>(data), n}, {crc, 4}};
  if (!writeAll(s->fd, iov, 3)) s->writeFailed = true;
  return !s->writeFailed;
}

// Writes the chunk gathered in s->chunk.
bool flushIdat(PngWriteState* s) {
  if (s->chunkLength == 0) return !s->writeFailed;
  const size_t n = s->chunkLength;
  s->chunkLength = 0;
  return writeIdat(s, s->chunk.get(), n);
}

bool idatSink(void* arg, const uint8_t* data, size_t n);

// The striped deflate's sink for its stripes, whose CRCs its workers made.
bool stripeSink(void* arg, const uint8_t* data, size_t n, uint32_t crc) {
  auto* s = static_cast<PngWriteState*>(arg);
  if (s->writeFailed) return false;
  if (n < IDAT_OWN || n > IDAT_MOST) return idatSink(arg, data, n);
  return flushIdat(s) && writeIdat(s, data, n, &crc);
}

// The striped deflate's sink: the zlib stream, in order, into IDAT chunks.
bool idatSink(void* arg, const uint8_t* data, size_t n) {
  auto* s = static_cast<PngWriteState*>(arg);
  if (s->writeFailed) return false;
  if (n >= IDAT_OWN) {
    if (!flushIdat(s)) return false;
    for (; n > 0;) {
      const size_t take = n < IDAT_MOST ? n : IDAT_MOST;
      if (!writeIdat(s, data, take)) return false;
      data += take;
      n -= take;
    }
    return true;
  }
  while (n > 0) {
    const size_t room = s->idatBytes - s->chunkLength;
    const size_t take = n < room ? n : room;
    std::memcpy(s->chunk.get() + s->chunkLength, data, take);
    s->chunkLength += take;
    data += take;
    n -= take;
    if (s->chunkLength == s->idatBytes && !flushIdat(s)) return false;
  }
  return !s->writeFailed;
}

bool pngWriteHeader(PngWriteState* s, const ImageWriter* w) {
  png_structp png = s->io.png;
  png_infop info = s->io.info;
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, s->io.file);
  const PixelFormat& f = w->format;
  int type = PNG_COLOR_TYPE_GRAY;
  switch (f.model) {
    case ColorModel::Grey: type = PNG_COLOR_TYPE_GRAY; break;
    case ColorModel::GreyAlpha: type = PNG_COLOR_TYPE_GRAY_ALPHA; break;
    case ColorModel::Indexed: type = PNG_COLOR_TYPE_PALETTE; break;
    case ColorModel::Rgb: type = PNG_COLOR_TYPE_RGB; break;
    case ColorModel::Rgba: type = PNG_COLOR_TYPE_RGB_ALPHA; break;
    case ColorModel::Cmyk: return false;
  }
  png_set_IHDR(png, info, static_cast<png_uint_32>(w->width),
               static_cast<png_uint_32>(w->height), f.bitsPerSample, type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (f.model == ColorModel::Indexed) {
    png_color colors[256];
    png_byte alpha[256];
    const int n = static_cast<int>(f.palette.size());
    int lastTransparent = -1;
    for (int i = 0; i < n; ++i) {
      const PaletteEntry& e = f.palette[static_cast<size_t>(i)];
      colors[i] = {e.red, e.green, e.blue};
      alpha[i] = e.alpha;
      if (e.alpha != 255) lastTransparent = i;
    }
    png_set_PLTE(png, info, colors, n);
    if (lastTransparent >= 0) png_set_tRNS(png, info, alpha, lastTransparent + 1, nullptr);
  }
  png_write_info(png, info);
  return true;
}


// libpng says only "Write Error"; the system's words, where the failed
// call left them in errno (cleared before it), say why.
std::string writeFailure(const PngIo& io) {
  const int why = errno;
  if (!io.message[0]) return "cannot write: " + std::string(std::strerror(why ? why : EIO));
  return "cannot write: " + std::string(io.message) +
         (why ? std::string(" (") + std::strerror(why) + ")" : std::string());
}

// A failure of the deflate itself, or of the file under it.
std::string streamFailure(const PngWriteState* s) {
  if (!s->writeFailed && s->deflate->outOfMemory()) return "out of memory to compress the PNG";
  return writeFailure(s->io);
}

bool pngWriteRow(ImageWriter* w, const uint8_t* row) {
  auto* s = static_cast<PngWriteState*>(w->state);
  errno = 0;
  uint8_t* room = s->deflate->reserve(s->rowBytes);
  if (!room) {
    w->error = streamFailure(s);
    return false;
  }
  copyRow(room, row, s->rowBytes);
  return true;
}

bool pngFinish(ImageWriter* w) {
  auto* s = static_cast<PngWriteState*>(w->state);
  errno = 0;
  static const uint8_t IEND[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  const bool compressed = s->deflate->finish() && flushIdat(s);
  iovec end = {const_cast<uint8_t*>(IEND), sizeof IEND};
  const bool ended = compressed && writeAll(s->fd, &end, 1);
  FILE* f = s->io.file;
  s->io.file = nullptr;
  const bool bad = std::ferror(f) != 0;
  const bool closed = std::fclose(f) == 0;
  if (!compressed) {
    w->error = streamFailure(s);
    return false;
  }
  if (!closed || bad || !ended) {
    w->error = writeFailure(s->io);
    return false;
  }
  return true;
}

void pngCloseWriter(ImageWriter* w) {
  auto* s = static_cast<PngWriteState*>(w->state);
  if (!s) return;
  if (s->io.png) png_destroy_write_struct(&s->io.png, &s->io.info);
  if (s->io.file) std::fclose(s->io.file);
  delete s;
  w->state = nullptr;
}

}  // namespace

bool openPngWriter(int fd, ImageWriter* w) {
  const PixelFormat& f = w->format;
  if (f.model == ColorModel::Cmyk || !formatSupported(f) || w->width <= 0 || w->height <= 0) {
    close(fd);
    w->error = w->width <= 0 || w->height <= 0 ? "a PNG image needs at least one pixel"
                                               : "internal: PNG writer given an unsuitable format";
    return false;
  }
  auto* s = new PngWriteState;
  w->state = s;
  w->writeRow = pngWriteRow;
  w->finish = pngFinish;
  w->close = pngCloseWriter;
  s->io.file = fdopen(fd, "wb");
  if (!s->io.file) {
    w->error = std::string("cannot write: ") + std::strerror(errno);
    close(fd);
    return false;
  }
  s->ioBuffer.resize(1 << 16);
  std::setvbuf(s->io.file, s->ioBuffer.data(), _IOFBF, s->ioBuffer.size());
  s->io.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s->io, pngError, pngWarning);
  if (s->io.png) s->io.info = png_create_info_struct(s->io.png);
  if (!s->io.png || !s->io.info) {
    w->error = "out of memory";
    return false;
  }
  if (!pngWriteHeader(s, w)) {
    w->error = "cannot write the PNG header: " + pngText(s->io, "unknown error");
    return false;
  }
  // The rest goes to the file directly: what libpng wrote is flushed first.
  if (std::fflush(s->io.file) != 0) {
    w->error = writeFailure(s->io);
    return false;
  }
  s->fd = fileno(s->io.file);
  // The choice of libpng's default: every filter, tried row by row, except
  // for palette images and samples below 8 bits, which filter badly.  The
  // stripes go through libdeflate (write/libdeflatecoder.h), at
  // LIBDEFLATE_LEVEL but for noisy and incompressible stripes; zlib, for a
  // stripe libdeflate's output could not be joined from, keeps the level
  // and strategy meant for filtered data.
  const int32_t bits = f.bitsPerSample * samplesPerPixel(f.model);
  s->rowBytes = rowBytes(f, w->width);
  if (s->rowBytes == 0 || s->rowBytes > MAX_ROW_BYTES) {
    w->error = "PNG rows too long to write";
    return false;
  }
  const size_t pixelBytes = bits >= 8 ? static_cast<size_t>(bits / 8) : 1;
  const bool adaptive = f.model != ColorModel::Indexed && f.bitsPerSample >= 8;
  epswrite::StripeDeflateSetup setup;
  setup.level = 5;
  setup.strategy = adaptive ? Z_FILTERED : Z_DEFAULT_STRATEGY;
  // A stripe: the row above, then whole rows, about STRIPE_BYTES of them
  // and no more than the image has (a row is at most MAX_ROW_BYTES, so the
  // products below stay far from overflow).
  size_t stripeRows = STRIPE_BYTES / s->rowBytes > 0 ? STRIPE_BYTES / s->rowBytes : 1;
  if (stripeRows > static_cast<size_t>(w->height)) stripeRows = static_cast<size_t>(w->height);
  setup.overlap = s->rowBytes;
  setup.stripeBytes = (stripeRows + 1) * s->rowBytes;
  try {
    int32_t threads = static_cast<int32_t>(std::thread::hardware_concurrency());
    if (threads < 1) threads = 1;
    if (threads > 64) threads = 64;
    // No more threads than the image has stripes (a small image starts
    // none: its one stripe is deflated on the caller's thread), nor than
    // STRIPES_MOST holds of their buffers: two stripes of rows and their
    // output a worker, its filtered stripe and its candidate rows, about
    // six stripes.
    const uint64_t stripes = (static_cast<uint64_t>(w->height) + stripeRows - 1) / stripeRows;
    if (stripes < static_cast<uint64_t>(threads)) threads = static_cast<int32_t>(stripes);
    const size_t byMemory = STRIPES_MOST / (6 * setup.stripeBytes);
    if (byMemory < static_cast<size_t>(threads))
      threads = byMemory < 1 ? 1 : static_cast<int32_t>(byMemory);
    setup.threads = threads;
    s->filter = std::make_unique<RowFilter>(s->rowBytes, pixelBytes, adaptive);
    if (!s->filter->start(threads)) throw std::bad_alloc();
    setup.transform = s->filter.get();
    // A small image's IDAT chunk no larger than what deflate can make of
    // its data: the rest would only be memory a batch of small files holds
    // on every job for nothing.
    const uint64_t filteredBytes =
        static_cast<uint64_t>(s->rowBytes + 1) * static_cast<uint64_t>(w->height);
    if (filteredBytes < IDAT_BYTES) {
      s->idatBytes = compressBound(static_cast<uLong>(filteredBytes)) + 64;
      if (s->idatBytes > IDAT_BYTES) s->idatBytes = IDAT_BYTES;
    }
    s->chunk.reset(new uint8_t[s->idatBytes]);
    s->coder = std::make_unique<epswrite::LibdeflateCoder>(LIBDEFLATE_LEVEL);
    setup.coder = s->coder.get();
    setup.stripeSink = stripeSink;
    s->deflate = std::make_unique<epswrite::StripeDeflate>(setup, idatSink, s);
  } catch (const std::bad_alloc&) {
    w->error = "out of memory to compress the PNG";
    return false;
  }
  if (s->deflate->outOfMemory()) {
    w->error = "out of memory to compress the PNG";
    return false;
  }
  return true;
}

// The plug-in's export (codecs.h).
namespace {
bool openPngWriterNamed(int fd, const std::string&, ImageWriter* writer) {
  return openPngWriter(fd, writer);
}
const Codec CODEC = {openPngReader, openPngWriterNamed, nullptr};
}  // namespace

}  // namespace host

extern "C" __attribute__((visibility("default"))) const host::Codec* epsfilterPngCodec(
    const host::CodecServices* services) {
  host::takeServices(services);
  return &host::CODEC;
}
