// Bands: consecutive images that are pieces of one raster.  Programs that
// convert a file stored in strips (libtiff's tiff2ps at levels 2 and 3)
// paint it one image operator a strip, each placed where the one before
// ended.  The capture joins such bands into one image, which is what the
// description lists and what a load delivers.
//
// A band continues the image before it when it paints with the same
// operator, width, bits, colour space (with the same palette), decode and
// data sources, and its raster lies on the device exactly where the rows
// of the image before it go on: its image-to-device map is the previous
// one moved down by the rows already joined.  Whether the placement comes
// from the image matrix (tiff2ps moves its matrix) or from the CTM (a
// translate between bands) does not matter; only the map to the device
// counts.  An image that does not continue the one before stays an image
// of its own.
#ifndef EPSFILTER_PS_BANDS_H
#define EPSFILTER_PS_BANDS_H

#include <cstdint>

#include "ps/image.h"

struct PsBandChain {
  bool open;
  int32_t op;               // PsImageOperator of every band
  uint32_t sourceCount;
  PsImageParams joined;     // the first band's, with the height joined so far
  double device[6];         // the first band's image-to-device map
};

// Starts a chain with an image.  False where the image cannot be joined to
// (its matrix is degenerate): the chain then stays closed.
bool psBandStart(PsBandChain* chain, int32_t op, uint32_t sourceCount,
                 const PsImageParams& params);
// Whether `params` continues the chain's image, and the joined image would
// stay within the image bounds of ps/bounds.h and be deliverable.
bool psBandContinues(const PsBandChain& chain, int32_t op, uint32_t sourceCount,
                     const PsImageParams& params);
// The size of the joined image's rows as delivered (after a quarter turn
// the raster's height is their width); false if it cannot be delivered.
bool psBandDelivered(const PsBandChain& chain, int32_t* width, int32_t* height);
// Adds a band that continues the chain.
void psBandJoin(PsBandChain* chain, const PsImageParams& params);

#endif
