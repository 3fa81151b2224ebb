// libFuzzer target: the host tool's TIFF reader (libtiff underneath) on
// arbitrary bytes, header and every row.
#include "fuzz/hostreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzhost::readAll(data, size, host::openTiffReader);
}
