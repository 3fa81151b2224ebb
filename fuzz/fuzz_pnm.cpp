// libFuzzer target: the host tool's binary PNM reader (P4, P5, P6) on
// arbitrary bytes, header and every row.
#include "fuzz/hostreader.h"

namespace {

// The PNM reader buffers nothing beyond one row, so it takes no pixel bound.
bool openPnm(const std::string& path, host::ImageReader* reader, uint64_t) {
  return host::openPnmReader(path, reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzhost::readAll(data, size, openPnm);
}
