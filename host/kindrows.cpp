/*
 * Picks the EPS kind that suits a pixel format and converts rows to that kind's layout.
 * openKindConverter must succeed before convertRow is called, because 1-bit and CMYK output may go
 * through the scratch buffer it sizes; rows must not be wider than the width given there. Formats
 * that need converting go through rowToGrey8 or rowToRgb8, with a further step for 1-bit and CMYK.
 */
#include "host/kindrows.h"

#include <cstring>
#include <new>

namespace host {

using epswrite::EpsKind;

EpsKind kindOfFormat(const PixelFormat& f) {
  switch (f.model) {
    case ColorModel::Grey: return f.bitsPerSample == 1 ? EpsKind::Bilevel : EpsKind::Grey;
    case ColorModel::GreyAlpha: return EpsKind::Grey;
    case ColorModel::Rgb:
    case ColorModel::Rgba: return EpsKind::Rgb;
    case ColorModel::Cmyk: return EpsKind::Cmyk;
    case ColorModel::Indexed: break;
  }
  // Both start true and are disproved entry by entry, so an empty palette gives Bilevel.
  bool grey = true, bilevel = true;
  for (const PaletteEntry& e : f.palette) {
    const uint8_t r = overWhite(e.red, e.alpha);
    const uint8_t g = overWhite(e.green, e.alpha);
    const uint8_t b = overWhite(e.blue, e.alpha);
    if (r != g || g != b) grey = false;
    if ((r != 0 && r != 255) || (g != 0 && g != 255) || (b != 0 && b != 255)) bilevel = false;
  }
  // Grey has to be tested first: pure red (255, 0, 0) consists of 0 and 255 only and so leaves
  // bilevel true.
  if (!grey) return EpsKind::Rgb;
  return bilevel ? EpsKind::Bilevel : EpsKind::Grey;
}

bool rowsAreTheKinds(const PixelFormat& f, EpsKind kind) {
  const bool eight = f.bitsPerSample == 8;
  switch (kind) {
    case EpsKind::Bilevel: return f.model == ColorModel::Grey && f.bitsPerSample == 1;
    case EpsKind::Grey: return f.model == ColorModel::Grey && eight;
    case EpsKind::Rgb: return f.model == ColorModel::Rgb && eight;
    case EpsKind::Cmyk: return f.model == ColorModel::Cmyk && eight;
  }
  return false;
}

bool openKindConverter(KindConverter* c, const PixelFormat& format, EpsKind kind,
                       int32_t width) {
  c->format = format;
  c->kind = kind;
  // A negative width counts as 0; the extra element below keeps the scratch buffer from being
  // empty even then.
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  try {
    // Room for one row as grey or RGB on the way to 1-bit or CMYK.
    if (kind == EpsKind::Bilevel) c->scratch.assign(w + 1, 0);
    if (kind == EpsKind::Cmyk && format.model != ColorModel::Cmyk) c->scratch.assign(3 * w + 1, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void convertRow(KindConverter* c, const uint8_t* in, int32_t width, uint8_t* out) {
  if (width <= 0) return;
  const auto w = static_cast<size_t>(width);
  switch (c->kind) {
    case EpsKind::Grey:
      rowToGrey8(c->format, in, width, out);
      return;
    case EpsKind::Rgb:
      // Rows that are RGB already go as they are: the common case, and the
      // whole of the conversion's cost otherwise.
      if (c->format.model == ColorModel::Rgb && c->format.bitsPerSample == 8) {
        std::memcpy(out, in, 3 * w);
        return;
      }
      rowToRgb8(c->format, in, width, out);
      return;
    case EpsKind::Bilevel: {
      const size_t bytes = (w + 7) / 8;
      if (c->format.model == ColorModel::Grey && c->format.bitsPerSample == 1) {
        // In place the row is already there and only its padding needs clearing.
        if (out != in) std::memcpy(out, in, bytes);
        // For w = 10 the last byte holds two pixels: 0xFF00 >> 2 is 0x3FC0, whose low byte 0xC0
        // keeps just the top two bits.
        if (w % 8) out[bytes - 1] = static_cast<uint8_t>(out[bytes - 1] & (0xFF00u >> (w % 8)));
        return;
      }
      uint8_t* grey = c->scratch.data();
      rowToGrey8(c->format, in, width, grey);
      // The loop only sets bits, so the row must start at zero. Pixel 10, if its grey is 128 or
      // more, sets 0x80 >> 2 = 0x20 in byte 1; a set bit is thus a light pixel.
      std::memset(out, 0, bytes);
      for (size_t x = 0; x < w; ++x)
        if (grey[x] >= 128) out[x >> 3] = static_cast<uint8_t>(out[x >> 3] | (0x80u >> (x & 7)));
      return;
    }
    case EpsKind::Cmyk: {
      if (c->format.model == ColorModel::Cmyk) {
        std::memcpy(out, in, 4 * w);
        return;
      }
      uint8_t* rgb = c->scratch.data();
      rowToRgb8(c->format, in, width, rgb);
      for (size_t x = 0; x < w; ++x) {
        // Red (255, 0, 0) becomes C 0, M 255, Y 255, and K is set to 0 below.
        for (size_t k = 0; k < 3; ++k) out[4 * x + k] = static_cast<uint8_t>(255 - rgb[3 * x + k]);
        out[4 * x + 3] = 0;
      }
      return;
    }
  }
}

}  // namespace host
