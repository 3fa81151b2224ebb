// The kind an image is saved in by the host's EPS writer, and its rows
// converted to that kind: 1-bit stays 1-bit, grey stays grey, RGB and CMYK
// stay what they are, a palette takes the kind of its entries, 16-bit
// samples are rounded to 8 and alpha is composited over white.
#ifndef EPSFILTER_HOST_KINDROWS_H
#define EPSFILTER_HOST_KINDROWS_H

#include <cstdint>
#include <vector>

#include "host/pixels.h"
#include "write/epskind.h"

namespace host {

// The kind the pixels of `format` (a supported one) are saved in:
//   Grey 1-bit                                    Bilevel
//   Grey 2, 4, 8, 16-bit; GreyAlpha               Grey
//   Indexed, every entry black or white           Bilevel
//   Indexed, every entry grey                     Grey
//   Indexed otherwise; Rgb; Rgba                  Rgb
//   Cmyk                                          Cmyk
// Palette entries are judged after their alpha is composited over white.
epswrite::EpsKind kindOfFormat(const PixelFormat& format);

// Whether rows of `format` are already in the kind's layout, all but the
// padding bits of 1-bit rows (which convertRow clears in place).
bool rowsAreTheKinds(const PixelFormat& format, epswrite::EpsKind kind);

struct KindConverter {
  PixelFormat format;          // of the rows given
  epswrite::EpsKind kind = epswrite::EpsKind::Grey;
  std::vector<uint8_t> scratch;
};

// Sets a converter up for rows of `width` pixels; false if memory runs short.
bool openKindConverter(KindConverter* converter, const PixelFormat& format,
                       epswrite::EpsKind kind, int32_t width);

// One row of `width` pixels in the converter's format to the kind's layout
// (epswrite::kindRowBytes bytes at `out`, which may be `in` for rows
// rowsAreTheKinds).  Grey is rowToGrey8's, RGB
// rowToRgb8's; 1-bit is grey thresholded at 128, padding bits 0; CMYK from
// anything but CMYK puts the colour's complement in C, M and Y and no K.
void convertRow(KindConverter* converter, const uint8_t* in, int32_t width, uint8_t* out);

}  // namespace host

#endif
