// Anonymous temporary files, for data that must be read more than once but
// came from a stream (a pipe, standard input), and for outputs that must be
// complete before they go to one.  Such a file is made in $TMPDIR (or
// /tmp), without a name from the start where the file system has O_TMPFILE
// (else named for an instant and unlinked at once), so nothing is left
// behind, whatever ends the process.
#ifndef EPSFILTER_HOST_TEMPFILE_H
#define EPSFILTER_HOST_TEMPFILE_H

#include <cstdint>
#include <string>

namespace host {

// A new anonymous file open for reading and writing, or -1 with `error`.
int anonymousFile(std::string* error);

enum class SpoolResult { Ok, NoMemory, Io, TooLarge };

// Reads `from` to its end into a new anonymous file: at most `limit` bytes
// (more is TooLarge, and nothing is kept).  A descriptor that is not
// blocking is waited on, not spun on.  On Ok, *fd is the file (the caller
// closes it) and *size its length.
SpoolResult spoolToFile(int from, int64_t limit, int* fd, int64_t* size,
                        std::string* error);

// Writes all of `count` bytes to `to`, through short writes, EINTR and a
// descriptor that is not blocking.  False with errno set (EPIPE for a pipe
// whose reader is gone, once SIGPIPE is ignored).
bool writeFully(int to, const uint8_t* data, size_t count);

}  // namespace host

#endif
