// The memory budget of a process's loads and saves.
//
// What a reader or a load allocates by what a file declares (a row buffer,
// a band of tiles or strips, a whole interlaced image) is taken from one
// budget shared by every thread before it is allocated.  A single need
// above the budget is refused at once with words; a need that fits waits
// while other jobs hold too much of it, so a batch of parallel jobs stays
// within the budget in total instead of multiplying it.
#ifndef EPSFILTER_HOST_BUDGET_H
#define EPSFILTER_HOST_BUDGET_H

#include <cstdint>
#include <string>

namespace host {

// 1 GiB.
constexpr uint64_t DEFAULT_MEMORY_BUDGET = uint64_t{1} << 30;

void setMemoryBudget(uint64_t bytes);
uint64_t memoryBudget();
// Bytes taken from the budget at the moment (for tests).
uint64_t memoryInUse();

// Takes `bytes` from the budget, waiting for other threads to give some
// back if need be.  False, with words naming `what` in `error`, if `bytes`
// alone pass the budget, or if this thread already holds part of it and
// the rest is taken (it would wait for itself).
bool reserveMemory(uint64_t bytes, const std::string& what, std::string* error);
void releaseMemory(uint64_t bytes);

// "1.5 GiB", "300 MiB", "12 KiB", "7 bytes".
std::string byteWords(uint64_t bytes);

}  // namespace host

#endif
