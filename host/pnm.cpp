// Binary PNM (PBM P4, PGM P5, PPM P6): reading and writing, row by row.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "host/budget.h"
#include "host/imageio.h"
#include "host/iobuffer.h"
#include "host/inputfile.h"
#include "host/outstream.h"

namespace host {

namespace {

struct PnmReadState {
  FILE* file = nullptr;
  char kind = 0;               // '4', '5', '6'
  uint32_t maxval = 1;
  size_t fileRowBytes = 0;     // bytes of one row in the file
  std::vector<uint8_t> fileRow;  // the file's row where it is not the caller's
  OutputBuffer ioBuffer;  // 1 MiB, page-aligned (iobuffer.h): reads page to page
};

// Skips white space and '#' comments; returns the next byte or EOF.
int nextToken(FILE* f) {
  for (;;) {
    int c = std::fgetc(f);
    if (c == '#') {
      while (c != '\n' && c != '\r' && c != EOF) c = std::fgetc(f);
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
      continue;
    return c;
  }
}

// A decimal header number in 1..limit.
bool readNumber(FILE* f, uint32_t limit, uint32_t* value) {
  int c = nextToken(f);
  if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > limit) return false;
    c = std::fgetc(f);
  }
  // Exactly one white-space byte ends the number (it may be the one that
  // separates the header from the raster).
  if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f')
    return false;
  if (v == 0) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool pnmReadRow(ImageReader* r, uint8_t* row) {
  auto* s = static_cast<PnmReadState*>(r->state);
  // Rows of full-range samples are the caller's as they stand.
  const bool asRead = s->kind == '4' || s->maxval == 255 || s->maxval == 65535;
  uint8_t* target = asRead ? row : s->fileRow.data();
  if (std::fread(target, 1, s->fileRowBytes, s->file) != s->fileRowBytes) {
    r->error = std::ferror(s->file) ? std::strerror(errno)
                                    : "the file ends before its last row";
    return false;
  }
  if (s->kind == '4') {  // PBM: 1 is black; our grey has 0 black
    for (size_t i = 0; i < s->fileRowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
    // The bits behind the last pixel stay 0, as every reader gives them.
    const uint32_t used = static_cast<uint32_t>(r->width) % 8u;
    if (used) row[s->fileRowBytes - 1] &= static_cast<uint8_t>(0xFFu << (8 - used));
    return true;
  }
  const uint32_t maxval = s->maxval;
  const size_t samples = s->fileRowBytes / (maxval > 255 ? 2 : 1);
  if (asRead) {
    // read in place above
  } else if (maxval < 256) {
    // Rescaled to 8 bits, rounded; samples above maxval count as maxval.
    for (size_t i = 0; i < samples; ++i) {
      uint32_t v = target[i];
      if (v > maxval) v = maxval;
      row[i] = static_cast<uint8_t>((v * 255u + maxval / 2) / maxval);
    }
  } else {
    for (size_t i = 0; i < samples; ++i) {
      uint32_t v = (static_cast<uint32_t>(target[2 * i]) << 8) | target[2 * i + 1];
      if (v > maxval) v = maxval;
      const uint32_t w = static_cast<uint32_t>(
          (static_cast<uint64_t>(v) * 65535u + maxval / 2) / maxval);
      row[2 * i] = static_cast<uint8_t>(w >> 8);
      row[2 * i + 1] = static_cast<uint8_t>(w);
    }
  }
  return true;
}

void pnmCloseReader(ImageReader* r) {
  auto* s = static_cast<PnmReadState*>(r->state);
  if (!s) return;
  if (s->file) std::fclose(s->file);
  delete s;
  r->state = nullptr;
}

}  // namespace

bool openPnmReader(const std::string& path, ImageReader* r, uint64_t maxPixels) {
  auto s = std::make_unique<PnmReadState>();
  const int fd = openRegularFile(path, &r->error);
  if (fd < 0) return false;
  s->file = fdopen(fd, "rb");
  if (!s->file) {
    r->error = std::strerror(errno);
    close(fd);
    return false;
  }
  r->state = s.get();
  r->close = pnmCloseReader;
  r->readRow = pnmReadRow;
  PnmReadState* st = s.release();
  (void)bufferOutput(st->file, &st->ioBuffer);  // else the stream keeps its own

  const int p = std::fgetc(st->file);
  const int k = std::fgetc(st->file);
  if (p != 'P' || (k != '4' && k != '5' && k != '6')) {
    r->error = "not a binary PNM file (P4, P5 or P6)";
    return false;
  }
  st->kind = static_cast<char>(k);
  uint32_t w = 0, h = 0, maxval = 1;
  if (!readNumber(st->file, INT32_MAX, &w) || !readNumber(st->file, INT32_MAX, &h) ||
      (k != '4' && !readNumber(st->file, 65535, &maxval))) {
    r->error = "damaged PNM header (width, height and maximum value must be "
               "positive numbers, the maximum at most 65535)";
    return false;
  }
  st->maxval = maxval;
  r->width = static_cast<int32_t>(w);
  r->height = static_cast<int32_t>(h);
  PixelFormat& f = r->format;
  f.palette.clear();
  f.model = k == '6' ? ColorModel::Rgb : ColorModel::Grey;
  f.bitsPerSample = k == '4' ? 1 : maxval > 255 ? 16 : 8;
  st->fileRowBytes = rowBytes(f, r->width);
  if (st->fileRowBytes == 0) {
    r->error = "image rows too long";
    return false;
  }
  // A header costs a few bytes and may declare rows of gigabytes: before a
  // row buffer is made, the file must hold at least one row behind it, so
  // that what is allocated is bounded by the file's own size.
  // The size by fstat, not by seeking to the end and back: a seek empties
  // the stream's buffer, and the first megabyte would be read twice.
  const long rasterStart = std::ftell(st->file);
  struct stat info {};
  if (rasterStart < 0 || fstat(fileno(st->file), &info) != 0) {
    r->error = std::strerror(errno);
    return false;
  }
  const off_t fileEnd = info.st_size;
  if (fileEnd < rasterStart ||
      static_cast<uint64_t>(fileEnd - rasterStart) < st->fileRowBytes) {
    r->error = "the file ends before its first row";
    return false;
  }
  if (static_cast<uint64_t>(w) * h > maxPixels) {
    r->error = pixelLimitWords(w, h, maxPixels);
    return false;
  }
  // This reader's row and the caller's.
  const uint64_t need = 2 * (uint64_t{st->fileRowBytes} + 16);
  if (!reserveMemory(need, "the PNM's rows", &r->error)) return false;
  r->reserved = need;
  if (k != '4' && maxval != 255 && maxval != 65535) st->fileRow.resize(st->fileRowBytes);
  return true;
}

// ---- Writer ---------------------------------------------------------------

namespace {

struct PnmWriteState {
  OutputStream out;
  char kind = 0;                 // 'b', 'g', 'p'
  std::vector<uint8_t> fileRow;  // PBM rows are inverted, 2/4-bit unpacked
};

bool pnmWriteRow(ImageWriter* w, const uint8_t* row) {
  auto* s = static_cast<PnmWriteState*>(w->state);
  const PixelFormat& f = w->format;
  const uint8_t* out = row;
  size_t n = rowBytes(f, w->width);
  if (s->kind == 'b') {
    for (size_t i = 0; i < n; ++i) s->fileRow[i] = static_cast<uint8_t>(~row[i]);
    // The padding bits of the last byte are written as 0.
    const uint32_t used = static_cast<uint32_t>(w->width) % 8u;
    if (used && n) s->fileRow[n - 1] &= static_cast<uint8_t>(0xFFu << (8 - used));
    out = s->fileRow.data();
  } else if (s->kind == 'g' && f.bitsPerSample < 8) {
    // One byte per sample, value as it stands (maxval 2^bits - 1).
    const int32_t b = f.bitsPerSample;
    const uint32_t perByte = 8u / static_cast<uint32_t>(b);
    const uint32_t mask = (1u << b) - 1u;
    for (size_t x = 0; x < static_cast<size_t>(w->width); ++x) {
      const uint32_t shift =
          8u - static_cast<uint32_t>(b) * (1u + static_cast<uint32_t>(x % perByte));
      s->fileRow[x] = static_cast<uint8_t>((row[x / perByte] >> shift) & mask);
    }
    out = s->fileRow.data();
    n = static_cast<size_t>(w->width);
  }
  if (!outputAppend(&s->out, out, n)) {
    w->error = std::strerror(errno);
    return false;
  }
  return true;
}

bool pnmFinish(ImageWriter* w) {
  auto* s = static_cast<PnmWriteState*>(w->state);
  if (!outputFinish(&s->out)) {
    w->error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void pnmCloseWriter(ImageWriter* w) {
  auto* s = static_cast<PnmWriteState*>(w->state);
  if (!s) return;
  outputClose(&s->out);
  delete s;
  w->state = nullptr;
}

}  // namespace

bool openPnmWriter(int fd, char kind, ImageWriter* w) {
  const PixelFormat& f = w->format;
  const bool ok =
      (kind == 'b' && f.model == ColorModel::Grey && f.bitsPerSample == 1) ||
      (kind == 'g' && f.model == ColorModel::Grey) ||
      (kind == 'p' && f.model == ColorModel::Rgb && f.bitsPerSample == 8);
  if (!ok || w->width < 0 || w->height < 0) {
    close(fd);
    w->error = "internal: PNM writer given an unsuitable pixel format";
    return false;
  }
  char header[64];
  int r;
  if (kind == 'b') {
    r = std::snprintf(header, sizeof header, "P4\n%d %d\n", w->width, w->height);
  } else {
    const uint32_t maxval = (1u << f.bitsPerSample) - 1u;
    r = std::snprintf(header, sizeof header, "P%c\n%d %d\n%u\n", kind == 'g' ? '5' : '6',
                      w->width, w->height, maxval);
  }
  if (r < 0 || static_cast<size_t>(r) >= sizeof header) {
    close(fd);
    w->error = "internal: PNM header too long";
    return false;
  }
  const size_t n = rowBytes(f, w->width);
  const uint64_t fileRowBytes =
      kind == 'g' && f.bitsPerSample < 8 ? static_cast<uint64_t>(w->width) : n;
  const uint64_t total =
      static_cast<uint64_t>(r) + fileRowBytes * static_cast<uint64_t>(w->height);
  auto s = std::make_unique<PnmWriteState>();
  s->kind = kind;
  if (!outputOpen(&s->out, fd, total)) {
    w->error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  s->fileRow.resize(static_cast<size_t>(w->width) > n ? static_cast<size_t>(w->width) : n);
  w->state = s.get();
  w->writeRow = pnmWriteRow;
  w->finish = pnmFinish;
  w->close = pnmCloseWriter;
  PnmWriteState* st = s.release();
  if (!outputAppend(&st->out, header, static_cast<size_t>(r))) {
    w->error = std::string("cannot write: ") + std::strerror(errno);
    return false;
  }
  // The file's size is known now: its blocks are reserved in one go rather
  // than a few at each write (the size stays as written, KEEP_SIZE).  Where
  // the output cannot (a pipe, a file system without it), the writes
  // allocate as they go.
  if (total <= static_cast<uint64_t>(INT64_MAX))
    (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total));
  return true;
}

}  // namespace host
