// Fuzz target for the sibling TIFF filter on its own: the input is a TIFF
// file, described by the sibling's fltInfo and, when described, loaded by
// its fltLoad, every compression, layout and the RGBA reader's kinds
// included.  (fuzz_dosesp reaches the sibling only behind a DOS EPS header
// and the window hooks.)
//
// A description must be one the host can take, the load must deliver rows
// of the described length, and each run must leave the kernel as it found
// it.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/records.h"
#include "describe.h"
#include "inputfile.h"
#include "kernel/kernel_testing.h"

namespace {

// Rows past this many are refused, so that a huge declared image costs a
// bounded time.
constexpr int32_t MAX_ROWS = 1024;

FltInfoFn siblingInfo = nullptr;
FltLoadFn siblingLoad = nullptr;

int32_t HOSTAPI takeRow(FltValue, Bitmap*, uint8_t* row, int32_t flags, int32_t index,
                        int32_t, FltValue rowBytes) {
  // Touch the row's first and last bytes: the whole row must be readable.
  volatile uint8_t first = row[0], last = row[rowBytes - 1];
  (void)first;
  (void)last;
  if ((flags & ROW_FLAG_ROW) != ROW_FLAG_ROW) std::abort();
  return index + 1 < MAX_ROWS ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string path = std::string(EPS_FILTER_DIR) + "/QPTIF70N.DLL";
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library) {
    siblingInfo = reinterpret_cast<FltInfoFn>(dlsym(library, "fltInfo"));
    siblingLoad = reinterpret_cast<FltLoadFn>(dlsym(library, "fltLoad"));
  }
  if (!siblingInfo || !siblingLoad) {
    std::fprintf(stderr, "fuzz_sibling: cannot load %s\n", path.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20) || !fuzzinput::put(data, size)) return 0;
  const int32_t blocksBefore = krnLiveBlocks();

  FileInfo info{};
  const int32_t described = fuzzinput::describe(siblingInfo, &info);

  if (described == RC_SUCCESS) {
    const int32_t bits = info.bitsPerPixel;
    if (info.width <= 0 || info.height <= 0 ||
        (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32))
      std::abort();
    Bitmap bitmap{};
    LoadCall load{};
    load.fileName = fuzzinput::path().c_str();
    load.bitmap = &bitmap;
    load.rowCallback = takeRow;
    load.rowCallbackArg = static_cast<FltValue>((int64_t{info.width} * bits + 7) / 8);
    siblingLoad(&load);
    krnFreePalette(bitmap.palette);
    krnFreeBitmap(&bitmap);
  }
  if (krnLiveBlocks() != blocksBefore || krnOpenHandles() != 0) std::abort();
  return 0;
}
