// One row of an image's samples to one row of the delivered format, in the
// raster's own orientation.
#ifndef EPSFILTER_PS_IMAGE_CONVERT_H
#define EPSFILTER_PS_IMAGE_CONVERT_H

#include <cstdint>

#include "ps/image/colour.h"
#include "ps/image/plan.h"

struct PsImageParams;

namespace psimage {

// Tables built once for an image.  A sample v of component k decodes to
// lo[k] + v × step[k], clamped to [min[k], max[k]]: for the device spaces a
// level in [0, 1] delivered as round(level × 255), for Lab the component
// itself, for Indexed an index rounded to the nearest integer.
struct Converter {
  Plan plan;
  int32_t space;
  double lo[4], step[4], min[4], max[4];
  bool plain[4];        // the default Decode: exact integer rounding
  int32_t hival;
  // Samples of up to 12 bits go through tables; 16-bit ones are computed.
  uint8_t level[4][4096];
  uint16_t index[4096];
  uint8_t rgb[4096 * 3];  // IndexRgb: the colour of every index
  LabToRgb lab;
};

void converterInit(Converter* converter, const PsImageParams* params,
                   const Plan& plan);

// Converts one row: `sources` holds one pointer (a row of interleaved
// samples, plan.sourceRowBytes bytes) or, for a planar image, one a
// component.  Writes plan.rasterRowBytes bytes at `out`; the bits past the
// last pixel of a 1- or 4-bit row are 0.
void convertRow(const Converter* converter, const uint8_t* const* sources,
                uint8_t* out);

// The bits of the last byte of a packed row that hold no pixel, cleared.
void clearPadding(uint8_t* row, uint64_t pixels, int32_t bits);

}  // namespace psimage

#endif
