// The Adler-32 checksum that closes a zlib stream (RFC 1950), computed with
// vector sums where the processor has AVX2.  Flate inflates the raw deflate
// data and checks the trailer with this: zlib's own checksum, a byte at a
// time, costs about as much as the inflate itself on image data.
#ifndef EPSFILTER_PS_FILTERS_ADLER32_H
#define EPSFILTER_PS_FILTERS_ADLER32_H

#include <cstddef>
#include <cstdint>

namespace psf {

// The checksum of `length` more bytes after those `adler` covers (1 for
// none), the same value zlib's adler32() gives.
uint32_t adler32Update(uint32_t adler, const uint8_t* data, size_t length);

}  // namespace psf

#endif
