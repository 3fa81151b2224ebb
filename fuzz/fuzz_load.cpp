// libFuzzer target: fltLoad (the analysis and the hex decoding) on arbitrary
// bytes, written to a file and loaded through a small host.
//
// Like any image host that fuzzes, this one refuses images past a few
// megapixels in getFileInfo, so that the run explores inputs instead of
// decoding gigapixels; the cap belongs to the harness, not to the filter.
// After every load the Bitmap's storage and palette are given back, and the
// kernel must then hold nothing: a leaked block or handle stops the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "exports/entries.h"
#include "frame/kernel.h"
#include "inputfile.h"
#include "host/load.h"
#include "kernel/bitmapview.h"
#include "kernel/kernel_testing.h"

namespace {

constexpr int64_t MAX_PIXELS = 4 << 20;

int32_t HOSTAPI describe(const char* name, FileInfo* info) {
  const int32_t result = host::describeFile(fltInfo, name, info);
  if (result != RC_SUCCESS) return result;
  const int64_t w = info->width, h64 = info->height;
  if (w < 0 || h64 < 0 || w > MAX_PIXELS || h64 > MAX_PIXELS ||
      w * h64 > MAX_PIXELS)
    return 0;  // too large for this host
  return RC_SUCCESS;
}

// Stores the row as a host would: as many bytes as a stored row holds.
int32_t HOSTAPI storeRow(FltValue, Bitmap* bitmap, uint8_t* row, int32_t,
                         int32_t y, int32_t one, FltValue) {
  if (one != 1) std::abort();
  if (uint8_t* to = krnBitmapRow(bitmap, y))
    std::memcpy(to, row, static_cast<size_t>(bitmapStorage(bitmap).stride));
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzinput::put(data, size)) return 0;
  Bitmap bitmap{};
  LoadCall call{};
  call.fileName = fuzzinput::path().c_str();
  call.bitmap = &bitmap;
  call.rowCallback = storeRow;
  call.getFileInfo = describe;
  // Small read buffers, so that refills fall everywhere in the data.
  call.readBufferSize = static_cast<uint32_t>(1 + size % 61);
  fltLoad(&call);
  krnFreePalette(bitmap.palette);
  krnFreeBitmap(&bitmap);
  if (krnLiveBlocks() != 0 || krnOpenHandles() != 0) std::abort();
  return 0;
}
