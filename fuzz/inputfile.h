// The fuzz input as a file that the kernel and the image readers open by
// name: one in-memory file (memfd) per process, named through /proc/self/fd
// and rewritten for every input, so nothing is left on disk.
#ifndef EPSFILTER_FUZZ_INPUTFILE_H
#define EPSFILTER_FUZZ_INPUTFILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzzinput {

inline int descriptor() {
  static const int fd = [] {
    const int d = memfd_create("epsfilter-fuzz-input", 0);
    if (d < 0) std::abort();
    return d;
  }();
  return fd;
}

// The name under which the input can be opened.
inline const std::string& path() {
  static const std::string name =
      "/proc/self/fd/" + std::to_string(descriptor());
  return name;
}

// Makes the input file hold exactly these bytes; false if it cannot.
inline bool put(const uint8_t* data, size_t size) {
  const int fd = descriptor();
  if (ftruncate(fd, 0) != 0) return false;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done,
                             static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace fuzzinput

#endif
