/*
 * Turns packed image rows into 8-bit grey or RGB, one row a call, with no state kept between
 * calls. Direct colour samples are pulled out by number and brought to 8 bits before luma or alpha
 * arithmetic; indexed samples go through the palette, and CMYK bytes are read in place. The
 * converters check neither the depth nor the buffers, so the format must satisfy formatSupported
 * and `in` must hold the bytes rowBytes gives for that width.
 */
#include "host/pixels.h"

#include <cstring>

namespace host {

namespace {

// Sample number `index` of a packed row.
inline uint32_t sampleAt(const uint8_t* row, size_t index, int32_t bits) {
  switch (bits) {
    case 1: return (row[index >> 3] >> (7 - (index & 7))) & 1u;
    // Sample 5 at 2 bits is in byte 5 >> 2 = 1, shifted down by 6 - 2 * 1 = 4, so bits 5 and 4 of
    // that byte.
    case 2: return (row[index >> 2] >> (6 - 2 * (index & 3))) & 3u;
    case 4: return (row[index >> 1] >> (index & 1 ? 0 : 4)) & 15u;
    case 8: return row[index];
    default:
      // Every depth not named above is read as two bytes, so an unsupported depth would run past a
      // shorter row.
      return (static_cast<uint32_t>(row[2 * index]) << 8) | row[2 * index + 1];
  }
}

// A sample of any depth as an 8-bit level.
inline uint8_t level8(uint32_t sample, int32_t bits) {
  return bits == 16 ? scale16To8(sample) : greyLevel(sample, bits);
}

// Per-index grey of a palette, alpha composited over white.
std::array<uint8_t, 256> paletteGrey(const PixelFormat& format) {
  // Entries beyond the palette stay 0, so an index past its end comes out black, as in rowToRgb8.
  std::array<uint8_t, 256> grey{};
  grey.fill(0);
  const size_t n = format.palette.size() < 256 ? format.palette.size() : 256;
  for (size_t i = 0; i < n; ++i) {
    const PaletteEntry& e = format.palette[i];
    // Luma first, then alpha: pure red at alpha 128 has luma 76 and becomes 165 over white.
    grey[i] = overWhite(lumaOf(e.red, e.green, e.blue), e.alpha);
  }
  return grey;
}

}  // namespace

uint8_t greyLevel(uint32_t sample, int32_t bits) {
  switch (bits) {
    case 1: return sample ? 255 : 0;
    // 255 / 3 = 85 and, for 4 bits, 255 / 15 = 17 are whole, so the scaling is exact: a 2-bit 2
    // gives 170, a 4-bit 9 gives 153.
    case 2: return static_cast<uint8_t>(sample * 85u);
    case 4: return static_cast<uint8_t>(sample * 17u);
    // Only the low byte survives here, which is why level8 sends 16-bit samples to scale16To8
    // instead.
    default: return static_cast<uint8_t>(sample);
  }
}

int32_t samplesPerPixel(ColorModel model) {
  switch (model) {
    case ColorModel::Grey:
    case ColorModel::Indexed: return 1;
    case ColorModel::GreyAlpha: return 2;
    case ColorModel::Rgb: return 3;
    case ColorModel::Rgba:
    case ColorModel::Cmyk: return 4;
  }
  return 1;
}

bool formatSupported(const PixelFormat& f) {
  const int32_t b = f.bitsPerSample;
  switch (f.model) {
    case ColorModel::Grey: return b == 1 || b == 2 || b == 4 || b == 8 || b == 16;
    // The palette may be shorter than the depth can address: 3 entries at 2 bits pass, and index 3
    // then draws black.
    case ColorModel::Indexed:
      return (b == 1 || b == 2 || b == 4 || b == 8) && !f.palette.empty() &&
             f.palette.size() <= 256;
    case ColorModel::GreyAlpha:
    case ColorModel::Rgb:
    case ColorModel::Rgba: return b == 8 || b == 16;
    case ColorModel::Cmyk: return b == 8;
  }
  return false;
}

// A result of 0 also comes from a zero, negative or over-wide width, so callers can't take it to
// mean only that the limit was exceeded.
size_t rowBytes(const PixelFormat& format, int64_t width, uint64_t limit) {
  if (width < 0) return 0;
  // width < 2^63, samples <= 4, bits <= 16: the product stays below 2^69 only
  // in theory, so the width is bounded first.
  if (static_cast<uint64_t>(width) > (uint64_t{1} << 40)) return 0;
  // With the width at most 2^40, 4 samples of 16 bits make at most 2^46 bits.
  const uint64_t bits = static_cast<uint64_t>(width) *
                        static_cast<uint64_t>(samplesPerPixel(format.model)) *
                        static_cast<uint64_t>(format.bitsPerSample);
  // Rounds up to whole bytes: 10 pixels of 1 bit take 17 / 8 = 2 bytes, the last 6 bits being
  // padding.
  const uint64_t bytes = (bits + 7) / 8;
  if (bytes > limit || bytes > SIZE_MAX) return 0;
  return static_cast<size_t>(bytes);
}

void rowToGrey8(const PixelFormat& f, const uint8_t* in, int32_t width,
                uint8_t* out) {
  if (width <= 0) return;
  const auto w = static_cast<size_t>(width);
  const int32_t b = f.bitsPerSample;
  switch (f.model) {
    case ColorModel::Grey:
      if (b == 8) {
        // memcpy needs `in` and `out` not to overlap.
        std::memcpy(out, in, w);
      } else {
        for (size_t x = 0; x < w; ++x) out[x] = level8(sampleAt(in, x, b), b);
      }
      return;
    case ColorModel::Indexed: {
      // The table is rebuilt on each call, so each pixel of the row costs just a lookup.
      const auto grey = paletteGrey(f);
      // The mask keeps the index inside the 256-entry table whatever the depth.
      for (size_t x = 0; x < w; ++x) out[x] = grey[sampleAt(in, x, b) & 255u];
      return;
    }
    case ColorModel::GreyAlpha:
      for (size_t x = 0; x < w; ++x)
        out[x] = overWhite(level8(sampleAt(in, 2 * x, b), b),
                           level8(sampleAt(in, 2 * x + 1, b), b));
      return;
    case ColorModel::Rgb:
      for (size_t x = 0; x < w; ++x)
        out[x] = lumaOf(level8(sampleAt(in, 3 * x, b), b),
                        level8(sampleAt(in, 3 * x + 1, b), b),
                        level8(sampleAt(in, 3 * x + 2, b), b));
      return;
    case ColorModel::Rgba:
      for (size_t x = 0; x < w; ++x)
        out[x] = overWhite(lumaOf(level8(sampleAt(in, 4 * x, b), b),
                                  level8(sampleAt(in, 4 * x + 1, b), b),
                                  level8(sampleAt(in, 4 * x + 2, b), b)),
                           level8(sampleAt(in, 4 * x + 3, b), b));
      return;
    case ColorModel::Cmyk:
      for (size_t x = 0; x < w; ++x) {
        uint8_t rgb[3];
        // Stepping 4 bytes a pixel holds only for 8-bit samples, the one CMYK depth
        // formatSupported accepts. Ink 200, 0, 0 with black 100 gives RGB 0, 155, 155 and grey
        // 109.
        cmykToRgb(in + 4 * x, rgb);
        out[x] = lumaOf(rgb[0], rgb[1], rgb[2]);
      }
      return;
  }
}

void rowToRgb8(const PixelFormat& f, const uint8_t* in, int32_t width,
               uint8_t* out) {
  if (width <= 0) return;
  const auto w = static_cast<size_t>(width);
  const int32_t b = f.bitsPerSample;
  for (size_t x = 0; x < w; ++x) {
    uint8_t* o = out + 3 * x;
    switch (f.model) {
      case ColorModel::Grey:
        o[0] = o[1] = o[2] = level8(sampleAt(in, x, b), b);
        break;
      case ColorModel::GreyAlpha:
        o[0] = o[1] = o[2] = overWhite(level8(sampleAt(in, 2 * x, b), b),
                                       level8(sampleAt(in, 2 * x + 1, b), b));
        break;
      case ColorModel::Indexed: {
        const uint32_t i = sampleAt(in, x, b);
        // Guards the palette access, since a row can hold indices the palette has no entry for.
        if (i < f.palette.size()) {
          const PaletteEntry& e = f.palette[i];
          o[0] = overWhite(e.red, e.alpha);
          o[1] = overWhite(e.green, e.alpha);
          o[2] = overWhite(e.blue, e.alpha);
        } else {
          o[0] = o[1] = o[2] = 0;  // an index past the palette draws black
        }
        break;
      }
      case ColorModel::Rgb:
        for (size_t c = 0; c < 3; ++c) o[c] = level8(sampleAt(in, 3 * x + c, b), b);
        break;
      case ColorModel::Rgba: {
        const uint8_t a = level8(sampleAt(in, 4 * x + 3, b), b);
        // Each channel is composited on its own with the pixel's one alpha; at alpha 0 all three
        // become 255, white.
        for (size_t c = 0; c < 3; ++c)
          o[c] = overWhite(level8(sampleAt(in, 4 * x + c, b), b), a);
        break;
      }
      case ColorModel::Cmyk:
        cmykToRgb(in + 4 * x, o);
        break;
    }
  }
}

}  // namespace host
