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

// The common head of every stream record; a stream's own state follows it
// in a record of its own that begins with a PsStream.
struct PsStream {
  const PsStreamOps* ops;
  PsStream* source;  // what it pulls from; null for a base stream
};

#endif
