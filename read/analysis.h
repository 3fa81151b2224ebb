// The statement analysis: recognises text EPS files whose raster is
// hexadecimal data for the image or colorimage operator, finds the operator
// (directly or through the procedures the file defines), resolves its
// width, height and bits operands and describes the image.
//
// Position.  After a result of 1, or of 0 because an operand could not be
// resolved, the file stands just past the statement that led to the
// operator: for the files fltSave writes, at the first hex digit.  The hex
// loader relies on that.
#ifndef EPSFILTER_READ_ANALYSIS_H
#define EPSFILTER_READ_ANALYSIS_H

#include <cstdint>

#include "frame/records.h"

// Describes the text EPS file open behind file.  buffer, of
// STATEMENT_BUFFER_SIZE bytes, holds the file's first DOS_EPS_HEADER_SIZE
// bytes (read/preview.h), as fltInfo's probe read them; the analysis goes on
// to use it as its statement buffer.
//
// RC_SUCCESS: FileInfo's width, height, bitsPerPixel, format (16),
//   imageSize and compression ("None") written; nothing else of the
//   FileInfo or the InfoCall is touched.
// RC_NOT_MINE: not a text EPS this analysis reads (the FileInfo is
//   untouched, except that width, and height, stay written when a later
//   operand could not be resolved).  A statement that pipes the data through
//   `filter` before the operator is one: its data are not hex rows.
// RC_NO_MEMORY: a definition copy could not be had.
int32_t describeTextEps(KrnHandle file, char* buffer, FileInfo* info);

// Reads a word as an operand: 0 for the empty word; otherwise its digits as
// a decimal number with "[" and "]" skipped, or -1 if the word holds any
// other byte.  A value above INT32_MAX is no number either (-1), so that no
// arithmetic leaves the 32-bit range.
int32_t parseOperand(const char* word);

#endif
