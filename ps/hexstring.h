// Hexadecimal data as readhexstring and the ASCIIHex paths take it: pairs
// of digits make bytes, and every byte that is not a hex digit (whitespace,
// line ends, anything else) is passed over.
#ifndef EPSFILTER_PS_HEXSTRING_H
#define EPSFILTER_PS_HEXSTRING_H

#include <cstddef>
#include <cstdint>

// Decodes from src[0..avail) into out until `want` bytes are made or the
// source is used up.  *pending carries a first digit (its value) between
// calls, -1 when there is none.  Returns the bytes made; *consumed receives
// the source bytes taken.
size_t psDecodeHex(const uint8_t* src, size_t avail, uint8_t* out,
                   size_t want, size_t* consumed, int32_t* pending);

#endif
