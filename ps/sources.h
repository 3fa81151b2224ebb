// Data sources that are not files, as streams a filter can pull from: a
// string (read once, and again after a reset) and a procedure (called each
// time more is wanted; each string it returns is the next data, an empty
// one ends them).
#ifndef EPSFILTER_PS_SOURCES_H
#define EPSFILTER_PS_SOURCES_H

#include "ps/interp.h"

// Null when out of memory (psMemoryResult tells which).  The streams are
// charged to the evaluation's budget and released with psInterpRelease
// through the file that owns them.
PsStream* psStringStream(PsInterp* in, const PsObject& string);
PsStream* psProcStream(PsInterp* in, const PsObject& proc);
// The decryption of an eexec section (fonts' encrypted part): binary, or
// hex when its first four bytes are hex digits.  The first four plain bytes
// are dropped.  It reads from `source` only as much as it is asked for, so
// that the padding behind the section absorbs what a reader takes ahead.
PsStream* psEexecStream(PsInterp* in, PsStream* source);

// Calls a data procedure once: PS_OK with the string it returned in *out.
// A result other than a string is a typecheck.
int32_t psCallDataProc(PsInterp* in, const PsObject& proc, PsObject* out);

#endif
