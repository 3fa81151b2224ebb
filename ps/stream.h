// Byte streams of the PostScript evaluator: the file being read (through
// its scanner, so that `currentfile` reads carry on at the byte after the
// last token), strings and procedures used as data sources, and the decode
// filters stacked on them.  Each stream pulls from the one below it, so a
// chain of any length streams.
#ifndef EPSFILTER_PS_STREAM_H
#define EPSFILTER_PS_STREAM_H

#include <cstdint>

#include "ps/budget.h"

// Results of PsStreamOps::read besides a positive count.
enum {
  PS_STREAM_END = 0,     // end of data: no byte now, none later
  PS_STREAM_ERROR = -1,  // damaged data or a failed read below
  PS_STREAM_LIMIT = -2   // a bound was hit (output limit, budget)
};

struct PsStream;

struct PsStreamOps {
  // Gives up to `count` (> 0) bytes: the count given, PS_STREAM_END, or a
  // negative result.  After PS_STREAM_END or a negative result every later
  // read gives the same.
  int32_t (*read)(PsStream* stream, uint8_t* buffer, int32_t count);
  // Back to the first byte, where the stream can (ReusableStreamDecode, a
  // string); null where it cannot.  0, or a negative result.
  int32_t (*reset)(PsStream* stream);
  // Releases what the stream itself holds, the record included, charged to
  // `budget`; never its source.
  void (*destroy)(PsStream* stream, PsBudget* budget);
};

// Views: the stream through which a filter reads one of the evaluator's
// buffered inputs (ps/input.h).  A filter may borrow a view's bytes in
// place of reading copies of them: psViewLend shows the bytes the input
// holds ready (refilling it once if it holds none), their count the
// result, PS_STREAM_END or a negative result at the end; psViewTake then
// takes as many of them as were used.  The bytes stay valid until the
// input is next read from, so a borrower gives them back (takes its count)
// before anything else can read it.
bool psInputIsView(const PsStream* stream);
int32_t psViewLend(PsStream* view, const uint8_t** bytes);
void psViewTake(PsStream* view, uint32_t count);

// The common head of every stream record; a stream's own state follows it
// in a record of its own that begins with a PsStream.
struct PsStream {
  const PsStreamOps* ops;
  PsStream* source;  // what it pulls from; null for a base stream
};

#endif
