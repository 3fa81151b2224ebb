// The decode filters a PostScript program stacks on a data source with
// `filter`.  The evaluator turns the parameter dictionary into a
// PsFilterParams and the filter's name into a call of psOpenDecodeFilter.
#ifndef EPSFILTER_PS_FILTERS_H
#define EPSFILTER_PS_FILTERS_H

#include <cstddef>
#include <cstdint>

#include "ps/budget.h"
#include "ps/stream.h"

// Errors of psOpenDecodeFilter.
enum {
  PS_FILTER_UNKNOWN = -1,   // no decode filter of that name
  PS_FILTER_BAD_PARAM = -2, // a parameter out of its range
  PS_FILTER_NO_MEMORY = -3  // the budget or the kernel's memory is short
};

// Every key of the standard decode filters' dictionaries.  A has* flag
// false means the key was absent and the filter's default holds.
struct PsFilterParams {
  // FlateDecode, LZWDecode: predictors.
  bool hasPredictor, hasColors, hasBitsPerComponent, hasColumns;
  int32_t predictor, colors, bitsPerComponent, columns;
  bool hasEarlyChange;  // LZWDecode
  int32_t earlyChange;
  // CCITTFaxDecode (Columns above is shared).
  bool hasK, hasRows, hasEndOfLine, hasEncodedByteAlign, hasEndOfBlock,
      hasBlackIs1, hasDamagedRowsBeforeError;
  int32_t k, rows, damagedRowsBeforeError;
  bool endOfLine, encodedByteAlign, endOfBlock, blackIs1;
  // DCTDecode.
  bool hasColorTransform;
  int32_t colorTransform;
  // SubFileDecode: the count and the end-of-data string (which the caller
  // keeps alive while the filter lives).
  int64_t subFileCount;
  const uint8_t* subFileString;
  int32_t subFileStringLength;
};

// Opens the decode filter `name` (not zero-terminated) on `source`.
// `outputLimit` bounds the bytes the filter gives in all, so a small
// compressed stream cannot grow without end: past it a read gives
// PS_STREAM_LIMIT.  Null, with *error set, on failure.
PsStream* psOpenDecodeFilter(const char* name, size_t nameLength,
                             const PsFilterParams* params, PsStream* source,
                             uint64_t outputLimit, PsBudget* budget,
                             int32_t* error);

// The bytes a decode filter has taken from its source and not used: read
// ahead past its end of data, or not yet decoded.  A filter reads its
// source a buffer at a time, so once it has given PS_STREAM_END its source
// stands up to this many bytes past the filter's end-of-data mark.  The
// owner of a source that can step back (the file being read, a string)
// steps back this many bytes, so that reading carries on at the byte after
// the mark: without it the read-ahead would lose the place of `currentfile`
// after `currentfile /ASCII85Decode filter`.  0 for a stream that is no
// decode filter.
size_t psFilterUnused(const PsStream* filter);

#endif
