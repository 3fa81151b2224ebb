// The PNG decoder's big buffers (its stripes of rows, the inflated pieces),
// each made once a file and written before it is read.  A fresh page costs
// a fault and the kernel's zeroing of it, one 4 KiB page at a time, about as
// much as decoding the bytes it holds: these ask the kernel for huge pages
// where it gives them (madvise), which makes a fault of 2 MiB instead of
// 512 of them.  Elsewhere they are plain allocations.
#ifndef EPSFILTER_HOST_PNGBUFFER_H
#define EPSFILTER_HOST_PNGBUFFER_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace host {

constexpr size_t PNG_HUGE_PAGE = size_t{2} << 20;

// The bytes a buffer of n takes: a whole number of huge pages, from one on.
constexpr size_t pngBufferBytes(size_t n) {
  return n < PNG_HUGE_PAGE ? n : (n + PNG_HUGE_PAGE - 1) / PNG_HUGE_PAGE * PNG_HUGE_PAGE;
}

struct PngBufferFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
using PngBuffer = std::unique_ptr<uint8_t[], PngBufferFree>;

// Null if there is no memory (or n is too big to round up).
inline PngBuffer pngBuffer(size_t n) {
  if (n < PNG_HUGE_PAGE) return PngBuffer(static_cast<uint8_t*>(std::malloc(n > 0 ? n : 1)));
  if (n > SIZE_MAX - PNG_HUGE_PAGE) return nullptr;
  const size_t bytes = pngBufferBytes(n);
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(PNG_HUGE_PAGE, bytes));
#if defined(MADV_HUGEPAGE)
  if (p) madvise(p, bytes, MADV_HUGEPAGE);  // a hint: if refused, small pages
#endif
  return PngBuffer(p);
}

}  // namespace host

#endif
