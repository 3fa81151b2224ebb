#include "ps/image/orient.h"

#include <cmath>

namespace psimage {

namespace {

// A matrix entry this much smaller than the largest counts as zero: rotate
// computes cos 90° as about 6e-17, and a skew of a millionth is invisible
// on any page.
constexpr double NEGLIGIBLE = 1e-6;

}  // namespace

Orientation orientationOf(const double m[6], const double c[6]) {
  const Orientation raster{false, false, false};
  // Points are row vectors: device = image · M⁻¹ · CTM; only the linear
  // parts matter for the direction.
  const double det = m[0] * m[3] - m[1] * m[2];
  if (!std::isfinite(det) || det == 0) return raster;
  const double ia = m[3] / det, ib = -m[1] / det;
  const double ic = -m[2] / det, id = m[0] / det;
  // t = (a b; c d): image x runs along device (a, b), image y along (c, d).
  const double a = ia * c[0] + ib * c[2];
  const double b = ia * c[1] + ib * c[3];
  const double cc = ic * c[0] + id * c[2];
  const double d = ic * c[1] + id * c[3];
  const double scale =
      std::fmax(std::fmax(std::fabs(a), std::fabs(b)),
                std::fmax(std::fabs(cc), std::fabs(d)));
  if (!std::isfinite(scale) || scale == 0) return raster;
  const double eps = scale * NEGLIGIBLE;
  auto zero = [eps](double v) { return std::fabs(v) <= eps; };

  if (zero(b) && zero(cc) && !zero(a) && !zero(d)) {
    // Rows stay rows.  Device y grows upwards, so rows that climb with the
    // image's y (d > 0) begin at the bottom of the page.
    return Orientation{false, a < 0, d > 0};
  }
  if (zero(a) && zero(d) && !zero(b) && !zero(cc)) {
    // Columns become rows: the image's x runs up the page when b > 0, so
    // its last column is the top row; its y runs leftwards when c < 0.
    return Orientation{true, cc < 0, b > 0};
  }
  return raster;
}

}  // namespace psimage
