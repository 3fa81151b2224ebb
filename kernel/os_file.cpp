// The operating system's file calls (POSIX).
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace kernel {

int osOpenRead(const char* name) {
  int fd;
  do fd = ::open(name, O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int osOpenCreate(const char* name) {
  int fd;
  // 0666 less the process's umask, as files made by other tools get.
  do fd = ::open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fd;
  // Emptied only when it holds something: truncating a file, even an empty
  // one, makes some file systems (ext4) write all of its new data out when
  // it is closed, which costs a large save many milliseconds for nothing
  // when the file is new.
  struct stat st;
  if (::fstat(fd, &st) != 0 || (st.st_size > 0 && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int64_t osSize(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t osReadAt(int fd, int64_t offset, void* buffer, int64_t count) {
  int64_t done = 0;
  auto* out = static_cast<char*>(buffer);
  while (done < count) {
    const ssize_t n = ::pread(fd, out + done, static_cast<size_t>(count - done),
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t osWriteAt(int fd, int64_t offset, const void* buffer, int64_t count) {
  int64_t done = 0;
  auto* in = static_cast<const char*>(buffer);
  while (done < count) {
    const ssize_t n = ::pwrite(fd, in + done, static_cast<size_t>(count - done),
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return -1;
    done += n;
  }
  return done;
}

int osClose(int fd) { return ::close(fd); }

}  // namespace kernel
