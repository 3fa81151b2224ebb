// libtiff's access to a file, through the kernel's file services alone so
// that whatever file hooks are installed on this thread steer every access.
#ifndef EPSFILTER_TIFF_CLIENTIO_H
#define EPSFILTER_TIFF_CLIENTIO_H

#include "tiff/libtiff.h"

#include "frame/kernel.h"

namespace tiffsibling {

// The client data of one TIFF*: the kernel handle, and whether libtiff's
// close is to close it.  Lives as long as the TIFF* it was opened with.
struct ClientFile {
  KrnHandle handle = -1;
  bool ownsHandle = false;  // close the handle when libtiff closes
  bool closed = false;      // the handle has been closed through libtiff
};

// Opens file->handle, from its start, for reading through the kernel, with
// error and warning handlers that print nothing and a ceiling on libtiff's
// single allocations.  Null if it is not a TIFF that libtiff can open.
// Should the open fail, the handle has not been closed.
TIFF* openClient(ClientFile* file);

// TIFFClose, and the handle closed if the client owns it and libtiff did
// not close it (as after a failed open).
void closeClient(TIFF* tif, ClientFile* file);

}  // namespace tiffsibling

#endif
