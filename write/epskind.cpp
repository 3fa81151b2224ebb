/*
 * Maps raster kinds and compressions to string literals, which callers must not free.
 */
#include "write/epskind.h"

namespace epswrite {

const char* kindName(EpsKind kind) {
  switch (kind) {
    case EpsKind::Bilevel: return "1-bit";
    case EpsKind::Grey: return "grey";
    case EpsKind::Rgb: return "RGB";
    case EpsKind::Cmyk: return "CMYK";
  }
  // Reached only by a value outside the enumerators, such as 2 cast to EpsKind.
  return "?";
}

const char* compressionName(EpsCompression c) {
  switch (c) {
    case EpsCompression::None: return "None";
    case EpsCompression::RunLength: return "RunLength";
    case EpsCompression::Flate: return "Flate";
  }
  return "?";
}

}  // namespace epswrite
