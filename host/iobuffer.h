// The buffer of a stdio stream that writes an output, or reads an input:
// 1 MiB, page-aligned.  stdio writes it whole, or fills it, at file offsets
// that are whole buffers from the start (a seek goes to a buffer boundary
// and reads from there), so each write() or read() copies page to page (a destination 1 to 31 bytes
// past its source, modulo the page, copies many times slower on recent x86
// processors: bench/bench_copy.cpp) and in large pieces.  The buffer must
// outlive the stream's fclose.
#ifndef EPSFILTER_HOST_IOBUFFER_H
#define EPSFILTER_HOST_IOBUFFER_H

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace host {

constexpr size_t OUTPUT_BUFFER_BYTES = size_t{1} << 20;

struct PageFree {
  void operator()(char* p) const { std::free(p); }
};
using OutputBuffer = std::unique_ptr<char, PageFree>;

// Gives `file` such a buffer, held by `buffer`; false if there is no
// memory for it (the stream then keeps its own).
inline bool bufferOutput(std::FILE* file, OutputBuffer* buffer) {
  buffer->reset(static_cast<char*>(std::aligned_alloc(4096, OUTPUT_BUFFER_BYTES)));
  return *buffer && std::setvbuf(file, buffer->get(), _IOFBF, OUTPUT_BUFFER_BYTES) == 0;
}

}  // namespace host

#endif
