/* Test seam of the kernel stand-in: fault injection and resource counters.
 *
 * Faults.  krnFailNth(kind, n) makes the n-th call of that kind, counted from
 * now, fail: an allocation returns null, an open returns a negative handle, a
 * read delivers nothing, a write writes one byte less than asked (a short
 * count).  n = 0 disarms.  Faults and counts are per thread: a fault strikes
 * only the calls of the thread that armed it (whatever module makes them).
 * krnCallCount tells how many calls of a kind this thread made since the
 * last krnResetFaults or krnFailNth of that kind, so that a test can walk n
 * from 1 until a run completes without reaching it.
 *
 * Read-ahead.  krnFailReadAheadNth(n) makes the n-th read of the read-ahead
 * threads (kernel/readahead.cpp), counted from now across the whole process,
 * fail; krnResetFaults disarms it too.  Such a failure must never show: the
 * caller then reads the file itself.  krnReadAheadThreads tells how many
 * read-ahead threads are running, krnReadAheadServed how many bytes the
 * read-ahead has served since the process started (0 where the platform
 * reads synchronously).  krnReadAheadMindLoad(0) lets rings start whatever
 * else the machine runs (they start only where a core is idle otherwise),
 * so that a test's rings do not depend on the other tests running beside
 * it; krnReadAheadMindLoad(1) restores that.
 *
 * Counters.  Process-wide: live blocks (allocations not yet freed, bitmap
 * storage and palettes included) and open handles, for asserting that an
 * entry point left nothing behind.
 */
#ifndef EPSFILTER_KERNEL_TESTING_H
#define EPSFILTER_KERNEL_TESTING_H

#include "../frame/kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KrnFaultKind {
  KRN_FAULT_ALLOC = 0, /* krnAlloc, krnAllocClear, krnAllocBitmap,
                          krnCreatePalette */
  KRN_FAULT_OPEN = 1,
  KRN_FAULT_READ = 2,
  KRN_FAULT_WRITE = 3,
  KRN_FAULT_KINDS = 4
} KrnFaultKind;

KRN_EXPORT void KRNAPI krnFailNth(KrnFaultKind kind, int32_t n);
KRN_EXPORT void KRNAPI krnResetFaults(void);
KRN_EXPORT int32_t KRNAPI krnCallCount(KrnFaultKind kind);

KRN_EXPORT void KRNAPI krnFailReadAheadNth(int32_t n);
KRN_EXPORT int32_t KRNAPI krnReadAheadThreads(void);
KRN_EXPORT int64_t KRNAPI krnReadAheadServed(void);
KRN_EXPORT void KRNAPI krnReadAheadMindLoad(int32_t on);

KRN_EXPORT int32_t KRNAPI krnLiveBlocks(void);
KRN_EXPORT int32_t KRNAPI krnOpenHandles(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* EPSFILTER_KERNEL_TESTING_H */
