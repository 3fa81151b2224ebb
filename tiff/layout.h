// What kind of image a TIFF directory holds, as far as this filter reads
// it: 1-, 4- and 8-bit grey and palette images, 24-bit RGB; uncompressed,
// PackBits or LZW; in strips or tiles.
#ifndef EPSFILTER_TIFF_LAYOUT_H
#define EPSFILTER_TIFF_LAYOUT_H

#include <tiffio.h>

#include <array>
#include <cstdint>

namespace tiffsibling {

struct Layout {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;   // 1, 4, 8 or 24
  uint32_t rowBytes = 0;      // bytes of one decoded row
  uint16_t photometric = 0;
  uint16_t bitsPerSample = 0;
  uint16_t compression = 0;
  bool tiled = false;
  uint32_t bandRows = 0;      // rows per strip, or tile length
  uint32_t tileWidth = 0;     // tiled only
  const char* compressionName = "";
};

// Ceiling on one decoded row and on one strip or tile row band: far above
// any preview, and small enough that every size derived from it fits in 32
// bits.
constexpr uint64_t MAX_BUFFER = uint64_t{256} << 20;

// Reads and checks the current directory.  False for anything this filter
// does not read, or sizes beyond its limits.
bool readLayout(TIFF* tif, Layout* layout);

// Bytes per row of the description's image size: rounded up to 4 bytes.
// False if width × height rows do not fit in 32 bits.
bool imageSize(const Layout& layout, uint32_t* size);

// The palette of a grey or palette image, entries of blue, green, red, 0:
// grey levels spread evenly from black to white (inverted for
// white-is-zero), or the file's colour map.  The count is 0 for RGB.
struct Palette {
  std::array<uint8_t, 256 * 4> entries{};
  int32_t count = 0;
};
bool readPalette(TIFF* tif, const Layout& layout, Palette* palette);

}  // namespace tiffsibling

#endif
