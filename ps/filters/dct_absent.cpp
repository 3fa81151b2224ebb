// DCTDecode in a build without a JPEG library (the Windows DLL: Debian has
// no MinGW libjpeg).  The filter is not there: a program that stacks it is
// not read, as with any standard filter the evaluator does not have.
#include "ps/filters/filter.h"

namespace psf {

PsStream* openDct(const PsFilterParams*, PsStream*, uint64_t, PsBudget*, int32_t* error) {
  *error = PS_FILTER_UNKNOWN;
  return nullptr;
}

}  // namespace psf
