// Moving pixels for the orientation: a row mirrored, and the delivered rows
// of a held raster turned or flipped.
#ifndef EPSFILTER_PS_IMAGE_TURN_H
#define EPSFILTER_PS_IMAGE_TURN_H

#include <cstddef>
#include <cstdint>

#include "ps/image/plan.h"

namespace psimage {

// `out` = the `width` pixels of `in` (`bits` each: 1, 4, 8, 24 or 32) in
// reverse order.  The rows must not overlap.
void mirrorRow(const uint8_t* in, uint8_t* out, int32_t width, int32_t bits);

// Delivered row `r` (0 .. plan.outHeight − 1) of the converted raster held
// at `raster` (plan.height rows of plan.rasterRowBytes), as plan.orient
// says; writes plan.outRowBytes bytes at `out`.
void orientedRow(const uint8_t* raster, const Plan& plan, int32_t r,
                 uint8_t* out);

}  // namespace psimage

#endif
