// A sibling module for the tests that has fltInfo but no fltLoad, the case
// the real sibling cannot show.  Its fltInfo describes nothing.
#include "frame/records.h"

extern "C" __attribute__((visibility("default"))) int32_t FLTAPI
fltInfo(InfoCall*) {
  return RC_NOT_MINE;
}
