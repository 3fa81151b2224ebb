// The byte stream of an output file that is written front to back (PNM,
// raw rows): bytes gather in 1 MiB page-aligned buffers (iobuffer.h), each
// written whole at file offsets that are whole buffers from where the
// stream began, so every write() copies page to page.
//
// A large output hands its full buffers to one writer thread, which does
// the write() calls while the caller fills the next buffer: decoding and
// the kernel's copy of the file overlap.  At most OUTPUT_STREAM_BUFFERS
// buffers exist, so memory stays flat however large the file; a caller
// that gets ahead waits for a buffer to come back.  A small output (below
// OUTPUT_STREAM_THREAD_BYTES, announced at open) is written on the
// caller's thread, as it gains nothing from a thread it would have to
// start.
//
// Every write is checked.  A failure on the writer thread (EPIPE, ENOSPC,
// EFBIG, a write that stops short) is kept and returned by the next
// outputAppend or by outputFinish, with errno set to it; nothing more is
// written after it.  The thread is joined by outputFinish and by
// outputClose, whichever comes first, so an output is never committed
// while its bytes are still being written.
#ifndef EPSFILTER_HOST_OUTSTREAM_H
#define EPSFILTER_HOST_OUTSTREAM_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "host/iobuffer.h"

namespace host {

constexpr size_t OUTPUT_STREAM_BUFFERS = 3;
constexpr uint64_t OUTPUT_STREAM_THREAD_BYTES = 4 * OUTPUT_BUFFER_BYTES;
// The buffer of an output written on the caller's thread: written whole
// each time it fills, so its size is a whole number of pages.
constexpr size_t OUTPUT_SINGLE_BUFFER_BYTES = size_t{256} << 10;
static_assert(OUTPUT_SINGLE_BUFFER_BYTES % 4096 == 0 &&
              OUTPUT_SINGLE_BUFFER_BYTES <= OUTPUT_BUFFER_BYTES);

struct OutputStream {
  int fd = -1;                 // owned: closed by outputFinish or outputClose
  bool threaded = false;       // the writer thread may be started
  size_t fill = 0;             // the buffer being filled (index into buffers)
  size_t used = 0;             // bytes in it
  std::array<char*, OUTPUT_STREAM_BUFFERS> buffers{};
  std::array<size_t, OUTPUT_STREAM_BUFFERS> lengths{};
  char* region = nullptr;      // the buffers (one, unless threaded)
  size_t regionBytes = 0;      // the size of that mapping
  bool heap = false;           // the single buffer, from the heap rather than mapped
  size_t bufferBytes = 0;      // the size of each buffer

  // Shared with the writer thread, under `lock`.
  std::mutex lock;
  std::condition_variable handed;    // a buffer was handed over, or stop
  std::condition_variable returned;  // a buffer was written (or dropped)
  uint64_t handedCount = 0;          // buffers handed over so far
  uint64_t writtenCount = 0;         // of those, written or dropped
  bool stop = false;                 // no more buffers will come
  bool abandon = false;              // drop what is not written yet
  std::atomic<int> failure{0};       // errno of the first failed write
  std::thread writer;
};

// Makes `out` write to `fd`, which it takes over (closed even on failure).
// `expectedBytes` is what the caller means to write (0 if unknown): it
// decides whether a writer thread is worth starting.  False with errno
// set if there is no memory for the first buffer.
bool outputOpen(OutputStream* out, int fd, uint64_t expectedBytes);

// Appends `count` bytes.  False, with errno set, if a write failed (this
// call's, or an earlier one on the writer thread).
bool outputAppend(OutputStream* out, const void* data, size_t count);

// Writes what is left, joins the writer thread and closes the file.  False,
// with errno set, if any write or the close failed.
bool outputFinish(OutputStream* out);

// Drops what is not written yet, joins the writer thread and closes the
// file.  Safe after outputFinish, and on a stream never opened.
void outputClose(OutputStream* out);

}  // namespace host

#endif
