// Data that is not a named file (bytes in memory, a descriptor), served to
// the filter as if it were one: while a DataSession is alive on a thread,
// the kernel's open, read, seek and close on that thread go through hooks
// that give out handles onto the source for the source's own name, and pass
// every other call on to the hooks they replaced.  The filter, its DOS EPS
// preview delegation and the TIFF sibling then read the data through the
// kernel as they read any file.
#ifndef EPSFILTER_HOST_DATASOURCE_H
#define EPSFILTER_HOST_DATASOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

// The largest source: the kernel's positions are 32-bit.
constexpr uint64_t MAX_SOURCE_BYTES = INT32_MAX;

struct DataSource {
  const uint8_t* data = nullptr;  // memory: not owned
  int fd = -1;                    // descriptor: owned
  int64_t base = 0;               // descriptor: offset of the data's start
  int64_t size = 0;
  std::string name;               // what the filter is given to open
};

enum class SourceResult { Ok, NoMemory, Io, TooLarge };

// A source over `size` bytes at `data` (kept by the caller).
SourceResult memorySource(const void* data, size_t size, DataSource* source,
                          std::string* error);
// A source over the data from the descriptor's position to its end: a
// regular file through a duplicate of the descriptor, anything else read to
// its end into an anonymous temporary file.
SourceResult descriptorSource(int fd, DataSource* source, std::string* error);
// Releases what the source owns; a released source can be released again.
void releaseSource(DataSource* source);

// Serves `source` to the kernel on this thread for the session's life.
// active() is false if another session is already alive on this thread:
// then nothing was installed.
class DataSession {
 public:
  explicit DataSession(const DataSource& source);
  ~DataSession();
  DataSession(const DataSession&) = delete;
  DataSession& operator=(const DataSession&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Handles onto its source that the filter left open when the last session
// on this thread ended (they are dropped with it); 0 for a well-behaved
// filter.
int32_t handlesLeftOpen();

}  // namespace host

#endif
