/*
 * Turns a path or a stream into an InputFile that can be read through its descriptor or opened
 * again through openName. For a path, openRegularFile does the checking; for a stream, spoolInput
 * has the data copied into a temporary file first. Either way closeInput must release the
 * descriptor, and a /proc/self/fd name works only while that descriptor is open.
 */
#include "host/inputfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/messages.h"
#include "host/tempfile.h"

namespace host {

namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "is a folder, not a file";
  if (S_ISFIFO(mode)) return "is a pipe (FIFO), not a regular file; only regular files are read";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return "is a device, not a regular file; only regular files are read";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file; only regular files are read";
  return "is not a regular file; only regular files are read";
}

}  // namespace

int openRegularFile(const std::string& path, std::string* error, int64_t* size) {
  // O_NONBLOCK: opening a FIFO that has no writer returns at once.
  int fd;
  do fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  // Opening a socket by its name fails with ENXIO, so fstat below never sees one; the mode is
  // supplied by hand to get kindOf's words.
  if (fd < 0) {
    *error = errno == ENXIO ? kindOf(S_IFSOCK) : std::strerror(errno);
    return -1;
  }
  // fstat judges the file that was opened, so it does not matter if the path names something else
  // by now.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = kindOf(st.st_mode);
    close(fd);
    return -1;
  }
  // Non-blocking mode was needed for the open alone; it is cleared here and the other flags are
  // kept.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (size) *size = static_cast<int64_t>(st.st_size);
  return fd;
}

namespace {

// The test runs once per process and later calls reuse its answer.
bool hasProcFds() {
  static const bool procFds = access("/proc/self/fd", X_OK) == 0;
  return procFds;
}

}  // namespace

bool openInput(const std::string& path, InputFile* in, std::string* error) {
  *in = InputFile{};
  in->name = path;
  in->fd = openRegularFile(path, error, &in->size);
  if (in->fd < 0) return false;
  in->openName = hasProcFds() ? "/proc/self/fd/" + std::to_string(in->fd) : path;
  return true;
}

bool spoolInput(int from, const std::string& name, int64_t limit, InputFile* in,
                std::string* error) {
  *in = InputFile{};
  // Tested before spooling, so that this refusal leaves the stream unread.
  if (!hasProcFds()) {
    *error = "cannot be read here: a stream is kept in a file without a name, which only "
             "/proc reaches, and /proc is not mounted";
    return false;
  }
  switch (spoolToFile(from, limit, &in->fd, &in->size, error)) {
    case SpoolResult::Ok: break;
    case SpoolResult::TooLarge:
      *error = "holds more than " + std::to_string(limit) + " bytes, more than is read "
               "from a stream";
      return false;
    default: return false;
  }
  in->name = name;
  in->openName = "/proc/self/fd/" + std::to_string(in->fd);
  return true;
}

void closeInput(InputFile* in) {
  if (in->fd >= 0) close(in->fd);
  *in = InputFile{};
}

std::string epsSizeProblem(int64_t size) {
  if (size == 0) return std::string("is empty: ") + NOT_READABLE;
  // A size of 2147483647 still passes; 2147483648 is refused.
  if (size > MAX_EPS_BYTES)
    return "is " + std::to_string(size) +
           " bytes; the filter reads files of less than 2 GiB (its file positions are 32-bit)";
  return {};
}

}  // namespace host
