// Buffered input of the evaluator: the program file (read through the
// kernel), a string being scanned as code or by `token`, and the file
// objects a program makes with `filter` (read from a PsStream).  The
// scanner and every file operator work on the buffer directly, so the
// position is exact: a `currentfile` read takes the byte after the last
// token.
#ifndef EPSFILTER_PS_INPUT_H
#define EPSFILTER_PS_INPUT_H

#include <cstdint>

#include "frame/records.h"
#include "ps/stream.h"

enum PsInputKind : uint8_t {
  PS_INPUT_MEMORY,  // bytes in memory; nothing more behind them
  PS_INPUT_KERNEL,  // a kernel file, read from its current position
  PS_INPUT_STREAM   // a PsStream
};

struct PsInput {
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t pos;   // next byte to take
  uint32_t end;   // bytes the buffer holds
  uint8_t kind;
  bool closed;    // closefile: reads give the end
  int32_t status; // once the source has nothing more: PS_STREAM_END or an
                  // error (PS_STREAM_ERROR, PS_STREAM_LIMIT); else 1
  KrnHandle file;
  // PS_INPUT_KERNEL: the bytes the file may still give from its position
  // (the end of a DOS EPS file's PostScript section), or -1 for all it has.
  int64_t limit;
  PsStream* stream;
  int64_t consumed;  // bytes taken before buffer[0] (bytes of earlier fills)
  // A PsStream view of this input, for filters stacked on it: it reads the
  // buffered bytes first, then the source.
  PsStream view;
  // PS_INPUT_KERNEL: a large file read ahead on a thread (ps/readahead.h),
  // where the owner allows it.  While it runs, `buffer` is the slot taken
  // last and `ownBuffer` the input's own; inputStopReadAhead puts the
  // bytes left back into the own buffer and the kernel file at their end.
  bool mayReadAhead;
  bool readAheadTried;
  struct PsReadAhead* ahead;
  uint8_t* ownBuffer;
};

// Sets the input up; the buffer belongs to the caller.
void inputInitKernel(PsInput* in, KrnHandle file, uint8_t* buffer,
                     uint32_t capacity);
void inputInitStream(PsInput* in, PsStream* stream, uint8_t* buffer,
                     uint32_t capacity);
void inputInitMemory(PsInput* in, const uint8_t* bytes, uint32_t length);

// Bytes ready in the buffer (pos..end), refilling it once if it is empty.
// 0 at the end of the data; *status then tells end from error.
uint32_t inputAvailable(PsInput* in);
// The next byte, or -1 at the end.
inline int32_t inputGet(PsInput* in) {
  if (in->pos < in->end) return in->buffer[in->pos++];
  if (inputAvailable(in) == 0) return -1;
  return in->buffer[in->pos++];
}
inline int32_t inputPeek(PsInput* in) {
  if (in->pos < in->end) return in->buffer[in->pos];
  if (inputAvailable(in) == 0) return -1;
  return in->buffer[in->pos];
}
// Position of the next byte, counted from where the input began.
inline int64_t inputPosition(const PsInput* in) { return in->consumed + in->pos; }
// Up to `count` bytes into `out`; the count given (0 at the end).
uint32_t inputRead(PsInput* in, uint8_t* out, uint32_t count);
// Ends a read-ahead, if one runs: the bytes not yet taken stay in the
// buffer and the kernel file stands behind them, as if the input had read
// it itself.  Must be called before the file is sought or given up.
void inputStopReadAhead(PsInput* in);

#endif
