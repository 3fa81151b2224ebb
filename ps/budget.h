// The one budget of an evaluation: the memory it may hold and the steps it
// may run.  Every part of the PostScript evaluator (scanner, operators,
// filters, image capture) charges the same budget, so no part can forget a
// bound; when it is spent the evaluation ends with "not mine".
#ifndef EPSFILTER_PS_BUDGET_H
#define EPSFILTER_PS_BUDGET_H

#include <cstddef>
#include <cstdint>

struct PsBudget {
  uint64_t bytesLeft;  // memory the evaluation may still take
  uint64_t stepsLeft;  // operations it may still run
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
// Charges `steps` operations; false once the budget cannot pay them.
bool psCharge(PsBudget* budget, uint64_t steps);

#endif
