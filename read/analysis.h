// fltInfo: recognises text EPS files whose raster is hexadecimal data for
// the image or colorimage operator, finds the operator (directly or through
// the procedures the file defines), resolves its width, height and bits
// operands and describes the image.  DOS EPS binary files go to the preview
// branch (read/preview.h).
//
// Position.  After a result of 1, or of 0 because an operand could not be
// resolved, the file stands just past the statement that led to the
// operator: for the files fltSave writes, at the first hex digit.  The hex
// loader relies on that.
#ifndef EPSFILTER_READ_ANALYSIS_H
#define EPSFILTER_READ_ANALYSIS_H

#include <cstdint>

#include "frame/records.h"

// RC_SUCCESS: FileInfo's width, height, bitsPerPixel, format (16),
//   imageSize and compression ("None") written; nothing else of the
//   FileInfo or the InfoCall is touched.
// RC_NOT_MINE: not a text EPS this filter reads (the FileInfo is untouched,
//   except that width, and height, stay written when a later operand could
//   not be resolved).
// RC_NO_MEMORY: the statement buffer or a definition copy could not be had.
// For a DOS EPS file: the preview branch's result.
extern "C" int32_t FLTAPI fltInfo(InfoCall* call);

// Reads a word as an operand: 0 for the empty word; otherwise its digits as
// a decimal number with "[" and "]" skipped, or -1 if the word holds any
// other byte.  A value above INT32_MAX is no number either (-1), so that no
// arithmetic leaves the 32-bit range.
int32_t parseOperand(const char* word);

#endif
