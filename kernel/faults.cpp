// Fault injection and resource counters: the kernel's test seam.
#include <array>
#include <atomic>

#include "internal.h"

namespace {

// Faults are armed and calls counted per thread: a test arms a fault on the
// thread whose calls it means, tests on other threads are not disturbed,
// and the count costs the one-byte reads of normal work no shared write.
struct FaultState {
  std::array<int32_t, KRN_FAULT_KINDS> calls{};
  std::array<int32_t, KRN_FAULT_KINDS> failAt{};
};
KRN_FAST_TLS thread_local FaultState faults;

std::atomic<int32_t> liveBlocks{0};

bool validKind(KrnFaultKind kind) {
  return kind >= 0 && kind < KRN_FAULT_KINDS;
}

}  // namespace

namespace kernel {

bool faultHere(KrnFaultKind kind) {
  FaultState& f = faults;
  int32_t& count = f.calls[kind];
  if (count < INT32_MAX) ++count;  // saturates rather than overflowing
  return f.failAt[kind] > 0 && count == f.failAt[kind];
}

void blockTaken() { liveBlocks.fetch_add(1, std::memory_order_relaxed); }
void blockReleased() { liveBlocks.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace kernel

extern "C" {

KRN_EXPORT void KRNAPI krnFailNth(KrnFaultKind kind, int32_t n) {
  if (!validKind(kind)) return;
  // The n-th call from now: restart the count of this kind.
  faults.calls[kind] = 0;
  faults.failAt[kind] = n;
}

KRN_EXPORT void KRNAPI krnResetFaults(void) { faults = FaultState{}; }

KRN_EXPORT int32_t KRNAPI krnCallCount(KrnFaultKind kind) {
  return validKind(kind) ? faults.calls[kind] : 0;
}

KRN_EXPORT int32_t KRNAPI krnLiveBlocks(void) {
  return liveBlocks.load(std::memory_order_relaxed);
}

}  // extern "C"
