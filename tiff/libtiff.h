// libtiff, loaded the first time the sibling is asked to read a file rather
// than when the sibling itself is loaded.  The EPS filter binds the sibling
// when it is loaded, for every host and every command; libtiff brings eight
// libraries of its own, whose loading cost a process that reads no DOS EPS
// file a millisecond and more at its start.
//
// The sibling's sources include this header in place of <tiffio.h>: it
// declares libtiff's types as usual, and names each function the sibling
// calls after a pointer in the table that libtiffLoad() fills in, so the
// calls read as libtiff's own.
#ifndef EPSFILTER_TIFF_LIBTIFF_H
#define EPSFILTER_TIFF_LIBTIFF_H

#include <tiffio.h>

namespace tiffsibling {

#define EPS_LIBTIFF_FUNCTIONS(X)                                                      \
  X(TIFFClientOpenExt) X(TIFFClose) X(TIFFComputeStrip) X(TIFFComputeTile)            \
  X(TIFFFindCODEC) X(TIFFGetField) X(TIFFGetFieldDefaulted) X(TIFFIsCODECConfigured)  \
  X(TIFFIsTiled) X(TIFFOpenOptionsAlloc) X(TIFFOpenOptionsFree)                       \
  X(TIFFOpenOptionsSetErrorHandlerExtR) X(TIFFOpenOptionsSetMaxSingleMemAlloc)        \
  X(TIFFOpenOptionsSetWarningHandlerExtR) X(TIFFRGBAImageBegin) X(TIFFRGBAImageEnd)   \
  X(TIFFRGBAImageGet) X(TIFFRGBAImageOK) X(TIFFReadBufferSetup)                       \
  X(TIFFReadEncodedStrip) X(TIFFReadEncodedTile) X(TIFFScanlineSize64)                \
  X(TIFFSetField) X(TIFFTileRowSize64) X(TIFFTileSize64)

struct LibTiff {
#define EPS_LIBTIFF_POINTER(name) decltype(&::name) name##_ = nullptr;
  EPS_LIBTIFF_FUNCTIONS(EPS_LIBTIFF_POINTER)
#undef EPS_LIBTIFF_POINTER
};

// The table, loading libtiff on the first call (thread-safe); null if it
// cannot be loaded or lacks a function, and then on every later call too.
// The entries ask before anything else; past them the table is there.
const LibTiff* libtiffLoad();
// The table once libtiffLoad() has succeeded.
extern const LibTiff* libtiffTable;

}  // namespace tiffsibling

#ifndef EPS_LIBTIFF_NO_NAMES
#define TIFFClientOpenExt (::tiffsibling::libtiffTable->TIFFClientOpenExt_)
#define TIFFClose (::tiffsibling::libtiffTable->TIFFClose_)
#define TIFFComputeStrip (::tiffsibling::libtiffTable->TIFFComputeStrip_)
#define TIFFComputeTile (::tiffsibling::libtiffTable->TIFFComputeTile_)
#define TIFFFindCODEC (::tiffsibling::libtiffTable->TIFFFindCODEC_)
#define TIFFGetField (::tiffsibling::libtiffTable->TIFFGetField_)
#define TIFFGetFieldDefaulted (::tiffsibling::libtiffTable->TIFFGetFieldDefaulted_)
#define TIFFIsCODECConfigured (::tiffsibling::libtiffTable->TIFFIsCODECConfigured_)
#define TIFFIsTiled (::tiffsibling::libtiffTable->TIFFIsTiled_)
#define TIFFOpenOptionsAlloc (::tiffsibling::libtiffTable->TIFFOpenOptionsAlloc_)
#define TIFFOpenOptionsFree (::tiffsibling::libtiffTable->TIFFOpenOptionsFree_)
#define TIFFOpenOptionsSetErrorHandlerExtR \
  (::tiffsibling::libtiffTable->TIFFOpenOptionsSetErrorHandlerExtR_)
#define TIFFOpenOptionsSetMaxSingleMemAlloc \
  (::tiffsibling::libtiffTable->TIFFOpenOptionsSetMaxSingleMemAlloc_)
#define TIFFOpenOptionsSetWarningHandlerExtR \
  (::tiffsibling::libtiffTable->TIFFOpenOptionsSetWarningHandlerExtR_)
#define TIFFRGBAImageBegin (::tiffsibling::libtiffTable->TIFFRGBAImageBegin_)
#define TIFFRGBAImageEnd (::tiffsibling::libtiffTable->TIFFRGBAImageEnd_)
#define TIFFRGBAImageGet (::tiffsibling::libtiffTable->TIFFRGBAImageGet_)
#define TIFFRGBAImageOK (::tiffsibling::libtiffTable->TIFFRGBAImageOK_)
#define TIFFReadEncodedStrip (::tiffsibling::libtiffTable->TIFFReadEncodedStrip_)
#define TIFFReadBufferSetup (::tiffsibling::libtiffTable->TIFFReadBufferSetup_)
#define TIFFReadEncodedTile (::tiffsibling::libtiffTable->TIFFReadEncodedTile_)
#define TIFFScanlineSize64 (::tiffsibling::libtiffTable->TIFFScanlineSize64_)
#define TIFFSetField (::tiffsibling::libtiffTable->TIFFSetField_)
#define TIFFTileRowSize64 (::tiffsibling::libtiffTable->TIFFTileRowSize64_)
#define TIFFTileSize64 (::tiffsibling::libtiffTable->TIFFTileSize64_)
#endif

#endif
