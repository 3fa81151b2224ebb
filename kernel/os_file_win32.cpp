// The operating system's file calls (Win32).
//
// A kernel handle table slot keeps an int: the Win32 file HANDLE is carried
// in it.  Windows hands out handle values that fit in 32 bits in every
// process (so that 32- and 64-bit processes can share them); a value that
// would not fit a non-negative int is refused and closed rather than
// truncated.
//
// Reads and writes are positional: each names its file offset in an
// OVERLAPPED record, so the kernel's own position stays the only one that
// counts and no separate seek is made.
#include <climits>
#include <cstdint>

#include "internal.h"
#include "platform/win32.h"

namespace kernel {

namespace {

// The largest count handed to one ReadFile or WriteFile: a DWORD holds it,
// and chunks of this size keep every call well inside what Windows accepts.
constexpr int64_t CHUNK = 1 << 30;

int toFd(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) return -1;
  const auto value = reinterpret_cast<uintptr_t>(h);
  if (value > static_cast<uintptr_t>(INT_MAX)) {
    CloseHandle(h);
    return -1;
  }
  return static_cast<int>(value);
}

HANDLE toHandle(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fd));
}

OVERLAPPED at(int64_t offset) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  where.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return where;
}

}  // namespace

int osOpenRead(const char* name) {
  return toFd(CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
}

int osOpenCreate(const char* name) {
  // Created if missing, emptied if present; others may read it meanwhile.
  return toFd(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                          nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
}

int64_t osSize(int fd) {
  const HANDLE h = toHandle(fd);
  if (GetFileType(h) != FILE_TYPE_DISK) return -1;
  BY_HANDLE_FILE_INFORMATION about;
  if (!GetFileInformationByHandle(h, &about) ||
      (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return -1;
  const uint64_t size =
      (static_cast<uint64_t>(about.nFileSizeHigh) << 32) | about.nFileSizeLow;
  return size > static_cast<uint64_t>(INT64_MAX) ? -1
                                                 : static_cast<int64_t>(size);
}

int64_t osReadAt(int fd, int64_t offset, void* buffer, int64_t count) {
  const HANDLE h = toHandle(fd);
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t want = count - done < CHUNK ? count - done : CHUNK;
    OVERLAPPED where = at(offset + done);
    DWORD got = 0;
    if (!ReadFile(h, out + done, static_cast<DWORD>(want), &got, &where)) {
      // Reading at or past the end reports ERROR_HANDLE_EOF: that is an end,
      // not a failure.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return done > 0 ? done : -1;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

int64_t osWriteAt(int fd, int64_t offset, const void* buffer, int64_t count) {
  const HANDLE h = toHandle(fd);
  const auto* in = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t want = count - done < CHUNK ? count - done : CHUNK;
    OVERLAPPED where = at(offset + done);
    DWORD put = 0;
    if (!WriteFile(h, in + done, static_cast<DWORD>(want), &put, &where) ||
        put == 0)
      return -1;
    done += put;
  }
  return done;
}

int osClose(int fd) { return CloseHandle(toHandle(fd)) ? 0 : -1; }

}  // namespace kernel
