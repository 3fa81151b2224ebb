// Read-ahead for a handle that reads a large file from start to end: a
// background thread reads the next bytes while the caller decodes the
// last ones (readahead.cpp tells why and how much).
#ifndef EPSFILTER_KERNEL_READAHEAD_H
#define EPSFILTER_KERNEL_READAHEAD_H

#include <cstdint>

namespace kernel {

struct ReadAhead;

// The second read in a row of at least this many bytes that starts where
// the handle's last such read ended, on a file of at least
// READ_AHEAD_MIN_FILE bytes, starts the read-ahead at the position it
// leaves (kernel/files.cpp).
constexpr uint32_t READ_AHEAD_TRIGGER = 64u << 10;
constexpr int64_t READ_AHEAD_MIN_FILE = 4 << 20;
// Rings (each a thread and 1 MiB) live in the process at most.
constexpr int32_t READ_AHEAD_MAX_THREADS = 16;

// A ring reading fd from `at` on: null where the platform has none, where
// READ_AHEAD_MAX_THREADS rings are running, where `readers` (the handles
// open for reading in the process) would leave no core for its thread, or
// when memory or a thread is refused (the handle then reads synchronously,
// as before).
ReadAhead* readAheadOpen(int fd, int64_t at, int32_t readers);

// Sets a ring that stopped (readAheadServe answered 0) reading from `at`.
void readAheadRestart(ReadAhead* ring, int64_t at);

// True while the ring is reading, or holds bytes not yet served.
bool readAheadRunning(const ReadAhead* ring);

// Copies into `out` the bytes from file position `at` on that the ring has
// read, up to `count`: the count copied.  0 when the ring cannot serve `at`
// (it is elsewhere, a read of its failed, the file changed since it read,
// or it found the end): the ring then stops and the caller reads the file
// itself, which gives the answer a synchronous read gives.
uint32_t readAheadServe(ReadAhead* ring, int64_t at, uint8_t* out,
                        uint32_t count);

// Stops the thread, waits for it and frees the ring.  Null is allowed.
void readAheadClose(ReadAhead* ring);

}  // namespace kernel

#endif
