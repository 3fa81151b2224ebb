// Walks a kernel fault through every call of one kind that an operation
// makes: the 1st, then the 2nd, ... until a run finishes without reaching
// the armed call.  After each run the caller's check sees the result and the
// number of the failed call; a walk that never ends is cut at a bound.
#ifndef EPSFILTER_TESTS_FAULTWALK_H
#define EPSFILTER_TESTS_FAULTWALK_H

#include <functional>

#include "kernel/kernel_testing.h"

namespace testhost {

// Runs `operation` with the n-th call of `kind` failing, for n = 1, 2, ...,
// and hands each result to `check(n, result)`.  Returns the number of runs in
// which the fault struck; the last run (in which it did not) is checked with
// n = 0.  At most `limit` runs.
inline int walkFaults(KrnFaultKind kind, const std::function<int32_t()>& operation,
                      const std::function<void(int32_t n, int32_t result)>& check,
                      int32_t limit = 100000) {
  for (int32_t n = 1; n <= limit; ++n) {
    krnResetFaults();
    krnFailNth(kind, n);
    const int32_t result = operation();
    const bool struck = krnCallCount(kind) >= n;
    krnResetFaults();
    check(struck ? n : 0, result);
    if (!struck) return n - 1;
  }
  return limit;
}

}  // namespace testhost

#endif
