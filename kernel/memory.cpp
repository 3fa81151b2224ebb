// Memory blocks: krnAlloc, krnAllocClear, krnFree.
#include <cstdlib>

#include "internal.h"

extern "C" {

KRN_EXPORT void* KRNAPI krnAlloc(uint32_t size) {
  if (kernel::faultHere(KRN_FAULT_ALLOC)) return nullptr;
  void* block = std::malloc(size ? size : 1);
  if (block) kernel::blockTaken();
  return block;
}

KRN_EXPORT void* KRNAPI krnAllocClear(uint32_t size, uint32_t count) {
  if (kernel::faultHere(KRN_FAULT_ALLOC)) return nullptr;
  const uint64_t total = static_cast<uint64_t>(size) * count;
  if (total > UINT32_MAX) return nullptr;
  // total fits in 32 bits here, so in size_t on every target.
  void* block = std::calloc(total ? static_cast<size_t>(total) : 1, 1);
  if (block) kernel::blockTaken();
  return block;
}

KRN_EXPORT void KRNAPI krnFree(void* block) {
  if (!block) return;
  std::free(block);
  kernel::blockReleased();
}

}  // extern "C"
