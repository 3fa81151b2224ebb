// RunLength data as /RunLengthDecode reads it: a length byte n from 0 to
// 127 followed by n + 1 bytes to copy, or n from 129 to 255 followed by one
// byte to repeat 257 - n times, and 128 at the end of the data.  The input
// may come in pieces of any size; runs and copies go on across them.
#ifndef EPSFILTER_WRITE_RUNLENGTH_H
#define EPSFILTER_WRITE_RUNLENGTH_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace epswrite {

struct RunLengthEncoder {
  uint8_t literal[128];    // bytes waiting to be copied
  int32_t literalLength = 0;
  uint8_t runByte = 0;     // the byte of the current run...
  int32_t runLength = 0;   // ...repeated this often (0: no run)
};

// Appends the records of `n` more bytes to `out` (some bytes may stay
// pending in the encoder).
void runLengthPut(RunLengthEncoder* encoder, const uint8_t* data, size_t n,
                  std::vector<uint8_t>* out);

// Appends what is pending and the end-of-data byte.
void runLengthFinish(RunLengthEncoder* encoder, std::vector<uint8_t>* out);

}  // namespace epswrite

#endif
