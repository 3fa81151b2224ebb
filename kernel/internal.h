// Pieces shared by the kernel's own source files.
#ifndef EPSFILTER_KERNEL_INTERNAL_H
#define EPSFILTER_KERNEL_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "kernel_testing.h"

// Thread-local data of the kernel in the initial-exec model where the
// platform has it: the kernel is loaded with the program or with the first
// module that needs it, and an access then costs one load.
#if defined(__ELF__)
#define KRN_FAST_TLS __attribute__((tls_model("initial-exec")))
#else
#define KRN_FAST_TLS
#endif

namespace kernel {

// True if this call of the given kind is the one a test asked to fail.
// Counts the call either way.
bool faultHere(KrnFaultKind kind);

// Live-block accounting of every allocation the kernel hands out.
void blockTaken();
void blockReleased();

// Copies between buffers and the page cache.  On recent x86 processors a
// copy whose destination lies 1 to 31 bytes past its source, modulo the
// page, is slow when it is made by `rep movsb` (large memcpy calls, read(),
// write()): the kernel keeps its buffers at the file offsets modulo the
// page, so its own reads and writes are page to page, and copies the rest
// with copyBytes.
constexpr uint32_t PAGE = 4096;

// True for a gap (destination minus source, as addresses or as a buffer
// address against a file offset) in that slow zone.
constexpr bool unluckyGap(uint64_t to, uint64_t from) {
  return ((to - from) & (PAGE - 1)) - 1 < 31;
}
inline bool unluckyDistance(const void* to, const void* from) {
  return unluckyGap(reinterpret_cast<uintptr_t>(to), reinterpret_cast<uintptr_t>(from));
}

// memcpy, but by a vector loop where the distance is unlucky.
void copyBytes(void* to, const void* from, size_t n);

// The operating system's file calls, kept apart so that the rest of the
// kernel does not depend on one platform's API.  Each returns the count
// transferred (0 at the end of the file) or -1 on failure.
int osOpenRead(const char* name);
int osOpenCreate(const char* name);
int64_t osSize(int fd);  // -1 if unknown or not a regular file
int64_t osReadAt(int fd, int64_t offset, void* buffer, int64_t count);
int64_t osWriteAt(int fd, int64_t offset, const void* buffer, int64_t count);
int osClose(int fd);

}  // namespace kernel

#endif
