// The EPS writer.
#ifndef EPSFILTER_WRITE_EPSWRITER_H
#define EPSFILTER_WRITE_EPSWRITER_H

#include <cstdint>

#include "frame/records.h"

// Writes call->bitmap to call->fileName as EPS, as fltSave.  RC_SUCCESS (or
// the host's beginConvert result above 1); RC_BAD_BITS unless 8 bits per
// pixel are asked for; beginConvert's result below 1 or getRow's other than
// 1, unchanged; RC_CREATE_ERROR, RC_NO_MEMORY, RC_WRITE_ERROR.  endConvert
// follows beginConvert on every path.
int32_t saveEps(SaveCall* call);

#endif
