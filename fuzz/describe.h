// The fuzz input described by a filter's fltInfo, through a kernel handle
// that the host opens for the call and closes after it.
#ifndef EPSFILTER_FUZZ_DESCRIBE_H
#define EPSFILTER_FUZZ_DESCRIBE_H

#include <cstdlib>

#include "frame/records.h"
#include "host/load.h"
#include "inputfile.h"

namespace fuzzinput {

// fltInfo's result, which must be RC_SUCCESS or RC_NOT_MINE (anything
// else aborts); RC_NOT_MINE too if the input cannot be opened.
inline int32_t describe(FltInfoFn info, FileInfo* out) {
  const int32_t described = host::describeFile(info, path().c_str(), out);
  if (described == RC_OPEN_ERROR) return RC_NOT_MINE;
  if (described != RC_SUCCESS && described != RC_NOT_MINE) std::abort();
  return described;
}

}  // namespace fuzzinput

#endif
