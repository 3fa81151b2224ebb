// Read-ahead of a large program file: a thread of its own reads the file
// in whole slots while the evaluator decodes the slot before.  A load of
// a 100 MB hex image spent a third of its caller's time in the kernel's
// copy of the file; with the read-ahead that copy runs beside the decoding.
//
// The ring holds READ_AHEAD_SLOTS slots of READ_AHEAD_SLOT bytes, so the
// memory is fixed (768 KiB) however large the file.  The reader thread is the
// only one that touches the kernel handle while the read-ahead runs; the
// caller takes filled slots in file order and gives each back when it
// takes the next.  The thread ends at the end of the file (a read that
// gives nothing), at the byte limit it was given, or when stopped.
#ifndef EPSFILTER_PS_READAHEAD_H
#define EPSFILTER_PS_READAHEAD_H

#include <cstdint>

#include "frame/records.h"

constexpr uint32_t READ_AHEAD_SLOT = 256u << 10;
constexpr uint32_t READ_AHEAD_SLOTS = 3;

struct PsReadAhead;

// Starts reading `file` from its position, never more than `limit` bytes
// (-1: to the end of the file).  Null where no memory or no thread is to
// be had: the caller then reads the file itself, as before.
PsReadAhead* psReadAheadStart(KrnHandle file, int64_t limit);

// Gives back the slot taken last and takes the next filled one: its bytes
// in *bytes, their count the result; 0 at the end of what the file gives.
// The bytes stay valid until the next call or psReadAheadStop.
uint32_t psReadAheadNext(PsReadAhead* ahead, const uint8_t** bytes);

// Stops the thread and frees the ring.  The result is the count of bytes
// the thread read that were never taken: the kernel file stands that far
// past the end of the slot taken last.
int64_t psReadAheadStop(PsReadAhead* ahead);

#endif
