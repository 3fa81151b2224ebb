#include "ps/reader.h"

#include <array>
#include <climits>
#include <cstring>

#include "frame/kernel.h"
#include "ps/bounds.h"
#include "ps/capture.h"
#include "ps/interp.h"
#include "read/preview.h"

namespace {

void describeInto(const PsImageEntry& e, FileInfo* info) {
  info->format = EPS_FORMAT_RASTER;
  info->width = e.width;
  info->height = e.height;
  info->bitsPerPixel = e.bitsPerPixel;
  const uint32_t rowBits =
      static_cast<uint32_t>(e.width) * static_cast<uint32_t>(e.bitsPerPixel) + 31u;
  info->imageSize = 4u * (rowBits / 32u) * static_cast<uint32_t>(e.height);
  size_t n = 0;
  for (; n + 1 < sizeof e.encoding && e.encoding[n]; ++n) info->compression[n] = e.encoding[n];
  info->compression[n] = 0;
}

uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Where the program is in `file`: the whole file, or a DOS EPS binary
// file's PostScript section, whose offset and length are the header's
// bytes 4 to 11.  The section is a window on the file: it is read from its
// offset, never further than its length, and never further than the file
// holds, whatever the header claims.  False when there is no program to
// run; else the file stands at the program's first byte, "%!".
bool findProgram(KrnHandle file, int64_t* length) {
  *length = -1;
  uint8_t head[DOS_EPS_HEADER_SIZE];
  krnSeek(file, 0, KRN_SEEK_SET);
  const int32_t got = krnRead(file, head, DOS_EPS_HEADER_SIZE);
  if (got < 2) return false;
  int32_t start = 0;
  if (got == DOS_EPS_HEADER_SIZE && isDosEpsHeader(head)) {
    const uint32_t offset = readLe32(head + 4);
    const uint32_t claimed = readLe32(head + 8);
    const int32_t size = krnSeek(file, 0, KRN_SEEK_END);
    if (size < 0 || offset < DOS_EPS_HEADER_SIZE || offset >= static_cast<uint32_t>(size) ||
        claimed < 2)
      return false;
    const uint32_t held = static_cast<uint32_t>(size) - offset;
    *length = claimed < held ? claimed : held;
    start = static_cast<int32_t>(offset);
    if (krnSeek(file, start, KRN_SEEK_SET) != start || krnRead(file, head, 2) != 2) return false;
  }
  if (head[0] != '%' || head[1] != '!') return false;
  return krnSeek(file, start, KRN_SEEK_SET) == start;
}

// Runs the program in `file` with the capture given.  The result that
// ended the evaluation.  A file that does not begin as PostScript does
// ("%!"), or a DOS EPS file whose PostScript section does not, is not run.
int32_t evaluate(KrnHandle file, PsCapture* capture) {
  PsBudget budget{psbounds::MEMORY, psbounds::STEPS};
  int64_t length = -1;
  if (!findProgram(file, &length)) return PSF_UNSUPPORTED;
  // The evaluator's state is large (its stacks are in the budget's memory,
  // the record itself holds a few hundred bytes): keep it off the stack of
  // a host thread anyway.
  auto* in = static_cast<PsInterp*>(krnAllocClear(sizeof(PsInterp), 1));
  if (!in) return PSF_NO_MEMORY;
  int32_t r = psInterpInit(in, &budget, file, length);
  if (r == PS_OK) {
    // A program that reads far into a large file (a load to its image's
    // end, a description through the bands of an image or a list of every
    // image) reads it ahead; the position stays exact (ps/input.h).
    in->program->input.mayReadAhead = true;
    in->capture = capture;
    r = psInterpRun(in);
    psCaptureEnd(in);
  }
  psInterpRelease(in);
  krnFree(in);
  return r;
}

}  // namespace

int32_t psDescribeFile(KrnHandle file, FileInfo* info, PsImageList* images) {
  PsCapture capture{};
  capture.mode = images ? PS_CAPTURE_ALL : PS_CAPTURE_FIRST;
  capture.list = images;
  capture.loadResult = RC_SUCCESS;
  if (images) std::memset(images, 0, sizeof *images);
  const int32_t r = evaluate(file, &capture);
  if (r == PSF_NO_MEMORY && !capture.haveFirst) return RC_NO_MEMORY;
  // Whatever ended the program, the images it painted before are on the
  // page: with the list, all of them; without, the first, which the
  // program went on from without its data to find its bands
  // (ps/capture.cpp), so that its end there says nothing of the image.
  if (!capture.haveFirst || !capture.first.deliverable) return RC_NOT_MINE;
  describeInto(capture.first, info);
  return RC_SUCCESS;
}

int32_t psDescribeImage(KrnHandle file, int32_t imageIndex, FileInfo* info,
                        PsImageList* images) {
  FileInfo first{};
  const int32_t r = psDescribeFile(file, &first, images);
  if (r == RC_NO_MEMORY) return r;
  if (imageIndex == 0) {
    if (r == RC_SUCCESS) *info = first;
    return r;
  }
  if (imageIndex < 0 || imageIndex >= images->count || !images->images[imageIndex].deliverable)
    return RC_NOT_MINE;
  describeInto(images->images[imageIndex], info);
  return RC_SUCCESS;
}

namespace {

constexpr int64_t ROW_ALIGN = 4096;

struct Load {
  LoadCall* call;
  FileInfo* info;
  int32_t height;
  int32_t imageRows;  // of the raster as the program gives it
  int32_t modeOnEntry;
  // The rows go to the host in a buffer of the hex loader's size, 4 x the
  // larger of the Bitmap's and the image's width + 16 bytes: a host may read
  // a whole padded row (its stride), more than the image's row holds.
  uint8_t* row;       // in rowBlock, on a page
  uint8_t* rowBlock;  // as allocated
  size_t rowSize;
  size_t rowLength;
  PsCapture* capture;  // lent the row, so the image is built in it
};

int32_t prepareBitmap(void* arg, const PsImageEntry& entry, const PsImageFormat& format) {
  auto* load = static_cast<Load*>(arg);
  Bitmap* bitmap = load->call->bitmap;
  describeInto(entry, load->info);
  load->imageRows = entry.imageHeight;
  load->height = format.height;
  if (!(bitmap->flags & BITMAP_HAS_STORAGE))
    krnAllocBitmap(bitmap, format.width, format.height, format.bitsPerPixel);
  if (format.paletteCount > 0) bitmap->colorCount = format.paletteCount;
  if (bitmap->colorCount > 0) {
    // As the hex loader does: a Bitmap that keeps a count of its own for
    // 24 or 32 bits gets that many black entries.
    std::array<uint8_t, 256 * 4> entries{};
    if (format.paletteCount > 0)
      std::memcpy(entries.data(), format.palette, static_cast<size_t>(format.paletteCount) * 4);
    const int32_t count = bitmap->colorCount < 256 ? bitmap->colorCount : 256;
    bitmap->palette = krnCreatePalette(entries.data(), count);
  }
  bitmap->rowOrder = 0;
  bitmap->modeFlag = load->modeOnEntry == 0 || load->modeOnEntry == 1 ? load->modeOnEntry : 0;

  int64_t width = bitmap->width > format.width ? bitmap->width : format.width;
  if (width < 0) width = 0;
  const int64_t size = 4 * width + 16;
  load->rowLength = (static_cast<size_t>(format.width) * static_cast<size_t>(format.bitsPerPixel) + 7) / 8;
  if (size > INT32_MAX || static_cast<size_t>(size) < load->rowLength) return RC_NO_MEMORY;
  load->rowSize = static_cast<size_t>(size);
  // The row starts on a page: a host copies it into its own buffers, and a
  // copy whose destination lies 1 to 31 bytes past its source modulo the
  // page runs several times slower on current x86 processors.  Where the
  // heap happened to place it, a 4096² load to PNG lost a fifth of its
  // speed to that copy.
  if (size > INT32_MAX - ROW_ALIGN) return RC_NO_MEMORY;
  load->rowBlock =
      static_cast<uint8_t*>(krnAllocClear(static_cast<uint32_t>(size + ROW_ALIGN), 1));
  if (!load->rowBlock) return RC_NO_MEMORY;
  const auto at = reinterpret_cast<uintptr_t>(load->rowBlock);
  load->row = load->rowBlock + ((ROW_ALIGN - at % ROW_ALIGN) % ROW_ALIGN);
  load->capture->sink.buffer = load->row;
  load->capture->sink.bufferSize = load->rowLength;
  return RC_SUCCESS;
}

int32_t deliverRow(void* arg, const uint8_t* row, int32_t index) {
  auto* load = static_cast<Load*>(arg);
  LoadCall* call = load->call;
  int32_t flags = ROW_FLAG_ROW;
  if (index == 0) flags |= ROW_FLAG_FIRST;
  if (index == load->height - 1) flags |= ROW_FLAG_LAST;
  if (row != load->row) std::memcpy(load->row, row, load->rowLength);
  return call->rowCallback(call->userData, call->bitmap, load->row, flags, index, 1,
                           call->rowCallbackArg);
}

}  // namespace

int32_t psLoadFile(LoadCall* call, FileInfo* info, int32_t imageIndex, int32_t* rowsHeld,
                   int32_t* imageRows, const FileInfo* described) {
  if (rowsHeld) *rowsHeld = 0;
  if (imageRows) *imageRows = 0;
  const KrnHandle file = krnOpen(call->fileName, KRN_OPEN_READ, KRN_PERM_READ);
  if (file < 0) return RC_OPEN_ERROR;
  // The rows must go to the host as they come, into a Bitmap made before
  // the first: the height of an image painted in bands is that of all of
  // them.  The host's description found it (a description looks ahead for
  // the bands, reading no data of the target); where the host gives none,
  // or one that does not fit the image, the load's own look-ahead finds it
  // first, so the rows loaded are the image described.
  const bool useDescription = described && described->format == EPS_FORMAT_RASTER &&
                              described->width > 0 && described->height > 0;
  PsCapture capture{};
  Load load{};
  int32_t r = PSF_UNSUPPORTED;
  for (int32_t attempt = useDescription ? 0 : 1; attempt < 2; ++attempt) {
    PsCapture ahead{};
    if (attempt == 1) {
      ahead.mode = PS_CAPTURE_FIRST;
      ahead.target = imageIndex;
      ahead.loadResult = RC_SUCCESS;
      evaluate(file, &ahead);
    }
    capture = PsCapture{};
    load = Load{call, info, 0, 0, call->bitmap->modeFlag, nullptr, nullptr, 0, 0, &capture};
    capture.mode = PS_CAPTURE_LOAD;
    capture.target = imageIndex;
    capture.targetRows = ahead.haveFirst ? ahead.first.imageHeight : 0;
    if (attempt == 0) {
      capture.haveDescribed = true;
      capture.describedWidth = described->width;
      capture.describedHeight = described->height;
      capture.describedBits = described->bitsPerPixel;
    }
    capture.prepare = prepareBitmap;
    capture.sink = PsImageSink{deliverRow, &load, nullptr, 0};
    capture.arg = &load;
    capture.loadResult = RC_SUCCESS;
    r = evaluate(file, &capture);
    // Nothing was prepared or delivered when the description did not fit.
    if (!capture.needsLookAhead) break;
  }
  krnClose(file);
  krnFree(load.rowBlock);
  if (rowsHeld) *rowsHeld = capture.rowsFed;
  if (imageRows) *imageRows = load.imageRows;
  if (!capture.loaded) return r == PSF_NO_MEMORY ? RC_NO_MEMORY : RC_BAD_FORMAT;
  return capture.loadResult;
}
