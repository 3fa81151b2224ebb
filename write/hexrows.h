// Rows as the hexadecimal lines of an uncompressed EPS file, laid out as
// the module's writer lays them: two upper-case digits a byte, high half
// first, at most 120 digits a line, each line ended by CR LF, and every row
// ending a line of its own (so a row whose length is a multiple of 60 bytes,
// 0 included, is followed by an empty line).
#ifndef EPSFILTER_WRITE_HEXROWS_H
#define EPSFILTER_WRITE_HEXROWS_H

#include <cstddef>
#include <cstdint>

namespace epswrite {

constexpr size_t HEX_BYTES_PER_LINE = 60;

// Bytes the lines of one row of `n` bytes take.
constexpr size_t hexRowSize(size_t n) {
  return 2 * n + 2 * (n / HEX_BYTES_PER_LINE + 1);
}

// Writes the lines of the row `row` of `n` bytes at `out`, which holds
// hexRowSize(n) bytes, and returns that count.
size_t encodeHexRow(const uint8_t* row, size_t n, char* out);

}  // namespace epswrite

#endif
