// The decisions for one image, taken once from its parameters: how its
// samples are read, what each row becomes, and which way the rows go out.
#ifndef EPSFILTER_PS_IMAGE_PLAN_H
#define EPSFILTER_PS_IMAGE_PLAN_H

#include <cstddef>
#include <cstdint>

#include "ps/image/orient.h"

struct PsImageParams;
struct PsImageFormat;

namespace psimage {

// How a row of samples becomes a row of the delivered format.
enum class Convert : int32_t {
  Copy,      // the samples are the delivered bytes
  Invert,    // every sample inverted (Decode [1 0]) at its own depth
  Planar8,   // 8-bit planes with the default Decode, interleaved
  Levels,    // each sample through its component's Decode to 8 bits
  Lab,       // Lab samples to 8-bit RGB
  Index,     // Indexed: each sample to an 8-bit index into the palette
  IndexRgb   // Indexed: each sample to the RGB of its index
};

struct Plan {
  int32_t width;       // the image's own raster
  int32_t height;
  int32_t bits;        // bits a sample
  int32_t components;  // samples a pixel
  bool planar;         // one source a component (and more than one)
  size_t sourceRowBytes;  // a row of one source
  int32_t outBits;        // bits a delivered pixel
  size_t rasterRowBytes;  // a converted row, in the raster's orientation
  int32_t outWidth;       // as delivered
  int32_t outHeight;
  size_t outRowBytes;
  Convert convert;
  Orientation orient;
  bool whole;  // rows held until the last, to turn or flip
};

// Checks the parameters and decides; false for parameters that cannot be
// delivered (out of range, or rows whose sizes pass 2³¹ − 1 bytes).
bool makePlan(const PsImageParams* params, Plan* plan);

// The format that a plan delivers, palette included.
void formatOf(const PsImageParams* params, const Plan& plan,
              PsImageFormat* format);

// Bytes of `pixels` pixels of `bits` bits, rounded up to whole bytes.
inline uint64_t packedBytes(uint64_t pixels, uint64_t bits) {
  return (pixels * bits + 7) / 8;
}

}  // namespace psimage

#endif
