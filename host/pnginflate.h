// The zlib stream of a PNG's IDAT chunks inflated by ISA-L, on several
// threads where the stream allows it.
//
// A stream deflated in stripes joined by sync flushes (the host's PNG
// writer makes such, as do pigz-like encoders) has an empty stored block,
// the bytes 00 00 FF FF, at the end of every stripe.  The bytes after each
// such mark are inflated on their own, all at once on the workers, as if a
// block and a stream began there.  A piece is taken only where it is sure
// to be what inflating the stream in order gives: the piece before ended
// exactly at the mark, between two blocks, and the piece itself reached
// back to nothing before its start (ISA-L refuses a distance past the data
// it made).  Any other piece, a mark that was not one (in a stored block,
// or in coded data), a stream with no marks, is inflated in order, on from
// the state and the 32 KiB of data before it.
//
// Threads: the workers (made at the first batch with a piece to inflate
// alone) and one that reads and checks the next batch meanwhile.  Memory:
// three batches of the stream (about a piece a worker, at most BATCH_MAX
// bytes): one handed out, one the workers inflate, one read; and a bounded
// output for each piece of the two batches inflated.
#ifndef EPSFILTER_HOST_PNGINFLATE_H
#define EPSFILTER_HOST_PNGINFLATE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "host/pngbuffer.h"

namespace host {

// Bytes that a resize leaves as they are: they are read into at once.
// Made as the buffers of pngbuffer.h.
template <typename T>
struct PngUninitialized : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = PngUninitialized<U>;
  };
  PngUninitialized() = default;
  template <typename U>
  PngUninitialized(const PngUninitialized<U>&) {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    T* p = reinterpret_cast<T*>(pngBuffer(n * sizeof(T)).release());
    if (!p) throw std::bad_alloc();
    return p;
  }
  void deallocate(T* p, size_t) { std::free(p); }
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PngBytes = std::vector<uint8_t, PngUninitialized<uint8_t>>;

// Appends the next piece of the stream, checked, to `to`; false (and `to`
// as it was) at the stream's end or at a damaged chunk.  Called on one
// thread at a time, not always the same.
typedef bool (*PngStreamInput)(void* arg, PngBytes* to);

struct PngInflateState;

class PngInflate {
 public:
  PngInflate();
  ~PngInflate();
  PngInflate(const PngInflate&) = delete;
  PngInflate& operator=(const PngInflate&) = delete;

  // The memory of `threads` workers' buffers, for an input that appends
  // at most `inputPiece` bytes at a time.
  static uint64_t memory(int32_t threads, size_t inputPiece);
  // `rawBytes`: the image's data inflated, rows and filter bytes.  False
  // if the memory or threads cannot be had.
  bool start(PngStreamInput input, void* arg, uint64_t rawBytes, int32_t threads, size_t inputPiece);
  // Fills out[0 .. n) with the stream's next bytes; the bytes made, fewer
  // than n where it stopped (damaged or short data, or a zlib header that
  // libpng would read otherwise).  With `last`, the stream must end there,
  // its Adler-32 right and nothing after it, or the count is n - 1.
  size_t read(uint8_t* out, size_t n, bool last);

 private:
  std::unique_ptr<PngInflateState> state_;
};

}  // namespace host

#endif
