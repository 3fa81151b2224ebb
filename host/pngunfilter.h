// PNG row unfiltering: a row's bytes back from the filtered ones, in place,
// given the unfiltered row above it.
#ifndef EPSFILTER_HOST_PNGUNFILTER_H
#define EPSFILTER_HOST_PNGUNFILTER_H

#include <cstddef>
#include <cstdint>

namespace host {

// Undoes filter `type` (0 none, 1 Sub, 2 Up, 3 Average, 4 Paeth) on the n
// bytes of `row`.  `above` is the row above, already unfiltered (n bytes),
// or nullptr for an image's first row, which has zeros above it.  `bpp` is
// the bytes a pixel, rounded up, at least 1.  False for a type above 4
// (the row is then left as it was).
bool pngUnfilterRow(uint8_t type, uint8_t* row, const uint8_t* above, size_t n, size_t bpp);
// The same over the bytes [begin, end) of the row alone, those before
// `begin` done, and of the row above those before `end`: it reads nothing
// of the row above from `end` on, so that the row above may be unfiltered
// meanwhile on another thread, a span ahead.  For bpp 3 and 4 both are
// best multiples of bpp.
bool pngUnfilterSpan(uint8_t type, uint8_t* row, const uint8_t* above, size_t n, size_t bpp,
                     size_t begin, size_t end);

// Unfilters `count` rows of n bytes, each after its filter byte, `stride`
// bytes apart from `first` on; `above` as above.  The rows done: fewer
// than `count` where a row's type is above 4.
size_t pngUnfilterRows(uint8_t* first, size_t stride, size_t count, const uint8_t* above, size_t n,
                       size_t bpp);

}  // namespace host

#endif
