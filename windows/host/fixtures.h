// Files the Windows test host feeds to the filter.
#ifndef EPSFILTER_WINDOWS_HOST_FIXTURES_H
#define EPSFILTER_WINDOWS_HOST_FIXTURES_H

#include <string>

#include "harness.h"
#include "hostcalls.h"

namespace winhost {

// An uncompressed single-strip 8-bit grey TIFF of the image, little-endian.
Bytes greyTiff(const Image& image);

// A DOS EPS binary file: the 30-byte header, a short PostScript section,
// the TIFF section at tiffOffset (tiffOffset 0 writes a header that names
// no TIFF preview, with the TIFF bytes still in the file), then `trailing`
// bytes that belong to no section.
struct DosEps {
  Bytes bytes;
  uint32_t tiffOffset = 0;
  uint32_t tiffLength = 0;
};
DosEps dosEps(const Bytes& tiff, uint32_t padding, uint32_t trailing,
              bool namePreview = true);

// The 384-byte file that a save of the 4 x 2 image with rows 00 10 A0 FF
// and 7F 80 09 0A gives.
std::string example4x2File();
Image example4x2Image();

}  // namespace winhost

#endif
