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

KRN_EXPORT int32_t KRNAPI krnLiveBlocks(void);
KRN_EXPORT int32_t KRNAPI krnOpenHandles(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* EPSFILTER_KERNEL_TESTING_H */
