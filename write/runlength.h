// RunLength data as /RunLengthDecode reads it: a length byte n from 0 to
// 127 followed by n + 1 bytes to copy, or n from 129 to 255 followed by one
// byte to repeat 257 - n times, and 128 at the end of the data.  Each piece
// of input is encoded whole (records do not run on into the next piece), so
// pieces are best a row or more.
#ifndef EPSFILTER_WRITE_RUNLENGTH_H
#define EPSFILTER_WRITE_RUNLENGTH_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace epswrite {

// Appends the records of `n` bytes to `out`: at most n + n / 128 + 1 bytes.
void runLengthEncode(const uint8_t* data, size_t n, std::vector<uint8_t>* out);

// Appends the end-of-data byte.
void runLengthEnd(std::vector<uint8_t>* out);

}  // namespace epswrite

#endif
