// The PNG decoder's big buffers (its stripes of rows, the inflated pieces),
// each made once a file and written before it is read.  A fresh page costs
// a fault and the kernel's zeroing of it, one 4 KiB page at a time, about as
// much as decoding the bytes it holds: these ask the kernel for huge pages
// where it gives them (madvise), which makes a fault of 2 MiB instead of
// 512 of them, for each whole 2 MiB of a buffer: a huge page is zeroed
// whole at its first touch, so the rest past the last whole one stays in
// small pages, made as they are touched.  Elsewhere they are plain
// allocations.
#ifndef EPSFILTER_HOST_PNGBUFFER_H
#define EPSFILTER_HOST_PNGBUFFER_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace host {

constexpr size_t PNG_HUGE_PAGE = size_t{2} << 20;

struct PngBufferFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using PngBuffer = std::unique_ptr<uint8_t[], PngBufferFree>;

// Null if there is no memory.
inline PngBuffer pngBuffer(size_t n) {
  if (n < PNG_HUGE_PAGE) return PngBuffer(static_cast<uint8_t*>(std::malloc(n > 0 ? n : 1)));
  void* p = nullptr;
  if (posix_memalign(&p, PNG_HUGE_PAGE, n) != 0) return nullptr;
#if defined(MADV_HUGEPAGE)
  madvise(p, n / PNG_HUGE_PAGE * PNG_HUGE_PAGE, MADV_HUGEPAGE);  // a hint: if refused, small pages
#endif
  return PngBuffer(static_cast<uint8_t*>(p));
}

}  // namespace host

#endif
