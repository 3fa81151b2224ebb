// Preview delegation: DOS EPS binary files are read through their TIFF
// preview by the sibling TIFF filter, under exchanged kernel file hooks.
#ifndef EPSFILTER_READ_PREVIEW_H
#define EPSFILTER_READ_PREVIEW_H

#include <cstdint>

#include "frame/records.h"

// The four bytes C5 D0 D3 C6 that open a DOS EPS binary file, read as a
// little-endian integer.
constexpr uint32_t DOS_EPS_MAGIC = 0xC6D3D0C5u;

// Bytes of the DOS EPS header, which locates the TIFF preview.  fltInfo's
// probe reads this many bytes of every file.
constexpr int32_t DOS_EPS_HEADER_SIZE = 30;

// Whether the first DOS_EPS_HEADER_SIZE bytes of a file, at header, begin
// with DOS_EPS_MAGIC.
bool isDosEpsHeader(const uint8_t* header);

// The branch of fltInfo for a file whose header, already read into header,
// begins with DOS_EPS_MAGIC.  RC_SUCCESS with format EPS_FORMAT_PREVIEW, or
// RC_NOT_MINE.
int32_t describePreview(InfoCall* call, const uint8_t* header);

// The branch of fltLoad for format EPS_FORMAT_PREVIEW: the sibling's load
// result, or RC_BAD_FORMAT, RC_NO_MEMORY (no window for the thread),
// RC_OPEN_ERROR, RC_READ_ERROR.  Both branches refuse a delegation asked
// for on a thread whose window is already in use (RC_NOT_MINE,
// RC_BAD_FORMAT): one window serves one delegation at a time.
int32_t loadPreview(LoadCall* call);

#endif
