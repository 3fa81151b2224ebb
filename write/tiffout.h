// A DOS EPS file's TIFF preview, written by libtiff through client
// procedures into the open EPS file itself, as a section that begins at a
// given position: libtiff sees the section as a whole file of its own.
//
// It is built into the TIFF codec plug-in (host/codecs.h), not into the
// writer, so that only a save with a preview loads libtiff: the writer
// calls it through the TiffSectionFn its caller gives it.
#ifndef EPSFILTER_WRITE_TIFFOUT_H
#define EPSFILTER_WRITE_TIFFOUT_H

#include <cstdint>

#include "frame/kernel.h"
#include "write/previewscale.h"
#include "write/rowspool.h"

namespace epswrite {

// Writes the rows of `spool`, a preview of `shape`, as a TIFF section at
// byte `base` of `file`, with the resolution that makes it cover the page
// box pageWidth × pageHeight (in points).  1-bit previews are PackBits
// compressed, the others stored as they are.  *length receives the
// section's length.  RC_SUCCESS, RC_WRITE_ERROR, or RC_NO_MEMORY.
int32_t writeTiffSection(KrnHandle file, int64_t base, const PreviewShape& shape,
                         RowSpool* spool, int64_t pageWidth, int64_t pageHeight,
                         uint32_t* length);

typedef int32_t (*TiffSectionFn)(KrnHandle file, int64_t base, const PreviewShape& shape,
                                 RowSpool* spool, int64_t pageWidth, int64_t pageHeight,
                                 uint32_t* length);

}  // namespace epswrite

#endif
