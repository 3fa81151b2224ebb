// fltSave: the EPS writer.
#ifndef EPSFILTER_WRITE_EPSWRITER_H
#define EPSFILTER_WRITE_EPSWRITER_H

#include "frame/records.h"

extern "C" int32_t FLTAPI fltSave(SaveCall* call);

#endif
