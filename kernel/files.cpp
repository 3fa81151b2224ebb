// Kernel file handles: buffered reads and writes at 32-bit positions, and
// the per-thread hooks through which krnOpen, krnRead, krnWrite, krnSeek and
// krnClose are carried out.
//
// Each handle owns one buffer that is either a read window (bytes of the file
// from bufStart on) or a run of pending writes (to be written at bufStart).
// One-byte reads, which the statement reader makes for every byte, are then
// served from memory.
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "internal.h"

namespace {

constexpr int32_t MAX_HANDLES = 1024;
constexpr uint32_t BUFFER_SIZE = 256 * 1024;
constexpr int64_t MAX_POSITION = INT32_MAX;

struct KrnFile {
  int fd = -1;
  bool writing = false;     // buffer holds pending writes
  bool writeFailed = false; // a flush failed: later writes and close report it
  int64_t bufStart = 0;     // file offset of buf[0]
  uint32_t bufLen = 0;      // valid bytes (read) or pending bytes (write)
  uint32_t bufPos = 0;      // read position within the buffer
  uint8_t buf[BUFFER_SIZE];
};

std::array<std::atomic<KrnFile*>, MAX_HANDLES> handles{};
std::atomic<int32_t> openCount{0};
std::mutex tableLock;  // serialises taking and giving back slots

KrnFile* lookup(KrnHandle h) {
  if (h < 0 || h >= MAX_HANDLES) return nullptr;
  return handles[h].load(std::memory_order_acquire);
}

int64_t position(const KrnFile* f) {
  return f->bufStart + (f->writing ? f->bufLen : f->bufPos);
}

bool flush(KrnFile* f) {
  if (f->writeFailed) return false;
  if (!f->writing || f->bufLen == 0) return true;
  const int64_t n = kernel::osWriteAt(f->fd, f->bufStart, f->buf, f->bufLen);
  if (n != static_cast<int64_t>(f->bufLen)) f->writeFailed = true;
  f->bufStart += f->bufLen;
  f->bufLen = 0;
  return !f->writeFailed;
}

// Leaves the buffer empty at the current position, writing what is pending.
bool settle(KrnFile* f) {
  const int64_t pos = position(f);
  const bool ok = f->writing ? flush(f) : true;
  f->bufStart = pos;
  f->bufLen = 0;
  f->bufPos = 0;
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
  auto* f = new (std::nothrow) KrnFile;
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
  delete f;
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
    if (f->bufPos < f->bufLen) {
      uint32_t n = f->bufLen - f->bufPos;
      if (n > count - done) n = count - done;
      std::memcpy(out + done, f->buf + f->bufPos, n);
      f->bufPos += n;
      done += n;
      continue;
    }
    // Buffer used up: move its window to the current position.
    f->bufStart += f->bufLen;
    f->bufLen = f->bufPos = 0;
    const uint32_t want = count - done;
    if (want >= BUFFER_SIZE) {  // large reads bypass the buffer
      const int64_t n = kernel::osReadAt(f->fd, f->bufStart, out + done, want);
      if (n <= 0) break;
      f->bufStart += n;
      done += static_cast<uint32_t>(n);
      continue;
    }
    const int64_t n = kernel::osReadAt(f->fd, f->bufStart, f->buf, BUFFER_SIZE);
    if (n <= 0) break;
    f->bufLen = static_cast<uint32_t>(n);
  }
  return static_cast<int32_t>(done);
}


// Small enough to be inlined into krnRead: the statement reader's one-byte
// reads are served from the read window without a call.  (While writing,
// bufPos stays 0 and bufLen counts pending bytes, hence the test.)
inline int32_t readFile(KrnHandle h, void* buffer, uint32_t count) {
  KrnFile* f = lookup(h);
  if (!f || !buffer || kernel::faultHere(KRN_FAULT_READ)) return 0;
  if (count == 1 && f->bufPos < f->bufLen && !f->writing) {
    *static_cast<uint8_t*>(buffer) = f->buf[f->bufPos++];
    return 1;
  }
  return readThrough(f, buffer, count);
}

int32_t KRNAPI kernelRead(KrnHandle h, void* buffer, uint32_t count) {
  return readFile(h, buffer, count);
}

int32_t KRNAPI kernelWrite(KrnHandle h, const void* buffer, uint32_t count) {
  KrnFile* f = lookup(h);
  if (!f || !buffer) return 0;
  if (kernel::faultHere(KRN_FAULT_WRITE) && count > 0) --count;  // short
  if (f->writeFailed) return 0;
  if (f->writing && count <= BUFFER_SIZE - f->bufLen &&
      f->bufStart + f->bufLen + count <= MAX_POSITION) {
    // The common case: the bytes fit the pending run.
    std::memcpy(f->buf + f->bufLen, buffer, count);
    f->bufLen += count;
    return static_cast<int32_t>(count);
  }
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
    if (f->bufLen == BUFFER_SIZE && !flush(f)) return 0;
    const uint32_t want = count - done;
    if (f->bufLen == 0 && want >= BUFFER_SIZE) {  // large writes go straight
      const int64_t n = kernel::osWriteAt(f->fd, f->bufStart, in + done, want);
      if (n != want) {
        f->writeFailed = true;
        return 0;
      }
      f->bufStart += n;
      done += want;
      continue;
    }
    uint32_t n = BUFFER_SIZE - f->bufLen;
    if (n > want) n = want;
    std::memcpy(f->buf + f->bufLen, in + done, n);
    f->bufLen += n;
    done += n;
  }
  return static_cast<int32_t>(done);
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
  if (!f->writing && target >= f->bufStart &&
      target <= f->bufStart + f->bufLen) {
    f->bufPos = static_cast<uint32_t>(target - f->bufStart);  // in the window
  } else {
    if (!settle(f)) return -1;
    f->bufStart = target;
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
  delete f;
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
  return hooks.write(h, buffer, count);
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
