// Placeholder until the sibling TIFF filter is bound: without a sibling, a
// DOS EPS file is not one this filter reads, and a preview cannot be loaded.
#include "read/preview.h"

#include "frame/kernel.h"

int32_t describePreview(InfoCall*, uint8_t* probeBuffer) {
  krnFree(probeBuffer);
  return RC_NOT_MINE;
}

int32_t loadPreview(LoadCall*) { return RC_BAD_FORMAT; }
