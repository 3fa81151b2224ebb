// The one budget of an evaluation: the memory it may hold and the steps it
// may run.  Every part of the PostScript evaluator (scanner, operators,
// filters, image capture) charges the same budget, so no part can forget a
// bound; when it is spent the evaluation ends with "not mine".
#ifndef EPSFILTER_PS_BUDGET_H
#define EPSFILTER_PS_BUDGET_H

#include <cstddef>
#include <cstdint>

// Large blocks an evaluation gave back, kept for the next request of the
// same size: a program that paints a raster in bands opens a filter a band,
// thousands for a tall image, and each takes and gives back the same few
// buffers (some 80 KiB), which the kernel's allocator would otherwise
// find, split and merge again every time.  A spare is refunded to the
// budget when it is given back, as the allocator's own free memory is: the
// budget counts what the evaluation holds.  At most SLOTS blocks, each at
// most MOST bytes, are kept.
struct PsSpares {
  static constexpr int SLOTS = 4;
  static constexpr size_t LEAST = 4096;
  static constexpr size_t MOST = 256u << 10;
  void* block[SLOTS];
  size_t size[SLOTS];
};

struct PsBudget {
  uint64_t bytesLeft;  // memory the evaluation may still take
  uint64_t stepsLeft;  // operations it may still run
  PsSpares* spares = nullptr;  // null: blocks go straight back to the kernel
};

// krnAlloc of `size` bytes, charged to the budget.  Null, with nothing
// charged, when the budget or the kernel's memory is short, or `size` is 0
// or does not fit the kernel's 32-bit sizes.
void* psAlloc(PsBudget* budget, size_t size);
// The same, zeroed.
void* psAllocClear(PsBudget* budget, size_t size);
// krnFree of a block psAlloc gave for `size` bytes; refunds the budget.
// Null is ignored.
void psFree(PsBudget* budget, void* block, size_t size);
// From now on blocks given back are kept in `spares` (empty) for reuse;
// psDropSpares frees them and ends that.
void psKeepSpares(PsBudget* budget, PsSpares* spares);
void psDropSpares(PsBudget* budget);
// Charges `steps` operations; false once the budget cannot pay them.
bool psCharge(PsBudget* budget, uint64_t steps);

#endif
