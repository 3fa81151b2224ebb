// Fault injection and resource counters: the kernel's test seam.
#include <array>
#include <atomic>

#include "internal.h"

namespace {

std::array<std::atomic<int32_t>, KRN_FAULT_KINDS> callCounts{};
std::array<std::atomic<int32_t>, KRN_FAULT_KINDS> failAt{};
std::atomic<int32_t> liveBlocks{0};

bool validKind(KrnFaultKind kind) {
  return kind >= 0 && kind < KRN_FAULT_KINDS;
}

}  // namespace

namespace kernel {

bool faultHere(KrnFaultKind kind) {
  const int32_t n = callCounts[kind].fetch_add(1, std::memory_order_relaxed) + 1;
  const int32_t target = failAt[kind].load(std::memory_order_relaxed);
  return target > 0 && n == target;
}

void blockTaken() { liveBlocks.fetch_add(1, std::memory_order_relaxed); }
void blockReleased() { liveBlocks.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace kernel

extern "C" {

KRN_EXPORT void KRNAPI krnFailNth(KrnFaultKind kind, int32_t n) {
  if (!validKind(kind)) return;
  // The n-th call from now: restart the count of this kind.
  callCounts[kind].store(0, std::memory_order_relaxed);
  failAt[kind].store(n, std::memory_order_relaxed);
}

KRN_EXPORT void KRNAPI krnResetFaults(void) {
  for (int k = 0; k < KRN_FAULT_KINDS; ++k) {
    failAt[k].store(0, std::memory_order_relaxed);
    callCounts[k].store(0, std::memory_order_relaxed);
  }
}

KRN_EXPORT int32_t KRNAPI krnCallCount(KrnFaultKind kind) {
  return validKind(kind) ? callCounts[kind].load(std::memory_order_relaxed) : 0;
}

KRN_EXPORT int32_t KRNAPI krnLiveBlocks(void) {
  return liveBlocks.load(std::memory_order_relaxed);
}

}  // extern "C"
