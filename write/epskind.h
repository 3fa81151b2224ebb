// The kinds of raster an EPS file of ours holds, named by their bits per
// pixel as the image operator draws them, and the layout of their rows.
#ifndef EPSFILTER_WRITE_EPSKIND_H
#define EPSFILTER_WRITE_EPSKIND_H

#include <cstddef>
#include <cstdint>

namespace epswrite {

enum class EpsKind : int32_t {
  Bilevel = 1,  // image, 1 bit: packed, most significant bit first, 1 white
  Grey = 8,     // image, 8 bits: 0 black .. 255 white
  Rgb = 24,     // false 3 colorimage: red, green, blue
  Cmyk = 32     // false 4 colorimage: cyan, magenta, yellow, black (0 no ink)
};

enum class EpsCompression : int32_t { None, RunLength, Flate };

inline bool validKind(EpsKind kind) {
  return kind == EpsKind::Bilevel || kind == EpsKind::Grey || kind == EpsKind::Rgb ||
         kind == EpsKind::Cmyk;
}

// Bytes of one row of `width` pixels of the kind (width at most INT32_MAX,
// so the result fits in 64 bits with room to spare).
inline uint64_t kindRowBytes(EpsKind kind, int32_t width) {
  const uint64_t w = width > 0 ? static_cast<uint64_t>(width) : 0;
  switch (kind) {
    case EpsKind::Bilevel: return (w + 7) / 8;
    case EpsKind::Grey: return w;
    case EpsKind::Rgb: return 3 * w;
    case EpsKind::Cmyk: return 4 * w;
  }
  return 0;
}

// Names for people and for the comment that marks our compressed files.
const char* kindName(EpsKind kind);             // "1-bit", "grey", "RGB", "CMYK"
const char* compressionName(EpsCompression c);  // "None", "RunLength", "Flate"

}  // namespace epswrite

#endif
