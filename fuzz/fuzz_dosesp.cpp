// Fuzz target for the DOS EPS branch: a 30-byte DOS EPS header followed by
// whatever the input holds, read by fltInfo and, when described, loaded
// through the preview delegation, with the real sibling TIFF filter bound.
//
// The input's first four bytes are forced to the DOS EPS magic, so every
// input takes this branch; the header's TIFF offset and length stay the
// fuzzer's.  Each run must leave the kernel as it found it.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exports/entries.h"
#include "frame/lifecycle.h"
#include "describe.h"
#include "inputfile.h"
#include "kernel/kernel_testing.h"
#include "read/preview.h"

namespace {

// Rows past this many are refused, so that a huge declared image costs a
// bounded time.
constexpr int32_t MAX_ROWS = 2048;

int32_t HOSTAPI takeRow(FltValue, Bitmap*, uint8_t*, int32_t, int32_t index,
                        int32_t, FltValue) {
  return index + 1 < MAX_ROWS ? 1 : 0;
}

// The input with its first four bytes made the DOS EPS magic.
bool writeInput(const uint8_t* data, size_t size) {
  static const uint8_t magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
  std::vector<uint8_t> bytes(magic, magic + 4);
  if (size > 4) bytes.insert(bytes.end(), data + 4, data + size);
  return fuzzinput::put(bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // DllMain binds the sibling in the folder of the module it is given: any
  // address inside the built sibling names that folder.
  const std::string sibling = std::string(EPS_FILTER_DIR) + "/QPTIF70N.DLL";
  void* library = dlopen(sibling.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    std::fprintf(stderr, "fuzz_dosesp: cannot load %s\n", sibling.c_str());
    std::abort();
  }
  auto* anchor = reinterpret_cast<HINSTANCE>(dlsym(library, "fltInfo"));
  if (DllMain(anchor, DLL_PROCESS_ATTACH, nullptr) != TRUE ||
      !moduleState.previewInfo || !moduleState.previewLoad) {
    std::fprintf(stderr, "fuzz_dosesp: sibling not bound\n");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20) || !writeInput(data, size)) return 0;
  const int32_t blocksBefore = krnLiveBlocks();

  FileInfo info{};
  const int32_t described = fuzzinput::describe(fltInfo, &info);

  if (described == RC_SUCCESS) {
    if (info.format != EPS_FORMAT_PREVIEW) std::abort();
    Bitmap bitmap{};
    LoadCall load{};
    load.fileName = fuzzinput::path().c_str();
    load.bitmap = &bitmap;
    load.rowCallback = takeRow;
    loadPreview(&load);
    krnFreePalette(bitmap.palette);
    krnFreeBitmap(&bitmap);
  }
  if (krnLiveBlocks() != blocksBefore || krnOpenHandles() != 0) std::abort();
  return 0;
}
