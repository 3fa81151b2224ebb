// The PostScript scanner: the whole token syntax of the language, read from
// a PsInput (the program file, a string, a filter).
//
// Position.  A name or number that whitespace ends takes that one whitespace
// character with it (a carriage return and line feed pair counting as one),
// as interpreters do; a token that a delimiter ends leaves the delimiter.  So
// after `image` and its line end the input stands at the first byte of the
// data.
#ifndef EPSFILTER_PS_SCANNER_H
#define EPSFILTER_PS_SCANNER_H

#include "ps/interp.h"

// The next token of `input`, procedures built whole.  PS_OK with *got set
// and the token in *out, or with *got false at the end of the input.
// Errors: PSE_SYNTAXERROR (unclosed string or procedure, an unmatched "}" or
// ">", a bad digit of a hex or ASCII85 string), PSE_UNDEFINED (an
// immediately evaluated name that is not defined), PSE_RANGECHECK (a number
// out of range); PSF_BOUND for sizes, PSF_UNSUPPORTED for binary tokens.
int32_t psScanToken(PsInterp* in, PsInput* input, PsObject* out, bool* got);

// Reads `bytes` as a number token: true with the integer or real in *out.
bool psParseNumber(const uint8_t* bytes, uint32_t length, PsObject* out);

// Character classes of the syntax.
bool psIsWhite(int32_t c);
bool psIsDelimiter(int32_t c);

#endif
