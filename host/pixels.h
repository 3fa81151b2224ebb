// Pixel layouts of image rows as the host's readers, writers and the filter
// hand them around, and the row conversions between them.
//
// A row is a packed run of samples, most significant bit first for samples
// below 8 bits; 16-bit samples are stored big-endian (as PNG and PNM have
// them).  Colour models:
//   Grey       one sample per pixel, 0 black .. max white
//   GreyAlpha  grey then alpha (alpha max = opaque)
//   Indexed    one index per pixel into `palette`
//   Rgb        red, green, blue
//   Rgba       red, green, blue, alpha
//   Cmyk       cyan, magenta, yellow, black (0 = no ink), as PostScript's
//              four-component colorimage draws them
#ifndef EPSFILTER_HOST_PIXELS_H
#define EPSFILTER_HOST_PIXELS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

enum class ColorModel { Grey, GreyAlpha, Indexed, Rgb, Rgba, Cmyk };

struct PaletteEntry {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

struct PixelFormat {
  ColorModel model = ColorModel::Grey;
  int32_t bitsPerSample = 8;           // 1, 2, 4, 8 or 16
  std::vector<PaletteEntry> palette;   // Indexed only, at most 256 entries
};

int32_t samplesPerPixel(ColorModel model);

// True if the combination is one the converters handle: Grey 1/2/4/8/16;
// Indexed 1/2/4/8 with 1..256 entries; GreyAlpha, Rgb, Rgba 8/16; Cmyk 8.
bool formatSupported(const PixelFormat& format);

// Bytes of one row of `width` pixels, or 0 if that exceeds `limit` (the
// product is computed in 64 bits, so no size can wrap).
size_t rowBytes(const PixelFormat& format, int64_t width,
                uint64_t limit = UINT32_MAX);

// Rec. 601 luma of an 8-bit colour, rounded: (299 R + 587 G + 114 B) / 1000.
inline uint8_t lumaOf(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

// A grey level composited over white by an 8-bit alpha, rounded.
inline uint8_t overWhite(uint8_t grey, uint8_t alpha) {
  return static_cast<uint8_t>(
      (static_cast<uint32_t>(grey) * alpha + 255u * (255u - alpha) + 127u) /
      255u);
}

// A 16-bit sample scaled to 8 bits, rounded.
inline uint8_t scale16To8(uint32_t v) {
  return static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
}

// The naive CMYK to RGB conversion of PostScript's colour model:
// R = 255 - min(255, C + K), and so on.
inline void cmykToRgb(const uint8_t* cmyk, uint8_t* rgb) {
  const uint32_t k = cmyk[3];
  for (int i = 0; i < 3; ++i) {
    const uint32_t ink = cmyk[i] + k;
    rgb[i] = static_cast<uint8_t>(ink >= 255u ? 0u : 255u - ink);
  }
}

// Converts one row of `width` pixels to 8-bit grey:  grey of 1, 2, 4 and
// 16 bits scaled to 8; palette entries through their grey; colour by the
// Rec. 601 luma; alpha composited over white; CMYK through RGB.  `out`
// holds `width` bytes.  The format must be supported.
void rowToGrey8(const PixelFormat& format, const uint8_t* in, int32_t width,
                uint8_t* out);

// Converts one row to 8-bit RGB (3 × width bytes), alpha over white.
void rowToRgb8(const PixelFormat& format, const uint8_t* in, int32_t width,
               uint8_t* out);

// Grey levels (0..255) of 1-, 2-, 4- and 8-bit grey samples: v × 255 / max.
uint8_t greyLevel(uint32_t sample, int32_t bits);

}  // namespace host

#endif
