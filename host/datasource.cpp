/*
 * Gives in-memory bytes or a descriptor a unique name, then answers kernel I/O on that name from
 * per-thread cursors. A session points the thread's state at the source and exchanges hooks with
 * the kernel; opening the name claims a cursor, and the handle returned leads later reads, seeks
 * and closes back to it. Memory is copied straight out, while descriptors are read with pread, so
 * several cursors share one descriptor without disturbing each other. The session keeps only a
 * pointer to the source, which must therefore outlive it and be released afterwards.
 */
#include "host/datasource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "frame/kernel.h"
#include "host/tempfile.h"

namespace host {

namespace {

// Handles onto sources are given out from here on, far above the kernel's
// own (a few thousand at most), so the two never meet.
constexpr KrnHandle HANDLE_BASE = 0x7E000000;
constexpr int32_t MAX_CURSORS = 8;  // a load opens two or three at once
// Both the size of a cursor's buffer and the request size from which a read bypasses it.
constexpr uint32_t READ_WINDOW = 64 * 1024;

struct Cursor {
  bool open = false;
  int64_t position = 0;
  // Descriptor sources: a read window, so that the statement reader's
  // one-byte reads cost no system call.
  std::unique_ptr<uint8_t[]> window;
  // The window covers windowLength bytes from windowStart, counted from the start of the data, not
  // of the file. A length of 0 makes every position miss.
  int64_t windowStart = 0;
  uint32_t windowLength = 0;
};

struct ThreadState {
  const DataSource* source = nullptr;  // the session's, while one is alive
  // The hooks the session replaced (between its two exchanges) or its own.
  KrnOpenHook open = nullptr;
  KrnReadHook read = nullptr;
  KrnSeekHook seek = nullptr;
  KrnCloseHook close = nullptr;
  std::array<Cursor, MAX_CURSORS> cursors;
};

// Per thread, so cursors need no lock; sourceCount is shared by all threads and atomic, so names
// stay distinct.
thread_local ThreadState state;
thread_local int32_t leftOpen = 0;
std::atomic<uint64_t> sourceCount{0};

// Null means the handle is not an open one of ours, and callers then pass the call to the replaced
// hook. 0x7E000002 is cursor 2; 0x7E000008 is already past the last.
Cursor* cursorOf(KrnHandle h) {
  if (!state.source || h < HANDLE_BASE || h >= HANDLE_BASE + MAX_CURSORS)
    return nullptr;
  Cursor& c = state.cursors[static_cast<size_t>(h - HANDLE_BASE)];
  return c.open ? &c : nullptr;
}

// Repeats because pread may return less than asked. An error ends the loop like end of file does,
// so the result is the bytes obtained so far, never negative.
int64_t readAt(int fd, int64_t offset, uint8_t* out, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, out + done, static_cast<size_t>(count - done),
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

KrnHandle KRNAPI sourceOpen(const char* name, uint32_t flags, uint32_t permission) {
  const DataSource* s = state.source;
  if (!s || !name || s->name != name) return state.open(name, flags, permission);
  if (flags != KRN_OPEN_READ || permission != KRN_PERM_READ) return -1;
  for (int32_t i = 0; i < MAX_CURSORS; ++i) {
    Cursor& c = state.cursors[static_cast<size_t>(i)];
    if (c.open) continue;
    // The window is allocated before the cursor is marked open, so a failed allocation leaves the
    // slot free.
    if (s->fd >= 0) {
      c.window.reset(new (std::nothrow) uint8_t[READ_WINDOW]);
      if (!c.window) return -1;
    }
    c.open = true;
    c.position = 0;
    c.windowStart = 0;
    c.windowLength = 0;
    return HANDLE_BASE + i;
  }
  return -1;
}

int32_t KRNAPI sourceRead(KrnHandle h, void* buffer, uint32_t count) {
  Cursor* c = cursorOf(h);
  if (!c) return state.read(h, buffer, count);
  if (!buffer) return 0;
  const DataSource& s = *state.source;
  // A seek may have gone past the end; stopping here keeps the subtraction below positive.
  if (c->position >= s.size) return 0;
  const int64_t want = std::min<int64_t>(count, s.size - c->position);
  auto* out = static_cast<uint8_t*>(buffer);
  if (s.data) {
    std::memcpy(out, s.data + c->position, static_cast<size_t>(want));
    c->position += want;
    return static_cast<int32_t>(want);
  }
  int64_t done = 0;
  while (done < want) {
    const int64_t inWindow = c->position - c->windowStart;
    // With a full window from 65536 and position 70000, inWindow is 4464 and up to 61072 bytes can
    // be copied.
    if (inWindow >= 0 && inWindow < c->windowLength) {
      const int64_t n = std::min<int64_t>(want - done, c->windowLength - inWindow);
      std::memcpy(out + done, c->window.get() + inWindow, static_cast<size_t>(n));
      done += n;
      c->position += n;
      continue;
    }
    // The window is left as it was and still matches its recorded range, so a later seek back can
    // use it.
    if (want - done >= READ_WINDOW) {  // large reads go straight
      const int64_t n = readAt(s.fd, s.base + c->position, out + done, want - done);
      if (n <= 0) break;
      done += n;
      c->position += n;
      continue;
    }
    // Refills from the current position, and the next turn copies from it. The cap at s.size keeps
    // out bytes beyond the recorded end, such as those appended to the file later.
    const int64_t n = readAt(s.fd, s.base + c->position, c->window.get(),
                             std::min<int64_t>(READ_WINDOW, s.size - c->position));
    c->windowStart = c->position;
    c->windowLength = n > 0 ? static_cast<uint32_t>(n) : 0;
    // Without this a failed or empty refill would loop forever; the caller gets the bytes copied
    // so far.
    if (n <= 0) break;
  }
  return static_cast<int32_t>(done);
}

int32_t KRNAPI sourceSeek(KrnHandle h, int32_t offset, int32_t origin) {
  Cursor* c = cursorOf(h);
  if (!c) return state.seek(h, offset, origin);
  int64_t base;
  switch (origin) {
    case KRN_SEEK_SET: base = 0; break;
    case KRN_SEEK_CUR: base = c->position; break;
    case KRN_SEEK_END: base = state.source->size; break;
    default: return -1;
  }
  // Summed in 64 bits, so it cannot overflow. With size 1000, offset -30 from the end gives 970; a
  // target past the end is accepted, and reads there return 0.
  const int64_t target = base + offset;
  if (target < 0 || target > INT32_MAX) return -1;  // position unchanged
  c->position = target;
  return static_cast<int32_t>(target);
}

int32_t KRNAPI sourceClose(KrnHandle h) {
  Cursor* c = cursorOf(h);
  if (!c) return state.close(h);
  c->open = false;
  c->window.reset();
  return 0;
}

// The same call installs and restores: the first leaves the replaced hooks in state, where the
// source hooks find them for calls to pass on, and the second puts them back.
void swapHooks() {
  krnSwapIoHooks(&state.open, &state.read, nullptr, &state.seek, &state.close);
}

std::string freshName() {
  // A name no file can have (nothing lies below /dev/null), so that if the
  // hooks were ever missing the kernel's own open would fail on it.
  return "/dev/null/epsfilter-source-" + std::to_string(++sourceCount);
}

// On success the source owns the temporary file's descriptor, and its data starts at offset 0.
SourceResult spool(int from, DataSource* source, std::string* error) {
  int fd = -1;
  int64_t size = 0;
  switch (spoolToFile(from, static_cast<int64_t>(MAX_SOURCE_BYTES), &fd, &size, error)) {
    case SpoolResult::Ok: break;
    case SpoolResult::NoMemory: return SourceResult::NoMemory;
    case SpoolResult::TooLarge:
      *error = "the data is larger than 2 GiB, more than the filter reads";
      return SourceResult::TooLarge;
    default: return SourceResult::Io;
  }
  source->fd = fd;
  source->base = 0;
  source->size = size;
  return SourceResult::Ok;
}

}  // namespace

SourceResult memorySource(const void* data, size_t size, DataSource* source,
                          std::string* error) {
  *source = DataSource{};
  if (size > MAX_SOURCE_BYTES) {
    *error = "the data is larger than 2 GiB, more than the filter reads";
    return SourceResult::TooLarge;
  }
  // Empty data still needs an address the reads can be given.
  static const uint8_t nothing = 0;
  source->data = size > 0 ? static_cast<const uint8_t*>(data) : &nothing;
  source->size = static_cast<int64_t>(size);
  source->name = freshName();
  return SourceResult::Ok;
}

SourceResult descriptorSource(int fd, DataSource* source, std::string* error) {
  *source = DataSource{};
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *error = std::string("not an open descriptor: ") + std::strerror(errno ? errno : EBADF);
    return SourceResult::Io;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = "the descriptor is a folder";
    return SourceResult::Io;
  }
  // A position of -1 sends anything that is not a regular file, or cannot report its position, to
  // spooling.
  const off_t position = S_ISREG(st.st_mode) ? ::lseek(fd, 0, SEEK_CUR) : -1;
  if (position < 0) {
    const SourceResult r = spool(fd, source, error);
    if (r != SourceResult::Ok) return r;
  } else {
    // A 5000-byte file at position 1200 gives base 1200 and size 3800; a position at or past the
    // end gives an empty source.
    const int64_t size = st.st_size > position ? int64_t{st.st_size} - position : 0;
    if (size > static_cast<int64_t>(MAX_SOURCE_BYTES)) {
      *error = "the data is larger than 2 GiB, more than the filter reads";
      return SourceResult::TooLarge;
    }
    // The duplicate shares its file offset with the caller's descriptor, but pread neither uses
    // nor moves it.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      *error = std::string("cannot duplicate the descriptor: ") + std::strerror(errno);
      return SourceResult::Io;
    }
    source->fd = own;
    source->base = position;
    source->size = size;
  }
  source->name = freshName();
  return SourceResult::Ok;
}

void releaseSource(DataSource* source) {
  if (source->fd >= 0) ::close(source->fd);
  *source = DataSource{};
}

DataSession::DataSession(const DataSource& source) {
  // Leaves active_ false, so this object's destructor does not tear down the session already
  // running.
  if (state.source) return;
  state.source = &source;
  state.open = sourceOpen;
  state.read = sourceRead;
  state.seek = sourceSeek;
  state.close = sourceClose;
  swapHooks();
  active_ = true;
}

DataSession::~DataSession() {
  if (!active_) return;
  // The hooks come out first, while the source and cursors they rely on are still in place.
  swapHooks();
  // A handle the filter left open (it should not) is dropped with the
  // session, so the next one starts clean.
  leftOpen = 0;
  for (Cursor& c : state.cursors) {
    leftOpen += c.open ? 1 : 0;
    c.open = false;
    c.window.reset();
  }
  state.source = nullptr;
}

int32_t handlesLeftOpen() { return leftOpen; }

}  // namespace host
