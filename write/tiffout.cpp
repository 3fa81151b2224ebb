/*
 * Copies spooled preview rows through libtiff into part of an already open kernel file.
 * writeTiffSection keeps a Section on its stack and hands it to libtiff as the client handle, so
 * it must outlive the TIFF. Seeks change only the section's logical position; reads and writes
 * then use moveTo to bring the kernel file there. A failed write sets a flag that is read again
 * after the close, because closing reports no result.
 */
#include "write/tiffout.h"

#include <tiffio.h>

#include <climits>
#include <new>
#include <vector>

#include "frame/records.h"

namespace epswrite {

namespace {

// The section as libtiff's file: positions are the section's own, the
// kernel file is moved only where a read or write needs it.
struct Section {
  KrnHandle file = -1;
  int64_t base = 0;
  uint64_t position = 0;
  // The furthest end of any write; rewriting earlier bytes leaves it alone, and it becomes the
  // reported length.
  uint64_t size = 0;
  int64_t kernelAt = -1;  // where the kernel file stands, -1 if unknown
  bool failed = false;
};

Section* sectionOf(thandle_t h) { return static_cast<Section*>(h); }

// Maps a section position to the file: with base 30, position 8 is file byte 38. When the kernel
// file already stands there, no seek is made.
bool moveTo(Section* s, uint64_t at) {
  const int64_t target = s->base + static_cast<int64_t>(at);
  if (at > INT32_MAX || target > INT32_MAX) return false;
  if (s->kernelAt == target) return true;
  if (krnSeek(s->file, static_cast<int32_t>(target), KRN_SEEK_SET) != target) {
    s->kernelAt = -1;
    return false;
  }
  s->kernelAt = target;
  return true;
}

tmsize_t readProc(thandle_t h, void* buffer, tmsize_t size) {
  Section* s = sectionOf(h);
  if (size < 0 || size > INT32_MAX || !moveTo(s, s->position)) return -1;
  const int32_t got = krnRead(s->file, buffer, static_cast<uint32_t>(size));
  s->position += static_cast<uint64_t>(got);
  s->kernelAt += got;
  return got;
}

tmsize_t writeProc(thandle_t h, void* buffer, tmsize_t size) {
  Section* s = sectionOf(h);
  // Subtracting from the limit avoids overflow in a sum: at position 2147483000, at most 647 more
  // bytes are accepted. Once failed is set, every later write is refused.
  if (s->failed || size < 0 || static_cast<uint64_t>(size) > INT32_MAX - s->position ||
      !moveTo(s, s->position)) {
    s->failed = true;
    return -1;
  }
  const int32_t put = krnWrite(s->file, buffer, static_cast<uint32_t>(size));
  // A short write counts as a failure; the kernel position is then unknown, so it is forgotten.
  if (put != size) {
    s->failed = true;
    s->kernelAt = -1;
    return -1;
  }
  s->position += static_cast<uint64_t>(size);
  s->kernelAt += put;
  if (s->position > s->size) s->size = s->position;
  return size;
}

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
  Section* s = sectionOf(h);
  uint64_t from = 0;
  if (whence == SEEK_CUR) from = s->position;
  else if (whence == SEEK_END) from = s->size;
  else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
  // From position 100, an offset of -20 wraps round to 80; a result before the section's start
  // becomes huge and is refused below.
  const uint64_t to = from + offset;  // a negative offset comes wrapped
  if (to > INT32_MAX) return static_cast<toff_t>(-1);
  s->position = to;
  return to;
}

// The file belongs to the caller and stays open after TIFFClose.
int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return sectionOf(h)->size; }
// Zero tells libtiff that mapping is unavailable, so it uses readProc instead.
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

// A nonzero result marks the message as handled, which keeps libtiff from calling its global
// handlers.
int silentHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

int32_t writeTiffSection(KrnHandle file, int64_t base, const PreviewShape& shape,
                         RowSpool* spool, int64_t pageWidth, int64_t pageHeight,
                         uint32_t* length) {
  *length = 0;
  if (shape.width <= 0 || shape.height <= 0 || base < 0 || base > INT32_MAX)
    return RC_WRITE_ERROR;
  Section section;
  section.file = file;
  section.base = base;
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return RC_NO_MEMORY;
  TIFFOpenOptionsSetErrorHandlerExtR(options, silentHandler, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, silentHandler, nullptr);
  TIFF* tif = TIFFClientOpenExt("preview", "w", &section, readProc, writeProc, seekProc,
                                closeProc, sizeProc, mapProc, unmapProc, options);
  TIFFOpenOptionsFree(options);
  if (!tif) return section.failed ? RC_WRITE_ERROR : RC_NO_MEMORY;

  const bool colour = shape.samples == 3;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(shape.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(shape.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(shape.bitsPerSample));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(shape.samples));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION,
               shape.bitsPerSample == 1 ? COMPRESSION_PACKBITS : COMPRESSION_NONE);
  // The default strip size is worked out from the row size, so width, depth and samples must be
  // set first.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  // The resolution at which the preview covers the page box.
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  // A point is 1/72 inch: 600 pixels over 300 points give 144 per inch. An empty page side falls
  // back to 72.
  const auto dpi = [](int32_t pixels, int64_t points) {
    return static_cast<float>(points > 0 ? 72.0 * pixels / static_cast<double>(points) : 72.0);
  };
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, dpi(shape.width, pageWidth));
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, dpi(shape.height, pageHeight));

  int32_t result = RC_SUCCESS;
  std::vector<uint8_t> row;
  try {
    row.resize(shape.rowBytes + 1);
  } catch (const std::bad_alloc&) {
    // Only recorded, not returned, so that control still reaches TIFFClose.
    result = RC_NO_MEMORY;
  }
  if (result == RC_SUCCESS && !spoolRewind(spool)) result = RC_WRITE_ERROR;
  for (int32_t y = 0; result == RC_SUCCESS && y < shape.height; ++y) {
    if (!spoolNext(spool, row.data()) ||
        TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) != 1)
      result = RC_WRITE_ERROR;
  }
  // Flushing here gives a result to test, which TIFFClose does not.
  if (result == RC_SUCCESS && TIFFFlush(tif) != 1) result = RC_WRITE_ERROR;
  TIFFClose(tif);
  if (section.failed && result == RC_SUCCESS) result = RC_WRITE_ERROR;
  // Read only after the close, which may still write and extend the section.
  if (result == RC_SUCCESS) *length = static_cast<uint32_t>(section.size);
  return result;
}

}  // namespace epswrite
