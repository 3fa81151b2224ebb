#include "host/outstream.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "host/rowcopy.h"
#include "host/tempfile.h"

namespace host {

namespace {

constexpr size_t REGION_BYTES = OUTPUT_STREAM_BUFFERS * OUTPUT_BUFFER_BYTES;

// The buffers of a threaded output in one mapping, its pages made at once
// (MAP_POPULATE) rather than by a fault at each first touch.  An output
// written on the caller's thread has a single smaller buffer, refilled
// in place, and makes at once the pages that the bytes announced at open
// will fill (the kernel's first touch of a page, by fault or by populate,
// is most of what a small output costs); the rest, if more comes, fault
// in as written.  Both are page-aligned, as the buffers must be.
bool makeBuffers(OutputStream* out, uint64_t expectedBytes) {
  if (out->threaded) {
    void* p = mmap(nullptr, REGION_BYTES, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p != MAP_FAILED) {
      out->region = static_cast<char*>(p);
      out->regionBytes = REGION_BYTES;
      out->bufferBytes = OUTPUT_BUFFER_BYTES;
      for (size_t i = 0; i < OUTPUT_STREAM_BUFFERS; ++i)
        out->buffers[i] = out->region + i * OUTPUT_BUFFER_BYTES;
      return true;
    }
    out->threaded = false;
  }
  // From the heap, page-aligned: a batch opens an output for every file,
  // and unmapping a buffer in a process with threads (the batch's jobs)
  // interrupts every core they run on; the heap keeps it for the next file.
  void* p = std::aligned_alloc(4096, OUTPUT_SINGLE_BUFFER_BYTES);
  if (!p) {
    errno = ENOMEM;
    return false;
  }
  out->heap = true;
  out->region = static_cast<char*>(p);
  out->regionBytes = OUTPUT_SINGLE_BUFFER_BYTES;
  out->bufferBytes = OUTPUT_SINGLE_BUFFER_BYTES;
  out->buffers[0] = out->region;
#ifdef MADV_POPULATE_WRITE
  constexpr uint64_t PAGE = 4096;
  const uint64_t wanted =
      expectedBytes < OUTPUT_SINGLE_BUFFER_BYTES ? expectedBytes : OUTPUT_SINGLE_BUFFER_BYTES;
  const uint64_t pages = (wanted + PAGE - 1) / PAGE * PAGE;
  // Only a gain: a kernel without it answers EINVAL, and the pages fault in.
  if (pages > 0) (void)madvise(p, static_cast<size_t>(pages), MADV_POPULATE_WRITE);
#endif
  return true;
}

void dropBuffers(OutputStream* out) {
  if (out->heap)
    std::free(out->region);
  else if (out->region)
    munmap(out->region, out->regionBytes);
  out->heap = false;
  out->region = nullptr;
  out->regionBytes = 0;
  out->bufferBytes = 0;
  out->buffers = {};
}

// Keeps the first failure only: it is the one a caller reports.
void noteFailure(OutputStream* out, int why) {
  int none = 0;
  out->failure.compare_exchange_strong(none, why != 0 ? why : EIO);
}

void writerLoop(OutputStream* out) {
  std::unique_lock<std::mutex> held(out->lock);
  for (;;) {
    out->handed.wait(held, [out] { return out->stop || out->handedCount > out->writtenCount; });
    if (out->handedCount == out->writtenCount) return;  // stopped, and all done
    const size_t i = static_cast<size_t>(out->writtenCount % OUTPUT_STREAM_BUFFERS);
    const size_t length = out->lengths[i];
    // After a failure the rest is dropped, as a file that already lacks
    // bytes in its middle must not get more behind them.
    const bool drop = out->abandon || out->failure.load() != 0;
    held.unlock();
    if (!drop && !writeFully(out->fd, reinterpret_cast<const uint8_t*>(out->buffers[i]), length))
      noteFailure(out, errno);
    held.lock();
    ++out->writtenCount;
    out->returned.notify_one();
  }
}

// Starts the writer thread with every signal blocked in it: a signal that
// ends the process is handled on the threads that decode, never half-way
// through a write() here.  False if no thread can be had.
bool startWriter(OutputStream* out) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  bool started = true;
  try {
    out->writer = std::thread(writerLoop, out);
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

void stopWriter(OutputStream* out, bool abandon) {
  if (!out->writer.joinable()) return;
  {
    std::lock_guard<std::mutex> held(out->lock);
    out->stop = true;
    if (abandon) out->abandon = true;
  }
  out->handed.notify_one();
  out->writer.join();
}

bool writeHere(OutputStream* out) {
  const bool ok = out->used == 0 ||
                  writeFully(out->fd, reinterpret_cast<const uint8_t*>(out->buffers[out->fill]),
                             out->used);
  out->used = 0;
  if (!ok) noteFailure(out, errno);
  return ok;
}

// The full buffer goes to the writer thread; the caller goes on with the
// next one once the thread has given it back.
bool handOver(OutputStream* out) {
  if (!out->writer.joinable() && !(out->threaded && startWriter(out))) {
    out->threaded = false;
    return writeHere(out);
  }
  size_t next;
  {
    std::unique_lock<std::mutex> held(out->lock);
    out->lengths[out->fill] = out->used;
    ++out->handedCount;
    out->handed.notify_one();
    out->returned.wait(held, [out] {
      return out->handedCount - out->writtenCount < OUTPUT_STREAM_BUFFERS;
    });
    next = static_cast<size_t>(out->handedCount % OUTPUT_STREAM_BUFFERS);
  }
  out->fill = next;
  out->used = 0;
  if (const int why = out->failure.load()) {
    errno = why;
    return false;
  }
  return true;
}

}  // namespace

bool outputOpen(OutputStream* out, int fd, uint64_t expectedBytes) {
  out->fd = fd;
  out->threaded = expectedBytes >= OUTPUT_STREAM_THREAD_BYTES;
  if (makeBuffers(out, expectedBytes)) return true;
  close(fd);
  out->fd = -1;
  errno = ENOMEM;
  return false;
}

bool outputAppend(OutputStream* out, const void* data, size_t count) {
  if (const int why = out->failure.load()) {
    errno = why;
    return false;
  }
  const auto* from = static_cast<const char*>(data);
  while (count > 0) {
    const size_t room = out->bufferBytes - out->used;
    const size_t n = count < room ? count : room;
    copyRow(out->buffers[out->fill] + out->used, from, n);
    out->used += n;
    from += n;
    count -= n;
    if (out->used == out->bufferBytes && !handOver(out)) return false;
  }
  return true;
}

bool outputFinish(OutputStream* out) {
  if (out->fd < 0) {
    errno = EBADF;
    return false;
  }
  if (out->failure.load() == 0) {
    if (out->writer.joinable()) {
      if (out->used > 0) {
        std::lock_guard<std::mutex> held(out->lock);
        out->lengths[out->fill] = out->used;
        ++out->handedCount;
      }
      out->used = 0;
    } else {
      writeHere(out);
    }
  }
  stopWriter(out, false);
  int why = out->failure.load();
  if (close(out->fd) != 0 && why == 0) why = errno;
  out->fd = -1;
  dropBuffers(out);
  if (why != 0) {
    errno = why;
    return false;
  }
  return true;
}

void outputClose(OutputStream* out) {
  stopWriter(out, true);
  if (out->fd >= 0) close(out->fd);
  out->fd = -1;
  dropBuffers(out);
}

}  // namespace host
