/*
 * Hands out memory against a count of bytes left, and counts down steps. A request looks for a
 * spare of the same size before it goes to the kernel; a block given back fills an empty spare
 * slot or returns to the kernel. Spares are held only between psKeepSpares and psDropSpares.
 */
#include "ps/budget.h"

#include <cstdint>
#include <cstring>

#include "frame/kernel.h"

namespace {

constexpr size_t SMALL_CLEAR = 1024;

// A spare of exactly `size` bytes, taken out of the spares; or null.
void* spareOf(PsSpares* spares, size_t size) {
  for (int i = 0; i < PsSpares::SLOTS; ++i) {
    if (spares->block[i] && spares->size[i] == size) {
      void* block = spares->block[i];
      spares->block[i] = nullptr;
      return block;
    }
  }
  return nullptr;
}

bool keepSpare(PsSpares* spares, void* block, size_t size) {
  if (size < PsSpares::LEAST || size > PsSpares::MOST) return false;
  for (int i = 0; i < PsSpares::SLOTS; ++i) {
    if (!spares->block[i]) {
      spares->block[i] = block;
      spares->size[i] = size;
      return true;
    }
  }
  return false;
}

void* take(PsBudget* budget, size_t size, bool clear) {
  // Checked before the casts below, which would cut a larger size short.
  if (size == 0 || size > UINT32_MAX || size > budget->bytesLeft)
    return nullptr;
  void* block = budget->spares ? spareOf(budget->spares, size) : nullptr;
  if (block) {
    if (clear) std::memset(block, 0, size);
  } else if (clear && size > SMALL_CLEAR) {
    block = krnAllocClear(static_cast<uint32_t>(size), 1);
  } else {
    // A small block cleared here: the allocator's per-thread cache serves
    // malloc, where calloc takes its slower path each time (a filter's
    // record, a band a filter).
    block = krnAlloc(static_cast<uint32_t>(size));
    if (block && clear) std::memset(block, 0, size);
  }
  if (block) budget->bytesLeft -= size;
  return block;
}

}  // namespace

void* psAlloc(PsBudget* budget, size_t size) {
  return take(budget, size, false);
}

void* psAllocClear(PsBudget* budget, size_t size) {
  return take(budget, size, true);
}

void psFree(PsBudget* budget, void* block, size_t size) {
  if (!block) return;
  if (!budget->spares || !keepSpare(budget->spares, block, size)) krnFree(block);
  // Refunded even when the block became a spare, since take charges it again on reuse; `size` must
  // be the allocated one, or the count drifts.
  budget->bytesLeft += size;
}

void psKeepSpares(PsBudget* budget, PsSpares* spares) {
  std::memset(spares, 0, sizeof *spares);
  budget->spares = spares;
}

void psDropSpares(PsBudget* budget) {
  PsSpares* spares = budget->spares;
  if (!spares) return;
  // No refund here: psFree gave these bytes back when it kept the block.
  for (int i = 0; i < PsSpares::SLOTS; ++i) {
    if (spares->block[i]) krnFree(spares->block[i]);
    spares->block[i] = nullptr;
  }
  budget->spares = nullptr;
}

bool psCharge(PsBudget* budget, uint64_t steps) {
  if (steps > budget->stepsLeft) {
    // Emptied so that the refusal lasts: with 10 steps left a charge of 64 fails, and so does a
    // later charge of 1.
    budget->stepsLeft = 0;
    return false;
  }
  budget->stepsLeft -= steps;
  return true;
}
