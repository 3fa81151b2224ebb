// What kind of image a TIFF directory holds and how this filter delivers
// its rows.  Every compression libtiff is built with is read; the samples
// go one of three ways:
//   Copy     rows as stored are rows as delivered: 1-, 4- and 8-bit grey
//            and palette images, 8-bit RGB, 8-bit CMYK, all in one plane;
//   Convert  samples this filter maps itself: 2-bit grey and palette to 8
//            bits, 16-bit samples to 8, separate planes interleaved, extra
//            samples dropped or, for alpha, composited over white;
//   Rgba     anything else libtiff's RGBA reader takes (YCbCr, CIE L*a*b*,
//            LogLuv, old-style JPEG, odd bit depths...), a strip or a row of
//            tiles at a time, delivered as 24-bit RGB over white.
// Delivered rows are 1, 4 or 8 bits per pixel with a palette, 24 bits of
// red, green, blue, or 32 bits of cyan, magenta, yellow, black (0 = no ink).
// They are delivered as the picture is shown, turned by the Orientation tag
// (turn.h); width and height here are the stored image's.
#ifndef EPSFILTER_TIFF_LAYOUT_H
#define EPSFILTER_TIFF_LAYOUT_H

#include "tiff/libtiff.h"

#include <array>
#include <cstdint>

namespace tiffsibling {

enum class Route : uint8_t { Copy, Convert, Rgba };

// What the first extra sample is.  Other extra samples are dropped.
enum class Alpha : uint8_t { None, Associated, Unassociated };

// The most planes Convert reads: four inks and an alpha.
constexpr uint32_t MAX_PLANES = 5;

struct Layout {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;   // delivered: 1, 4, 8, 24 or 32
  uint32_t rowBytes = 0;      // bytes of one stored row in the delivered depth
  uint16_t photometric = 0;
  uint16_t bitsPerSample = 0;
  uint16_t compression = 0;
  Route route = Route::Copy;

  // The picture as shown: orientations 5 to 8 swap width and height.
  uint16_t orientation = ORIENTATION_TOPLEFT;  // 1 to 8
  int32_t shownWidth = 0;
  int32_t shownHeight = 0;
  uint32_t shownRowBytes = 0;  // bytes of one delivered row

  // Copy and Convert: the samples as libtiff decodes them.
  uint16_t samples = 1;       // samples per pixel in the file
  uint16_t channels = 1;      // colour samples: 1 grey or index, 3, 4 inks
  Alpha alpha = Alpha::None;  // the sample behind the channels
  bool inkLike = false;       // 0 is white: min-is-white grey, CMYK
  bool separate = false;      // one plane per sample
  uint32_t planes = 1;        // planes read: channels (+ alpha) or 1
  uint32_t planeRowBytes = 0; // bytes of one decoded row of one plane

  bool tiled = false;
  uint32_t bandRows = 0;      // rows per strip, or tile length
  uint32_t tileWidth = 0;     // tiled only
  const char* compressionName = "";
};

// Ceiling on one decoded row and on one strip or tile row band, all planes
// or the RGBA raster together: far above any preview, and small enough that
// every size derived from it fits in 32 bits.
constexpr uint64_t MAX_BUFFER = uint64_t{256} << 20;

// Reads and checks the current directory.  False for anything this filter
// does not read, or sizes beyond its limits.  For JPEG-compressed YCbCr it
// asks libtiff's codec for RGB, so the TIFF* is changed.
bool readLayout(TIFF* tif, Layout* layout);

// Bytes per row of the description's image size, of the shown picture:
// rounded up to 4 bytes.  False if width × height rows do not fit in 32
// bits.
bool imageSize(const Layout& layout, uint32_t* size);

// The palette of a delivered image of 8 bits or fewer, entries of blue,
// green, red, 0: grey levels spread evenly from black to white (inverted
// for min-is-white), or the file's colour map.  The count is 0 for 24 and
// 32 bits.
struct Palette {
  std::array<uint8_t, 256 * 4> entries{};
  int32_t count = 0;
};
bool readPalette(TIFF* tif, const Layout& layout, Palette* palette);

}  // namespace tiffsibling

#endif
