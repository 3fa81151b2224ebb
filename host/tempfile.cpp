/*
 * Copies a stream into an unlinked temporary file, so that its bytes can be read again.
 * spoolToFile allocates a buffer, gets a descriptor from anonymousFile, then alternates read with
 * writeFully until end of input. Both directions retry after EINTR and sleep in waitFor when a
 * descriptor would block.
 */
#include "host/tempfile.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace host {

namespace {

constexpr size_t CHUNK = 64 * 1024;

// Waits until `fd` is ready for `events`; false if it never can be.
bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do r = poll(&p, 1, -1);
  while (r < 0 && errno == EINTR);
  // An error or hang-up also counts as ready: the caller's retried read or write then reports the
  // real cause through errno.
  return r > 0;
}

}  // namespace

int anonymousFile(std::string* error) {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string pattern = std::string(dir) + "/epsfilter-spool-XXXXXX";
  // mkostemp replaces the X's in place, so pattern then holds the real name for unlink.
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) {
    ::unlink(pattern.c_str());
    return fd;
  }
  *error = std::string("cannot make a temporary file in ") + dir + ": " + std::strerror(errno);
  return -1;
}

bool writeFully(int to, const uint8_t* data, size_t count) {
  while (count > 0) {
    const ssize_t n = ::write(to, data, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(to, POLLOUT)) continue;
      return false;
    }
    if (n == 0) {
      // A zero-byte write sets no errno, and callers build their message from it.
      errno = EIO;
      return false;
    }
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

SpoolResult spoolToFile(int from, int64_t limit, int* fd, int64_t* size,
                        std::string* error) {
  *fd = -1;
  *size = 0;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[CHUNK]);
  if (!buffer) {
    *error = "out of memory";
    return SpoolResult::NoMemory;
  }
  const int file = anonymousFile(error);
  if (file < 0) return SpoolResult::Io;
  int64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(from, buffer.get(), CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(from, POLLIN)) continue;
      *error = std::string("cannot read the data: ") + std::strerror(errno);
      ::close(file);
      return SpoolResult::Io;
    }
    if (n == 0) break;
    // Subtracting keeps the sum from overflowing, as total never passes limit. With limit 100000,
    // a first read of 65536 leaves 34464; exactly that many more still fit.
    if (n > limit - total) {
      *error = "the data is larger than " + std::to_string(limit) + " bytes, more than is read";
      ::close(file);
      return SpoolResult::TooLarge;
    }
    total += n;
    if (!writeFully(file, buffer.get(), static_cast<size_t>(n))) {
      *error = std::string("cannot write the temporary file: ") + std::strerror(errno);
      ::close(file);
      return SpoolResult::Io;
    }
  }
  *fd = file;
  *size = total;
  // The file offset is left at the end, so the caller must rewind or use positioned reads.
  return SpoolResult::Ok;
}

}  // namespace host
