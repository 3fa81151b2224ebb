// Colour conversions of image capture: Lab and CMYK to 8-bit RGB, and the
// RGB colours of an Indexed space's lookup table.
#ifndef EPSFILTER_PS_IMAGE_COLOUR_H
#define EPSFILTER_PS_IMAGE_COLOUR_H

#include <cstdint>

struct PsImageParams;

namespace psimage {

// Lab (CIE 1976 L*a*b*, relative to a white point) to sRGB, prepared once
// for a white point.
//   fy = (L* + 16) / 116,  fx = fy + a*/500,  fz = fy − b*/200
//   X = Xw·f⁻¹(fx), Y = Yw·f⁻¹(fy), Z = Zw·f⁻¹(fz),
//     f⁻¹(t) = t³ if t > 6/29, else 3·(6/29)²·(t − 4/29)
//   XYZ adapted from the white point to D65 (0.95047, 1, 1.08883) by the
//   Bradford transform, then linear sRGB by the IEC 61966-2-1 matrix,
//   clamped to [0, 1], and companded: 12.92·c up to 0.0031308, else
//   1.055·c^(1/2.4) − 0.055; each channel × 255 rounded.
// A white point that is not three finite positive numbers is taken as D50
// (0.9642, 1, 0.8249), the white of most Lab data.
struct LabToRgb {
  double matrix[9];  // XYZ (relative to the white point) to linear sRGB
  double white[3];
};

void labToRgbInit(LabToRgb* conversion, const double whitePoint[3]);
void labToRgb(const LabToRgb* conversion, double l, double a, double b,
              uint8_t rgb[3]);

// PostScript's own CMYK to RGB: red = 1 − min(1, cyan + black), and so on.
void cmykToRgb(const uint8_t cmyk[4], uint8_t rgb[3]);

// The colour of every index 0 .. hival of an Indexed space, as red, green,
// blue (3 × (hival + 1) bytes at `rgb`).  Lookup bytes scale to each base
// component's range (0..1, or the Lab ranges); bytes past lookupLength read
// as 0.
void indexedColours(const PsImageParams* params, uint8_t* rgb);

}  // namespace psimage

#endif
