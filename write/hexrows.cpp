#include "write/hexrows.h"

#include "write/hexdigits.h"

namespace epswrite {

size_t encodeHexRow(const uint8_t* row, size_t n, char* out) {
  char* at = out;
  size_t done = 0;
  for (;;) {
    const size_t take = n - done < HEX_BYTES_PER_LINE ? n - done : HEX_BYTES_PER_LINE;
    encodeHexDigits(row + done, at, take);
    at += 2 * take;
    *at++ = '\r';
    *at++ = '\n';
    done += take;
    // A full line is followed by another, empty if the row ends with it.
    if (take < HEX_BYTES_PER_LINE) break;
  }
  return static_cast<size_t>(at - out);
}

}  // namespace epswrite
