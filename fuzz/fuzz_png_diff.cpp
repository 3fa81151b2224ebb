// libFuzzer target: the PNG reader with its own decoder against libpng
// alone (fuzz/pngdiff.h), on arbitrary bytes with each chunk's CRC made to
// match (fuzz/pngcrc.h) and as they come (a damaged disk); any difference
// in what the host would see stops the run.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/inputfile.h"
#include "fuzz/pngcrc.h"
#include "fuzz/pngdiff.h"

namespace {

void compare(const std::vector<uint8_t>& png) {
  if (!fuzzinput::put(png.data(), png.size())) return;
  // The harness's bounds of fuzz/hostreader.h.
  constexpr uint64_t MAX_PIXELS = 4u << 20;
  const pngdiff::Reading ours = pngdiff::readPng(fuzzinput::path(), false, MAX_PIXELS);
  const pngdiff::Reading libpng = pngdiff::readPng(fuzzinput::path(), true, MAX_PIXELS);
  const std::string what = pngdiff::difference(ours, libpng);
  if (!what.empty()) {
    std::fprintf(stderr, "the decoder and libpng differ: %s\n", what.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> png(data, data + size);
  // One in four inputs as it is; the rest with matching CRCs.
  if (size > 0 && data[size - 1] % 4 == 0) {
    compare(png);
    return 0;
  }
  fuzzpng::fixCrcs(png);
  compare(png);
  return 0;
}
