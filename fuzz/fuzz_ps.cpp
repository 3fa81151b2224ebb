// libFuzzer target: the PostScript evaluator on arbitrary programs.
//
// Each input is described (the first image, reading none of its data),
// described again with every image listed (reading past all the data), and
// its first image loaded into a Bitmap.  Every bound must end a run cleanly:
// afterwards the kernel holds nothing, and a described image has a size the
// delivered rows agree with.  The dictionary fuzz/ps.dict gives the fuzzer
// the language's words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/kernel.h"
#include "inputfile.h"
#include "kernel/bitmapview.h"
#include "kernel/kernel_testing.h"
#include "ps/reader.h"

namespace {

struct Host {
  int32_t width = 0, height = 0, bits = 0;
  int32_t rows = 0;
};

int32_t HOSTAPI takeRow(FltValue userData, Bitmap* bitmap, uint8_t* row, int32_t flags,
                        int32_t y, int32_t one, FltValue) {
  auto* host = reinterpret_cast<Host*>(userData);
  if (one != 1 || y != host->rows || (flags & 3) != 3) std::abort();
  // The row holds the bytes its width and bits make: touch them all.
  const size_t bytes = (static_cast<size_t>(host->width) * host->bits + 7) / 8;
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) sum = static_cast<uint8_t>(sum + row[i]);
  if (uint8_t* to = krnBitmapRow(bitmap, y)) {
    const size_t stride = static_cast<size_t>(bitmapStorage(bitmap).stride);
    std::memcpy(to, row, bytes < stride ? bytes : stride);
  }
  ++host->rows;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzinput::put(data, size)) return 0;
  const KrnHandle h = krnOpen(fuzzinput::path().c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  if (h < 0) std::abort();
  FileInfo first{};
  const int32_t described = psDescribeFile(h, &first, nullptr);
  auto* list = new PsImageList;
  FileInfo all{};
  const int32_t listed = psDescribeFile(h, &all, list);
  krnClose(h);
  if (described != RC_SUCCESS && described != RC_NOT_MINE && described != RC_NO_MEMORY)
    std::abort();
  if (listed == RC_SUCCESS && (list->count < 1 || list->count > PS_IMAGE_LIST_MAX ||
                               list->painted < list->count))
    std::abort();
  if (described == RC_SUCCESS &&
      (first.format != EPS_FORMAT_RASTER || first.width <= 0 || first.height <= 0))
    std::abort();
  delete list;

  // Loads only what a small host would take.
  if (described == RC_SUCCESS &&
      static_cast<int64_t>(first.width) * first.height <= (1 << 20)) {
    Host host{first.width, first.height, first.bitsPerPixel, 0};
    Bitmap bitmap{};
    LoadCall call{};
    call.fileName = fuzzinput::path().c_str();
    call.bitmap = &bitmap;
    call.rowCallback = takeRow;
    call.userData = reinterpret_cast<FltValue>(&host);
    call.readBufferSize = 4096;
    FileInfo info{};
    int32_t held = -1;
    int32_t imageRows = -1;
    // With the description, as a host's load gives it, or without, when
    // the load finds the height itself: each for half the inputs.  The
    // rows held are the raster's, which a turn makes the delivered width.
    const int32_t loaded =
        psLoadFile(&call, &info, 0, &held, &imageRows, size & 1 ? &first : nullptr);
    if (loaded == RC_SUCCESS &&
        (host.rows != first.height || held < 0 || held > imageRows ||
         (imageRows != first.height && imageRows != first.width) ||
         info.width != first.width))
      std::abort();
    krnFreePalette(bitmap.palette);
    if (bitmap.flags & BITMAP_HAS_STORAGE) krnFreeBitmap(&bitmap);
  }
  if (krnLiveBlocks() != 0 || krnOpenHandles() != 0) std::abort();
  return 0;
}
