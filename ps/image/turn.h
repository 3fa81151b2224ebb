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

// Delivered rows that turnBlockRows makes at a time; the reader holds that
// many delivered rows.
constexpr int32_t TURN_BLOCK = 32;
inline int32_t turnBlockRows(const Plan& plan) {
  return plan.outHeight < TURN_BLOCK ? plan.outHeight : TURN_BLOCK;
}
// The distance between the rows of a block: a row and 64 bytes, rounded to
// 64, so that rows of a power-of-two length do not all fall into the same
// cache sets while a turn writes them side by side.
inline size_t blockStride(const Plan& plan) {
  return (plan.outRowBytes + 127) / 64 * 64;
}

// Delivered rows `first` .. first + count − 1 (count ≤ TURN_BLOCK) of the
// converted raster held at `raster` (plan.height rows of
// plan.rasterRowBytes), as plan.orient says: count rows of
// plan.outRowBytes at `out`, blockStride(plan) apart.  A turn gathers a block
// of columns in one pass down the raster, so each raster line it loads
// serves every row of the block.
void orientedRows(const uint8_t* raster, const Plan& plan, int32_t first,
                  int32_t count, uint8_t* out);

}  // namespace psimage

#endif
