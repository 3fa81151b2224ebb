// The EPS writer: writes an 8-bit image as EPSF-3.0 text with a fixed prolog, the
// rows as upper-case hexadecimal, 120 digits a line, and a trailer.
//
// The host converts the pixels: beginConvert prepares an 8-bit copy, getRow
// hands out one row of it at a time, endConvert releases it.  Every write is
// checked; a short one makes the result RC_WRITE_ERROR, stops the rows, and
// the trailer is still attempted, so the file ends as cleanly as it can.
#include <cstdint>
#include <limits>

#include "frame/atexit.h"
#include "frame/kernel.h"
#include "frame/records.h"
#include "platform/win32.h"
#include "write/epswriter.h"
#include "write/hexdigits.h"

namespace {

constexpr uint32_t LINE_BUFFER_SIZE = 130;
constexpr int32_t DIGITS_PER_LINE = 120;

// Lines 9 to 19 of every file: the picture string and the drawing procedure.
constexpr const char* PROLOG[] = {
    "/picstr width string def\r\n",
    "/dopic {\r\n",
    "gsave\r\n",
    "width height 8\r\n",
    "[width 0 0 height neg 0 height]\r\n",
    "{currentfile picstr readhexstring pop}\r\n",
    "image\r\n",
    "grestore\r\n",
    "} def\r\n",
    "pixwidth pixheight scale\r\n",
    "dopic\r\n",
};

// Writes a zero-terminated text without its zero; true if all of it went.
bool writeText(KrnHandle file, const char* text) {
  const int length = lstrlenA(text);
  return krnWrite(file, text, static_cast<uint32_t>(length)) == length;
}

// The page size of one side: 1.25 times the pixels, truncated toward zero.
// A 64-bit intermediate keeps the product exact for every 32-bit size.
int64_t pageSize(int32_t pixels) {
  return static_cast<int64_t>(pixels) * 1250 / 1000;
}

// A page size as the bounding box states it.  For sizes up to 1,717,986 the
// value fits a signed 32-bit integer and goes out as "%d" gives it.  Beyond
// that the exact value exceeds INT32_MAX and is written unsigned ("%u"),
// still exact; a negative value below the signed range is stated as
// INT32_MIN.  Returns the length written.
int formatPageSize(char* at, int64_t v) {
  constexpr int64_t lo = std::numeric_limits<int32_t>::min();
  constexpr int64_t hi = std::numeric_limits<int32_t>::max();
  if (v > hi) return wsprintfA(at, "%u", static_cast<unsigned>(v));
  return wsprintfA(at, "%d", static_cast<int>(v < lo ? lo : v));
}

void formatBoundingBox(char* line, int64_t pw, int64_t ph) {
  char* at = line + wsprintfA(line, "%%%%BoundingBox: 0 0 ");
  at += formatPageSize(at, pw);
  *at++ = ' ';
  at += formatPageSize(at, ph);
  lstrcpyA(at, "\r\n");
}

// Lines 2 to 19.  Stops at the first short write and reports it.
bool writeHeader(KrnHandle file, char* line, const Bitmap* conv, int64_t pw,
                 int64_t ph) {
  const auto w = static_cast<unsigned>(conv->width);
  const auto h = static_cast<unsigned>(conv->height);
  wsprintfA(line, "%%%%TemplateBox:0 0 %u %u\r\n", w, h);
  if (!writeText(file, line)) return false;
  formatBoundingBox(line, pw, ph);
  if (!writeText(file, line)) return false;
  if (!writeText(file, "%%PageOrigin:0 0\r\n")) return false;
  wsprintfA(line, "/width %u def\r\n", w);
  if (!writeText(file, line)) return false;
  wsprintfA(line, "/height %u def\r\n", h);
  if (!writeText(file, line)) return false;
  // /pixwidth and /pixheight: the exact page size, which for every 32-bit
  // size fits in 32 unsigned bits.
  wsprintfA(line, "/pixwidth %u def\r\n", static_cast<unsigned>(pw));
  if (!writeText(file, line)) return false;
  wsprintfA(line, "/pixheight %u def\r\n", static_cast<unsigned>(ph));
  if (!writeText(file, line)) return false;
  for (const char* text : PROLOG)
    if (!writeText(file, text)) return false;
  return true;
}

// Puts the two digits of each of n bytes at out, high half first.
void encodeHex(const uint8_t* in, char* out, int32_t n) {
  if (n > 0) epswrite::encodeHexDigits(in, out, static_cast<size_t>(n));
}

// One full line of 60 bytes.  Where the row holds 64 bytes from here, four
// blocks of 16 are encoded: 128 digits fit the line buffer, and the carriage
// return and line feed then go over digits 120 and 121.
void encodeFullLine(const uint8_t* in, char* line, int32_t available) {
#if defined(__SSE2__)
  static_assert(LINE_BUFFER_SIZE >= 128, "four blocks of 32 digits");
  if (available >= 64) {
    for (int32_t b = 0; b < 4; ++b) epswrite::encodeHex16(in + 16 * b, line + 32 * b);
    return;
  }
#endif
  (void)available;
  encodeHex(in, line, DIGITS_PER_LINE / 2);
}

// One row as hex lines of at most 120 digits (60 bytes), each ended by CR
// LF; the last line of the row is written even when it holds no digit, so a
// row whose length is a multiple of 60 is followed by an empty line.
bool writeRow(KrnHandle file, char* line, const uint8_t* row, int32_t width) {
  constexpr int32_t BYTES_PER_LINE = DIGITS_PER_LINE / 2;
  int32_t done = 0;
  for (; done + BYTES_PER_LINE <= width; done += BYTES_PER_LINE) {
    encodeFullLine(row + done, line, width - done);
    line[DIGITS_PER_LINE] = '\r';
    line[DIGITS_PER_LINE + 1] = '\n';
    if (krnWrite(file, line, DIGITS_PER_LINE + 2) != DIGITS_PER_LINE + 2)
      return false;
  }
  const int32_t rest = width > done ? width - done : 0;
  encodeHex(row + done, line, rest);
  line[2 * rest] = '\r';
  line[2 * rest + 1] = '\n';
  const auto length = static_cast<uint32_t>(2 * rest + 2);
  return krnWrite(file, line, length) == static_cast<int32_t>(length);
}

}  // namespace

int32_t saveEps(SaveCall* call) {
  Bitmap* source = call->bitmap;
  const int64_t pixWidth = pageSize(source->width);
  const int64_t pixHeight = pageSize(source->height);

  if (call->bitsPerPixel != 8) return RC_BAD_BITS;
  call->saveFlags |= SAVE_FLAG_EPS;

  // Each guard below releases what it owns, in the reverse order of their
  // taking: the line buffer, then the file, then the host's copy, which
  // endConvert releases whatever beginConvert answered.
  Bitmap* conv = nullptr;
  uint8_t* rowBuffer = nullptr;
  FltValue convContext = 0;
  const AtExit endConvert([&] {
    call->endConvert(source, &conv, &call->saveFlags, &rowBuffer,
                     &convContext);
  });

  int32_t result = call->beginConvert(source, &conv, call->bitsPerPixel,
                                      &call->saveFlags, &rowBuffer, 1,
                                      call->saveOption1, call->saveOption2,
                                      &convContext);
  if (result < 1) return result;

  const KrnHandle file = krnOpen(call->fileName, KRN_OPEN_CREATE,
                                 KRN_PERM_WRITE);
  if (file < 0) return RC_CREATE_ERROR;
  AtExit closeFile([file] { krnClose(file); });
  bool written = writeText(file, "%!PS-Adobe-3.0 EPSF-3.0\r\n");

  auto* line = static_cast<char*>(krnAlloc(LINE_BUFFER_SIZE));
  if (!line) return RC_NO_MEMORY;
  const AtExit freeLine([line] { krnFree(line); });
  written = written && writeHeader(file, line, conv, pixWidth, pixHeight);

  if (written) {
    // Rows are counted by the caller's Bitmap; rowOrder 2 walks bottom up.
    const int32_t height = source->height;
    const bool bottomUp = source->rowOrder == 2;
    const int32_t width = conv->width;
    for (int32_t n = 0; n < height; ++n) {
      const int32_t y = bottomUp ? height - 1 - n : n;
      result = call->getRow(source, conv, rowBuffer, y, 1, call->saveFlags,
                            call->saveOption1, call->saveOption2,
                            convContext);
      if (result != 1) return result;  // the host's, unchanged
      if (!writeRow(file, line, rowBuffer, width)) {
        written = false;
        break;
      }
    }
  }

  const bool trailer = writeText(file, "%%Trailer\r\n");
  const bool showpage = writeText(file, "showpage\r\n");
  if (!written || !trailer || !showpage) result = RC_WRITE_ERROR;

  // The kernel buffers writes: a failure it could only see at the close is
  // reported, so this close is made here rather than by the guard.
  closeFile.dismiss();
  if (krnClose(file) < 0 && result >= 1) result = RC_WRITE_ERROR;
  return result;
}
