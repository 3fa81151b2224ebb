// The body shared by the fuzz targets of the host tool's image readers: the
// input is written to a file, opened by one reader, and read row by row to
// the end or to the first failure, then closed.
//
// Like any host, the harness refuses images whose rows or pixel count pass a
// few megabytes, so that a run explores inputs instead of reading gigapixels;
// the readers' own limits are the ones under test below that.
#ifndef EPSFILTER_FUZZ_HOSTREADER_H
#define EPSFILTER_FUZZ_HOSTREADER_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/imageio.h"
#include "host/pixels.h"
#include "inputfile.h"

namespace fuzzhost {

constexpr uint64_t MAX_PIXELS = 4u << 20;
constexpr size_t MAX_ROW_BYTES = 16u << 20;

using Opener = bool (*)(const std::string& path, host::ImageReader* reader,
                        uint64_t maxPixels);

inline int readAll(const uint8_t* data, size_t size, Opener open) {
  if (!fuzzinput::put(data, size)) return 0;
  const std::string& path = fuzzinput::path();

  host::ImageReader reader;
  if (!open(path, &reader, MAX_PIXELS)) {
    // A refusal leaves what the opener made for close to release, as
    // openImageReader does; LeakSanitizer sees anything it misses.
    if (reader.error.empty()) std::abort();
    host::closeImageReader(&reader);
    return 0;
  }
  if (reader.width <= 0 || reader.height <= 0 || !reader.readRow ||
      !host::formatSupported(reader.format))
    std::abort();
  const size_t bytes = host::rowBytes(reader.format, reader.width);
  const uint64_t pixels = static_cast<uint64_t>(reader.width) *
                          static_cast<uint64_t>(reader.height);
  if (bytes != 0 && bytes <= MAX_ROW_BYTES && pixels <= MAX_PIXELS) {
    std::vector<uint8_t> row(bytes);
    for (int32_t y = 0; y < reader.height; ++y)
      if (!reader.readRow(&reader, row.data())) break;
  }
  host::closeImageReader(&reader);
  return 0;
}

}  // namespace fuzzhost

#endif
