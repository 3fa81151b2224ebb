// Preview delegation: DOS EPS binary files are read through their TIFF
// preview by the sibling TIFF filter, under exchanged kernel file hooks.
#ifndef EPSFILTER_READ_PREVIEW_H
#define EPSFILTER_READ_PREVIEW_H

#include <cstdint>

#include "frame/records.h"

// The four bytes C5 D0 D3 C6 that open a DOS EPS binary file, read as a
// little-endian integer.
constexpr uint32_t DOS_EPS_MAGIC = 0xC6D3D0C5u;

// The branch of fltInfo for a file whose first 30 bytes, already read into
// probeBuffer, begin with DOS_EPS_MAGIC.  Frees probeBuffer (krnFree) on
// every path.  RC_SUCCESS with format EPS_FORMAT_PREVIEW, or RC_NOT_MINE.
int32_t describePreview(InfoCall* call, uint8_t* probeBuffer);

// The branch of fltLoad for format EPS_FORMAT_PREVIEW: the sibling's load
// result, or RC_BAD_FORMAT, RC_OPEN_ERROR, RC_READ_ERROR.  Both branches
// refuse a delegation asked for on a thread whose window is already in use
// (RC_NOT_MINE, RC_BAD_FORMAT): one window serves one delegation at a time.
int32_t loadPreview(LoadCall* call);

#endif
