// PNG row filtering: the filter byte and the filtered bytes of one row,
// from the row and the one above it.
#ifndef EPSFILTER_HOST_PNGFILTER_H
#define EPSFILTER_HOST_PNGFILTER_H

#include <cstddef>
#include <cstdint>

namespace host {

enum PngFilter : uint8_t { PNG_NONE = 0, PNG_SUB = 1, PNG_UP = 2, PNG_AVERAGE = 3, PNG_PAETH = 4 };

// Writes out[0] = the filter type and out[1 .. n] the filtered row.  `row`
// and `above` hold n bytes (`above` is nullptr for the first row, which
// is then filtered as if above it were zeros); `bpp` is the bytes a pixel,
// at least 1.  `adaptive` picks the filter of least absolute sum, as
// libpng does by default; otherwise the row is written unfiltered.
// `scratch` has room for 4 * n bytes.
void pngFilterRow(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp,
                  bool adaptive, uint8_t* scratch, uint8_t* out);

}  // namespace host

#endif
