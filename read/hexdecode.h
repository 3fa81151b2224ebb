// Decoding of the hexadecimal raster that follows an image operator: two
// digits per byte, read through a buffer that is refilled from a kernel file.
#ifndef EPSFILTER_READ_HEXDECODE_H
#define EPSFILTER_READ_HEXDECODE_H

#include <cstddef>
#include <cstdint>

#include "frame/records.h"

// The read side of a load: the caller's buffer, refilled block by block from
// the file.  Only bytes a read actually delivered are decoded; once a read
// delivers nothing the reader is exhausted and reads no more.
struct HexReader {
  KrnHandle file;
  uint8_t* buffer;
  uint32_t size;   // capacity of buffer, at least 1
  uint32_t pos;    // next byte to take
  uint32_t end;    // bytes delivered by the latest fill
  bool exhausted;  // the file gave nothing more
};

// Sets the reader up on an open file positioned at the hex data and makes
// the first fill, one krnRead of size bytes.
void hexReaderStart(HexReader* reader, KrnHandle file, uint8_t* buffer,
                    uint32_t size);

// Decodes the next rowLength bytes (2 × rowLength digits) into row.  Space,
// CR and LF are skipped; every other byte is a digit (hexDigitValue).  A
// digit the file no longer holds counts as 0, so the row is always written
// whole.  A rowLength of 0 or less decodes nothing.
void decodeHexRow(HexReader* reader, uint8_t* row, int32_t rowLength);

// The fast paths, for decoders of PostScript's hex data (which pass over
// every byte that is not a digit).  hexDigitPrefix: how many leading bytes
// of src are hex digits or space, CR, LF.  decodeHexPairs: decodes pairs of
// digits from such bytes, passing over the space, CR and LF that fall
// between pairs, into at most `want` bytes at out; returns the bytes made
// and sets *consumed.  It stops early (near the end of src, or at a pair a
// skipped byte splits), so the caller takes the next byte itself.
size_t hexDigitPrefix(const uint8_t* src, size_t avail);
size_t decodeHexPairs(const uint8_t* src, size_t avail, uint8_t* out,
                      size_t want, size_t* consumed);

// The value of a byte taken as a digit: 0-9, A-F and a-f as in hexadecimal;
// any other byte below 0x41 is byte − 48, any other from 0x41 up byte − 55,
// both modulo 256.
uint8_t hexDigitValue(uint8_t byte);

// The inner loops: pairs one at a time, 16 digits at a time with SSE2, 32
// with AVX2.  The widest the build and the processor have is used;
// hexDecodeUsePath narrows that to path (for tests of the narrower loops;
// HEX_PATH_BEST, or a path wider than the best, restores the best) and
// returns the path in use before.  Process-wide: not for use while another
// thread decodes.
enum : int32_t {
  HEX_PATH_BEST = 0,
  HEX_PATH_SCALAR = 1,
  HEX_PATH_SSE2 = 2,
  HEX_PATH_AVX2 = 3,
};
int32_t hexDecodeUsePath(int32_t path);

#endif
