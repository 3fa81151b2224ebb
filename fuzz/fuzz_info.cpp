// libFuzzer target: fltInfo on arbitrary bytes.
//
// The input is put in an in-memory file (memfd) that the kernel opens by its
// /proc/self/fd name, so that each run costs no disk write.  After every
// call the kernel must hold nothing, and a described file must carry the
// fields the text path writes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/kernel.h"
#include "kernel/kernel_testing.h"
#include "read/analysis.h"

namespace {

struct MemoryFile {
  int fd = -1;
  std::string path;
};

const MemoryFile& memoryFile() {
  static const MemoryFile file = [] {
    MemoryFile f;
    f.fd = memfd_create("fuzz_info", 0);
    if (f.fd < 0) std::abort();
    f.path = "/proc/self/fd/" + std::to_string(f.fd);
    return f;
  }();
  return file;
}

bool putInput(const uint8_t* data, size_t size) {
  const MemoryFile& f = memoryFile();
  if (ftruncate(f.fd, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(f.fd, data + done, size - done,
                             static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!putInput(data, size)) return 0;
  const KrnHandle h =
      krnOpen(memoryFile().path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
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
       info.height <= 0 || std::memcmp(info.compression, "None", 5) != 0))
    std::abort();
  if (krnLiveBlocks() != 0 || krnOpenHandles() != 0) std::abort();
  return 0;
}
