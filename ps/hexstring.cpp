#include "ps/hexstring.h"

#include <array>

#include "read/hexdecode.h"

namespace {

constexpr std::array<int8_t, 256> VALUE = [] {
  std::array<int8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int8_t v = -1;
    if (b >= '0' && b <= '9') v = static_cast<int8_t>(b - '0');
    else if (b >= 'A' && b <= 'F') v = static_cast<int8_t>(b - 'A' + 10);
    else if (b >= 'a' && b <= 'f') v = static_cast<int8_t>(b - 'a' + 10);
    t[static_cast<size_t>(b)] = v;
  }
  return t;
}();

}  // namespace

size_t psDecodeHex(const uint8_t* src, size_t avail, uint8_t* out,
                   size_t want, size_t* consumed, int32_t* pending) {
  size_t i = 0, made = 0;
  int32_t high = *pending;
  while (made < want && i < avail) {
    if (high < 0) {
      // The common case: a run of digits and line ends, decoded by the
      // vector decoder of the hex loader.
      // The run is looked at no further than the bytes wanted need (with
      // room for line ends); the loop comes back for the rest.
      const size_t need = 2 * (want - made) + 256;
      const size_t run = hexDigitPrefix(src + i, avail - i < need ? avail - i : need);
      size_t used = 0;
      made += decodeHexPairs(src + i, run, out + made, want - made, &used);
      i += used;
      // Pairs of digits it left (near the end of its run), two bytes a round.
      while (i + 1 < avail && made < want) {
        const int8_t a = VALUE[src[i]];
        const int8_t b = VALUE[src[i + 1]];
        if ((a | b) < 0) break;
        out[made++] = static_cast<uint8_t>(a << 4 | b);
        i += 2;
      }
      if (made == want || i >= avail) break;
    }
    const int8_t v = VALUE[src[i++]];
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out[made++] = static_cast<uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  *consumed = i;
  *pending = high;
  return made;
}
