// Inputs opened without ever blocking: a pipe (FIFO) with no writer, a
// device or a socket under an input's name would make a plain open or read
// wait forever, so only regular files are read, and anything else is
// refused with words saying what it is.
#ifndef EPSFILTER_HOST_INPUTFILE_H
#define EPSFILTER_HOST_INPUTFILE_H

#include <cstdint>
#include <string>

namespace host {

struct InputFile {
  int fd = -1;            // open for reading, blocking again once checked
  std::string name;       // as the caller gave it
  // The name the kernel and the filter open it by: /proc/self/fd/N, which
  // reaches this very file whatever happens to `name` meanwhile, or `name`
  // where /proc is not to be had.
  std::string openName;
  int64_t size = 0;
};

// Opens `path` for reading if it is a regular file.  False, with words in
// `error` ("No such file or directory", "is a pipe (FIFO), ...", "is a
// folder, not a file"), otherwise.
bool openInput(const std::string& path, InputFile* in, std::string* error);
void closeInput(InputFile* in);

// An input read from a stream (standard input, a pipe): `from` is read to
// its end into an anonymous temporary file (tempfile.h), since the readers
// rewind, and that file is the input, named `name` in messages.  At most
// `limit` bytes are taken; more is refused, as is data that cannot be
// reached by a /proc/self/fd name.
bool spoolInput(int from, const std::string& name, int64_t limit, InputFile* in,
                std::string* error);

// The descriptor alone, for readers that wrap it (fdopen, TIFFFdOpen); -1
// with `error` as above.
int openRegularFile(const std::string& path, std::string* error, int64_t* size = nullptr);

// The largest file the filter and the kernel read: their positions are
// 32-bit (2 GiB less one byte).
constexpr int64_t MAX_EPS_BYTES = INT32_MAX;

// Words for an input that cannot be an EPS file the filter reads, before
// the filter is asked: empty, or too large for its positions.  Empty if
// neither applies.
std::string epsSizeProblem(int64_t size);

}  // namespace host

#endif
