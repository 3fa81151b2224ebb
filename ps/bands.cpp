#include "ps/bands.h"

#include <cmath>
#include <cstring>

#include "ps/bounds.h"
#include "ps/image/plan.h"
#include "ps/interp.h"

namespace {

// The map from the image's space to the device: the inverse of the image
// matrix, then the CTM (PostScript's row-vector order).  False for a
// matrix without an inverse.
bool imageToDevice(const PsImageParams& p, double out[6]) {
  double inverse[6];
  if (!psMatrixInvert(p.imageMatrix, inverse)) return false;
  psMatrixMultiply(inverse, p.ctm, out);
  for (int i = 0; i < 6; ++i)
    if (!std::isfinite(out[i])) return false;
  return true;
}

// Everything but the height and the placement: what makes two images
// samples of one raster.
bool sameSamples(const PsImageParams& a, const PsImageParams& b) {
  if (a.width != b.width || a.bitsPerComponent != b.bitsPerComponent ||
      a.components != b.components || a.space != b.space ||
      a.multipleSources != b.multipleSources || a.hasDecode != b.hasDecode ||
      a.maskPaintsOnes != b.maskPaintsOnes)
    return false;
  if (a.hasDecode &&
      std::memcmp(a.decode, b.decode, sizeof(double) * 2 * static_cast<size_t>(a.components)) != 0)
    return false;
  if (a.space == PS_SPACE_LAB || a.baseSpace == PS_SPACE_LAB) {
    if (std::memcmp(a.whitePoint, b.whitePoint, sizeof a.whitePoint) != 0 ||
        std::memcmp(a.range, b.range, sizeof a.range) != 0)
      return false;
  }
  if (a.space == PS_SPACE_INDEXED) {
    if (a.baseSpace != b.baseSpace || a.hival != b.hival || a.lookupLength != b.lookupLength)
      return false;
    if (a.lookup != b.lookup &&
        (!a.lookup || !b.lookup || std::memcmp(a.lookup, b.lookup, a.lookupLength) != 0))
      return false;
  }
  return true;
}

// Within a millionth of a device pixel: computed placements (a translate
// by a real, a matrix entry that is a quotient) round a little, a band
// placed anywhere else is off by a whole row or more.
bool near(double a, double b, double scale) { return std::fabs(a - b) <= 1e-6 * scale; }

}  // namespace

bool psBandStart(PsBandChain* chain, int32_t op, uint32_t sourceCount,
                 const PsImageParams& params) {
  std::memset(chain, 0, sizeof *chain);
  if (!imageToDevice(params, chain->device)) return false;
  chain->open = true;
  chain->op = op;
  chain->sourceCount = sourceCount;
  chain->joined = params;
  return true;
}

bool psBandContinues(const PsBandChain& chain, int32_t op, uint32_t sourceCount,
                     const PsImageParams& params) {
  if (!chain.open || op != chain.op || sourceCount != chain.sourceCount ||
      !sameSamples(chain.joined, params))
    return false;
  double d[6];
  if (!imageToDevice(params, d)) return false;
  const double* f = chain.device;
  const double scale = std::fabs(f[0]) + std::fabs(f[1]) + std::fabs(f[2]) + std::fabs(f[3]);
  const double rows = chain.joined.height;
  if (!near(d[0], f[0], scale) || !near(d[1], f[1], scale) || !near(d[2], f[2], scale) ||
      !near(d[3], f[3], scale) || !near(d[4], f[4] + f[2] * rows, scale) ||
      !near(d[5], f[5] + f[3] * rows, scale))
    return false;
  // The joined image keeps to the bounds every image keeps to.
  const uint64_t height = static_cast<uint64_t>(chain.joined.height) +
                          static_cast<uint64_t>(params.height);
  if (height > static_cast<uint64_t>(psbounds::IMAGE_SIDE) ||
      height * static_cast<uint64_t>(params.width) > psbounds::IMAGE_PIXELS)
    return false;
  PsImageParams joined = chain.joined;
  joined.height = static_cast<int32_t>(height);
  // The plan alone: the format would also build a palette, at every band.
  psimage::Plan plan;
  return psimage::makePlan(&joined, &plan);
}

bool psBandDelivered(const PsBandChain& chain, int32_t* width, int32_t* height) {
  psimage::Plan plan;
  if (!psimage::makePlan(&chain.joined, &plan)) return false;
  *width = plan.outWidth;
  *height = plan.outHeight;
  return true;
}

void psBandJoin(PsBandChain* chain, const PsImageParams& params) {
  chain->joined.height += params.height;
}
