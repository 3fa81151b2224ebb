// Kernel file handles: buffered reads and writes at 32-bit positions, and
// the per-thread hooks through which krnOpen, krnRead, krnWrite, krnSeek and
// krnClose are carried out.
//
// Each handle owns one page-aligned buffer that mirrors the file modulo the
// page: buf[i] stands for the byte at file offset base + i, base being a
// multiple of the page.  It holds either a read window (buf[lo..end), read
// position pos) or a run of pending writes (buf[lo..end)).  So every read()
// into it and every write() out of it copies page to page, the fast case of
// the processor's copies (internal.h), and one-byte reads, which the
// statement reader makes for every byte, are served from memory.  Large
// reads and writes go straight between the caller's buffer and the file,
// unless their distance is an unlucky one: then they pass through the
// buffer and are copied by copyBytes.
#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "internal.h"

namespace {

using kernel::PAGE;

constexpr int32_t MAX_HANDLES = 1024;
constexpr uint32_t BUFFER_SIZE = 256 * 1024;
constexpr int64_t MAX_POSITION = INT32_MAX;
static_assert(BUFFER_SIZE % PAGE == 0, "the buffer holds whole pages");

struct alignas(PAGE) KrnFile {
  uint8_t buf[BUFFER_SIZE];  // first: page-aligned like the struct
  int fd = -1;
  bool writing = false;      // buffer holds pending writes
  bool writeFailed = false;  // a flush failed: later writes and close report it
  int64_t base = 0;          // file offset of buf[0], a multiple of PAGE
  uint32_t lo = 0;           // first byte of the window or of the pending run
  uint32_t pos = 0;          // read position (lo <= pos <= end), while reading
  uint32_t end = 0;          // end of the window or of the pending run

  // The state of a handle just opened (the buffer's bytes do not matter).
  void reset() {
    fd = -1;
    writing = writeFailed = false;
    base = 0;
    lo = pos = end = 0;
  }
};
static_assert(offsetof(KrnFile, buf) == 0, "the buffer starts the page");

std::array<std::atomic<KrnFile*>, MAX_HANDLES> handles{};
std::atomic<int32_t> openCount{0};
std::mutex tableLock;  // serialises taking and giving back slots and spares

// Handles closed lately, kept for the next opens: a new one would cost its
// buffer's pages anew (a page fault every 4 KiB, and the process's memory
// map lock that the threads of a batch contend for).  At most SPARES are
// kept, so what the kernel holds stays bounded.
constexpr size_t SPARES = 16;
struct Spares {
  std::array<KrnFile*, SPARES> files{};
  size_t count = 0;
  ~Spares() {
    while (count > 0) delete files[--count];
  }
} spares;

KrnFile* takeFile() {
  {
    std::lock_guard<std::mutex> guard(tableLock);
    if (spares.count > 0) {
      KrnFile* f = spares.files[--spares.count];
      f->reset();
      return f;
    }
  }
  return new (std::nothrow) KrnFile;
}

// Called with tableLock held.
void giveBack(KrnFile* f) {
  if (spares.count < SPARES)
    spares.files[spares.count++] = f;
  else
    delete f;
}

KrnFile* lookup(KrnHandle h) {
  if (h < 0 || h >= MAX_HANDLES) return nullptr;
  return handles[h].load(std::memory_order_acquire);
}

int64_t position(const KrnFile* f) {
  return f->base + (f->writing ? f->end : f->pos);
}

// An empty buffer at file position p: its page at buf[0].
void emptyAt(KrnFile* f, int64_t p) {
  f->base = p & ~static_cast<int64_t>(PAGE - 1);
  f->lo = f->pos = f->end = static_cast<uint32_t>(p - f->base);
}

// Writes the pending run; the buffer is left empty behind it, still writing.
bool flush(KrnFile* f) {
  if (f->writeFailed) return false;
  if (!f->writing || f->end == f->lo) return true;
  const uint32_t n = f->end - f->lo;
  if (kernel::osWriteAt(f->fd, f->base + f->lo, f->buf + f->lo, n) != n)
    f->writeFailed = true;
  emptyAt(f, f->base + f->end);
  return !f->writeFailed;
}

// Leaves the buffer empty at the current position, writing what is pending.
bool settle(KrnFile* f) {
  const int64_t p = position(f);
  const bool ok = f->writing ? flush(f) : true;
  emptyAt(f, p);
  f->writing = false;
  return ok;
}

KrnHandle KRNAPI kernelOpen(const char* name, uint32_t flags,
                            uint32_t permission) {
  if (kernel::faultHere(KRN_FAULT_OPEN) || !name) return -1;
  int fd;
  if (flags == KRN_OPEN_READ && permission == KRN_PERM_READ)
    fd = kernel::osOpenRead(name);
  else if (flags == KRN_OPEN_CREATE && permission == KRN_PERM_WRITE)
    fd = kernel::osOpenCreate(name);
  else
    return -1;  // a combination this kernel does not know: no guessing
  if (fd < 0) return -1;
  // Positions are 32-bit: a file whose size does not fit is refused here
  // rather than read with positions that wrap.
  const int64_t size = kernel::osSize(fd);
  if (size < 0 || size > MAX_POSITION) {
    kernel::osClose(fd);
    return -1;
  }
  KrnFile* f = takeFile();
  if (!f) {
    kernel::osClose(fd);
    return -1;
  }
  f->fd = fd;
  std::lock_guard<std::mutex> guard(tableLock);
  for (int32_t h = 0; h < MAX_HANDLES; ++h) {
    if (!handles[h].load(std::memory_order_relaxed)) {
      handles[h].store(f, std::memory_order_release);
      openCount.fetch_add(1, std::memory_order_relaxed);
      return h;
    }
  }
  kernel::osClose(fd);
  giveBack(f);
  return -1;
}

// A read that the window does not serve at once: the window is refilled
// or bypassed, pending writes go first.
__attribute__((noinline)) int32_t readThrough(KrnFile* f, void* buffer,
                                              uint32_t count) {
  if (f->writing && !settle(f)) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  // Never read past the largest position a handle can have.
  const int64_t room = MAX_POSITION - position(f);
  if (room <= 0) return 0;
  if (count > room) count = static_cast<uint32_t>(room);
  uint32_t done = 0;
  while (done < count) {
    if (f->pos < f->end) {
      uint32_t n = f->end - f->pos;
      if (n > count - done) n = count - done;
      kernel::copyBytes(out + done, f->buf + f->pos, n);
      f->pos += n;
      done += n;
      continue;
    }
    // Window used up: refill it, or read large pieces straight, as long as
    // that copy is page to page enough.
    const int64_t at = f->base + f->pos;
    const uint32_t want = count - done;
    if (want >= BUFFER_SIZE &&
        !kernel::unluckyGap(reinterpret_cast<uintptr_t>(out + done),
                            static_cast<uint64_t>(at))) {
      const int64_t n = kernel::osReadAt(f->fd, at, out + done, want);
      if (n <= 0) break;
      emptyAt(f, at + n);
      done += static_cast<uint32_t>(n);
      continue;
    }
    emptyAt(f, at);
    const int64_t n = kernel::osReadAt(f->fd, f->base, f->buf, BUFFER_SIZE);
    if (n <= f->pos) break;  // the end of the file (the window stays empty)
    f->lo = 0;
    f->end = static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}

// Small enough to be inlined into krnRead: the statement reader's one-byte
// reads are served from the read window without a call.  (While writing,
// pos stays at lo and end marks the pending bytes, hence the test.)
inline int32_t readFile(KrnHandle h, void* buffer, uint32_t count) {
  KrnFile* f = lookup(h);
  if (!f || !buffer || kernel::faultHere(KRN_FAULT_READ)) return 0;
  if (count == 1 && f->pos < f->end && !f->writing) {
    *static_cast<uint8_t*>(buffer) = f->buf[f->pos++];
    return 1;
  }
  return readThrough(f, buffer, count);
}

int32_t KRNAPI kernelRead(KrnHandle h, void* buffer, uint32_t count) {
  return readFile(h, buffer, count);
}

// A write that the pending run does not take at once.  count is what the
// caller may write (after the fault seam's shortening).
__attribute__((noinline)) int32_t writeThrough(KrnFile* f, const void* buffer,
                                               uint32_t count) {
  if (!f->writing) {
    settle(f);
    f->writing = true;
  }
  const int64_t room = MAX_POSITION - position(f);
  if (room <= 0) return 0;
  if (count > room) count = static_cast<uint32_t>(room);
  auto* in = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    if (f->end == BUFFER_SIZE && !flush(f)) return 0;
    const uint32_t want = count - done;
    const int64_t at = f->base + f->end;
    if (f->end == f->lo && want >= BUFFER_SIZE &&
        !kernel::unluckyGap(static_cast<uint64_t>(at),
                            reinterpret_cast<uintptr_t>(in + done))) {
      // Large writes go straight, where the copy into the page cache is
      // not slowed by its distance.
      const int64_t n = kernel::osWriteAt(f->fd, at, in + done, want);
      if (n != want) {
        f->writeFailed = true;
        return 0;
      }
      emptyAt(f, at + n);
      done += want;
      continue;
    }
    uint32_t n = BUFFER_SIZE - f->end;
    if (n > want) n = want;
    kernel::copyBytes(f->buf + f->end, in + done, n);
    f->end += n;
    done += n;
  }
  return static_cast<int32_t>(done);
}

// The common case of a write, inlined into krnWrite: the bytes fit the
// pending run.  Every check of the slow path is made here too.
inline int32_t writeFile(KrnHandle h, const void* buffer, uint32_t count) {
  KrnFile* f = lookup(h);
  if (!f || !buffer) return 0;
  if (kernel::faultHere(KRN_FAULT_WRITE) && count > 0) --count;  // short
  if (f->writeFailed) return 0;
  if (f->writing && count <= BUFFER_SIZE - f->end &&
      f->base + f->end + count <= MAX_POSITION) {
    std::memcpy(f->buf + f->end, buffer, count);
    f->end += count;
    return static_cast<int32_t>(count);
  }
  return writeThrough(f, buffer, count);
}

int32_t KRNAPI kernelWrite(KrnHandle h, const void* buffer, uint32_t count) {
  return writeFile(h, buffer, count);
}

int32_t KRNAPI kernelSeek(KrnHandle h, int32_t offset, int32_t origin) {
  KrnFile* f = lookup(h);
  if (!f) return -1;
  int64_t base;
  switch (origin) {
    case KRN_SEEK_SET: base = 0; break;
    case KRN_SEEK_CUR: base = position(f); break;
    case KRN_SEEK_END: {
      if (f->writing && !flush(f)) return -1;
      const int64_t size = kernel::osSize(f->fd);
      if (size < 0) return -1;
      base = size;
      break;
    }
    default: return -1;
  }
  const int64_t target = base + offset;
  if (target < 0 || target > MAX_POSITION) return -1;  // position unchanged
  if (!f->writing && target >= f->base + f->lo &&
      target <= f->base + f->end) {
    f->pos = static_cast<uint32_t>(target - f->base);  // in the window
  } else {
    if (!settle(f)) return -1;
    emptyAt(f, target);
  }
  return static_cast<int32_t>(target);
}

int32_t KRNAPI kernelClose(KrnHandle h) {
  KrnFile* f;
  {
    std::lock_guard<std::mutex> guard(tableLock);
    f = lookup(h);
    if (!f) return -1;
    handles[h].store(nullptr, std::memory_order_release);
    openCount.fetch_sub(1, std::memory_order_relaxed);
  }
  const bool flushed = flush(f);
  const bool closed = kernel::osClose(f->fd) == 0;
  {
    std::lock_guard<std::mutex> guard(tableLock);
    giveBack(f);
  }
  return flushed && closed ? 0 : -1;
}

struct HookSet {
  KrnOpenHook open = kernelOpen;
  KrnReadHook read = kernelRead;
  KrnWriteHook write = kernelWrite;
  KrnSeekHook seek = kernelSeek;
  KrnCloseHook close = kernelClose;
};

KRN_FAST_TLS thread_local HookSet hooks;

template <typename T>
void swapSlot(T* slot, T& installed) {
  if (!slot) return;
  T previous = installed;
  installed = *slot;
  *slot = previous;
}

}  // namespace

extern "C" {

KRN_EXPORT KrnHandle KRNAPI krnOpen(const char* name, uint32_t flags,
                                    uint32_t permission) {
  return hooks.open(name, flags, permission);
}

KRN_EXPORT int32_t KRNAPI krnRead(KrnHandle h, void* buffer, uint32_t count) {
  // Reads are rarely hooked: call the kernel's own directly, so that the
  // one-byte reads of the statement reader are served without an indirect
  // call.
  const KrnReadHook read = hooks.read;
  if (read == kernelRead) return readFile(h, buffer, count);
  return read(h, buffer, count);
}

KRN_EXPORT int32_t KRNAPI krnWrite(KrnHandle h, const void* buffer,
                                   uint32_t count) {
  // As for reads: the kernel's own write is called directly, so that the
  // writer's lines are taken without an indirect call.
  const KrnWriteHook write = hooks.write;
  if (write == kernelWrite) return writeFile(h, buffer, count);
  return write(h, buffer, count);
}

KRN_EXPORT int32_t KRNAPI krnSeek(KrnHandle h, int32_t offset, int32_t origin) {
  return hooks.seek(h, offset, origin);
}

KRN_EXPORT int32_t KRNAPI krnClose(KrnHandle h) { return hooks.close(h); }

KRN_EXPORT void KRNAPI krnSwapIoHooks(KrnOpenHook* openSlot,
                                      KrnReadHook* readSlot,
                                      KrnWriteHook* writeSlot,
                                      KrnSeekHook* seekSlot,
                                      KrnCloseHook* closeSlot) {
  HookSet& h = hooks;
  swapSlot(openSlot, h.open);
  swapSlot(readSlot, h.read);
  swapSlot(writeSlot, h.write);
  swapSlot(seekSlot, h.seek);
  swapSlot(closeSlot, h.close);
}

KRN_EXPORT int32_t KRNAPI krnOpenHandles(void) {
  return openCount.load(std::memory_order_relaxed);
}

}  // extern "C"
