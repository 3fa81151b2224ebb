/*
 * Turns Lab and CMYK colours into 8-bit RGB and expands an Indexed lookup into RGB triples.
 * labToRgbInit folds the white point adaptation and the sRGB matrix into one 3×3 matrix, so it has
 * to run before labToRgb, which is left with the cube step, one matrix product and companding.
 * indexedColours sends each entry to the conversion its base space needs.
 */
#include "ps/image/colour.h"

#include <cmath>
#include <cstddef>

#include "ps/image.h"

namespace psimage {

namespace {

constexpr double D50[3] = {0.9642, 1.0, 0.8249};
constexpr double D65[3] = {0.95047, 1.0, 1.08883};

// Bradford cone response and its inverse.
constexpr double BRADFORD[9] = {0.8951, 0.2664, -0.1614,   //
                                -0.7502, 1.7135, 0.0367,   //
                                0.0389, -0.0685, 1.0296};
constexpr double BRADFORD_INVERSE[9] = {0.9869929, -0.1470543, 0.1599627,  //
                                        0.4323053, 0.5183603, 0.0492912,   //
                                        -0.0085287, 0.0400428, 0.9684867};
// XYZ (D65) to linear sRGB.
constexpr double XYZ_TO_SRGB[9] = {3.2404542, -1.5371385, -0.4985314,  //
                                   -0.9692660, 1.8760108, 0.0415560,   //
                                   0.0556434, -0.2040259, 1.0572252};

// `out` must not overlap x or y: its entries are written while later ones still read the inputs.
void multiply(const double* x, const double* y, double* out) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += x[3 * r + k] * y[3 * k + c];
      out[3 * r + c] = s;
    }
}

void apply(const double* m, const double* v, double* out) {
  for (int r = 0; r < 3; ++r)
    out[r] = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2];
}

// Both branches give (6/29)³ at t = 6/29, so the curve has no jump there. L* = 0 gives t = 16/116
// = 4/29, and so 0.
double inverseF(double t) {
  constexpr double delta = 6.0 / 29.0;
  return t > delta ? t * t * t : 3 * delta * delta * (t - 4.0 / 29.0);
}

uint8_t companded(double c) {
  // The range is settled before the cast, since converting a double that does not fit in uint8_t
  // is undefined.
  if (!(c > 0)) return 0;  // also NaN
  if (c >= 1) return 255;
  const double v = c <= 0.0031308 ? 12.92 * c
                                  : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
  return static_cast<uint8_t>(v * 255 + 0.5);
}

}  // namespace

void labToRgbInit(LabToRgb* conv, const double whitePoint[3]) {
  bool usable = true;
  for (int i = 0; i < 3; ++i)
    usable = usable && std::isfinite(whitePoint[i]) && whitePoint[i] > 0;
  const double* white = usable ? whitePoint : D50;
  for (int i = 0; i < 3; ++i) conv->white[i] = white[i];

  double source[3], target[3];
  apply(BRADFORD, white, source);
  apply(BRADFORD, D65, target);
  double scaled[9];  // diag(target / source) · BRADFORD
  // Each cone row is scaled by its own ratio. A D65 white point makes the ratios 1, which leaves
  // about XYZ_TO_SRGB alone.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      scaled[3 * r + c] = BRADFORD[3 * r + c] * target[r] / source[r];
  double adapt[9];
  multiply(BRADFORD_INVERSE, scaled, adapt);
  multiply(XYZ_TO_SRGB, adapt, conv->matrix);
}

void labToRgb(const LabToRgb* conv, double l, double a, double b,
              uint8_t rgb[3]) {
  const double fy = (l + 16) / 116;
  // L* = 100 with a* = b* = 0 makes the three arguments 1, so xyz is the white point itself and
  // comes out as white.
  const double xyz[3] = {conv->white[0] * inverseF(fy + a / 500),
                         conv->white[1] * inverseF(fy),
                         conv->white[2] * inverseF(fy - b / 200)};
  double linear[3];
  apply(conv->matrix, xyz, linear);
  for (int i = 0; i < 3; ++i) rgb[i] = companded(linear[i]);
}

void cmykToRgb(const uint8_t cmyk[4], uint8_t rgb[3]) {
  const uint32_t k = cmyk[3];
  for (int i = 0; i < 3; ++i) {
    // The sum may pass 255: cyan 200 with black 100 gives 300, so red is 0; magenta 20 gives 120,
    // so green is 135.
    const uint32_t ink = cmyk[i] + k;
    rgb[i] = static_cast<uint8_t>(ink >= 255 ? 0 : 255 - ink);
  }
}

void indexedColours(const PsImageParams* p, uint8_t* rgb) {
  const int32_t n = p->baseSpace == PS_SPACE_GRAY ? 1
                    : p->baseSpace == PS_SPACE_CMYK ? 4
                                                    : 3;
  // A null lookup counts as empty, so every entry is zero bytes: black for grey and RGB, but white
  // for CMYK.
  const size_t available = p->lookup ? p->lookupLength : 0;
  LabToRgb lab{};
  if (p->baseSpace == PS_SPACE_LAB) labToRgbInit(&lab, p->whitePoint);
  for (int32_t i = 0; i <= p->hival; ++i) {
    uint8_t entry[4] = {0, 0, 0, 0};
    for (int32_t k = 0; k < n; ++k) {
      const size_t at = static_cast<size_t>(i) * static_cast<size_t>(n) +
                        static_cast<size_t>(k);
      if (at < available) entry[k] = p->lookup[at];
    }
    uint8_t* out = rgb + 3 * static_cast<size_t>(i);
    switch (p->baseSpace) {
      case PS_SPACE_GRAY: out[0] = out[1] = out[2] = entry[0]; break;
      case PS_SPACE_CMYK: cmykToRgb(entry, out); break;
      case PS_SPACE_LAB: {
        const double l = entry[0] * (100.0 / 255.0);
        // Byte 51 in a range of −100..100 gives −100 + 51 × 200 / 255 = −60.
        const double a = p->range[0] + entry[1] * (p->range[1] - p->range[0]) / 255.0;
        const double b = p->range[2] + entry[2] * (p->range[3] - p->range[2]) / 255.0;
        labToRgb(&lab, l, a, b, out);
        break;
      }
      default: out[0] = entry[0]; out[1] = entry[1]; out[2] = entry[2]; break;
    }
  }
}

}  // namespace psimage
