// libFuzzer target: the host tool's PNG reader (libpng underneath) on
// arbitrary bytes, header and every row, each chunk's CRC made to match
// (fuzz/pngcrc.h).
#include <vector>

#include "fuzz/hostreader.h"
#include "fuzz/pngcrc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> png(data, data + size);
  fuzzpng::fixCrcs(png);
  return fuzzhost::readAll(png.data(), png.size(), host::openPngReader);
}
