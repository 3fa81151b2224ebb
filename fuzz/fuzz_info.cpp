// libFuzzer target: fltInfo on arbitrary bytes.
//
// The input is put in an in-memory file (inputfile.h), so that each run
// costs no disk write.  After every call the kernel must hold nothing, and a
// described file must carry the fields the text paths write: "None" from the
// statement analysis, the data's encoding from the PostScript evaluator.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "exports/entries.h"
#include "frame/kernel.h"
#include "inputfile.h"
#include "kernel/kernel_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzzinput::put(data, size)) return 0;
  const KrnHandle h =
      krnOpen(fuzzinput::path().c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  if (h < 0) std::abort();

  FileInfo info;
  std::memset(&info, 0xA5, sizeof info);
  InfoCall call{};
  call.fileHandle = h;
  call.info = &info;
  const int32_t result = fltInfo(&call);
  krnClose(h);

  if (result != RC_SUCCESS && result != RC_NOT_MINE) std::abort();
  if (result == RC_SUCCESS &&
      (info.format != EPS_FORMAT_RASTER || info.width <= 0 ||
       info.height <= 0 || info.compression[0] == 0 ||
       !std::memchr(info.compression, 0, 48)))
    std::abort();
  if (krnLiveBlocks() != 0 || krnOpenHandles() != 0) std::abort();
  return 0;
}
