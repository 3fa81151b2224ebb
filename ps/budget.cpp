#include "ps/budget.h"

#include <cstdint>

#include "frame/kernel.h"

static void* take(PsBudget* budget, size_t size, bool clear) {
  if (size == 0 || size > UINT32_MAX || size > budget->bytesLeft)
    return nullptr;
  const auto bytes = static_cast<uint32_t>(size);
  void* block = clear ? krnAllocClear(bytes, 1) : krnAlloc(bytes);
  if (block) budget->bytesLeft -= size;
  return block;
}

void* psAlloc(PsBudget* budget, size_t size) {
  return take(budget, size, false);
}

void* psAllocClear(PsBudget* budget, size_t size) {
  return take(budget, size, true);
}

void psFree(PsBudget* budget, void* block, size_t size) {
  if (!block) return;
  krnFree(block);
  budget->bytesLeft += size;
}

bool psCharge(PsBudget* budget, uint64_t steps) {
  if (steps > budget->stepsLeft) {
    budget->stepsLeft = 0;
    return false;
  }
  budget->stepsLeft -= steps;
  return true;
}
