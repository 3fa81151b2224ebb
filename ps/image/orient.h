// Which way an image's raster lands on the page.
#ifndef EPSFILTER_PS_IMAGE_ORIENT_H
#define EPSFILTER_PS_IMAGE_ORIENT_H

namespace psimage {

// How the delivered rows are read out of the image's own raster (w × h,
// row 0 first in the data).  Delivered pixel j of delivered row r is the
// raster pixel (x, y):
//   no turn:  x = mirrorX ? w−1−j : j,   y = flipY ? h−1−r : r
//   turn:     x = flipY ? w−1−r : r,     y = mirrorX ? h−1−j : j
// so a turn delivers h pixels a row and w rows.
struct Orientation {
  bool turn;
  bool mirrorX;  // the pixels of a delivered row run from the far end
  bool flipY;    // the delivered rows run from the far end
};

// From the image matrix (user space to image space) and the CTM (user space
// to device space, y up): the orientation that shows the rows as the page
// does, top row first and leftmost pixel first.  Only axis-aligned
// transforms (every multiple of 90°, mirrored or not) turn or mirror; skew,
// other angles, a degenerate or non-finite matrix keep the raster as it is
// (all false).
Orientation orientationOf(const double imageMatrix[6], const double ctm[6]);

}  // namespace psimage

#endif
