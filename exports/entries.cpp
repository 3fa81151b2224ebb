// fltInfo, fltLoad and fltSave: which reader or writer serves a call.
//
// Readers are asked in a fixed order.  fltInfo probes the first bytes: a
// DOS EPS header goes to the preview delegation, anything else to the
// statement analysis.  A further reader of text files (the PostScript
// evaluator, ps/) joins behind the analysis in describeText and
// loadRaster, and is asked only where the analysis answers RC_NOT_MINE, so
// that every file the analysis reads keeps its result.
#include "exports/entries.h"

#include "frame/atexit.h"
#include "frame/kernel.h"
#include "read/analysis.h"
#include "read/hexload.h"
#include "read/preview.h"
#include "read/statement.h"
#include "write/epswriter.h"

namespace {

// A file that is not DOS EPS.  buffer holds its first DOS_EPS_HEADER_SIZE
// bytes in STATEMENT_BUFFER_SIZE bytes of room.
int32_t describeText(KrnHandle file, char* buffer, FileInfo* info) {
  const int32_t result = describeTextEps(file, buffer, info);
  // A further reader is asked here, when result is RC_NOT_MINE.  The
  // analysis has then used buffer for its statements, left the file
  // anywhere, and may have written the FileInfo's width and height.
  return result;
}

// Format EPS_FORMAT_RASTER.  Today every such file goes to the hex loader,
// which reopens it, describes it again through fltInfo and loads from
// wherever the analysis stopped, even where it no longer recognises the
// file.  A further reader whose files are described as EPS_FORMAT_RASTER
// too is chosen here, for the files the analysis does not read.
int32_t loadRaster(LoadCall* call, FileInfo* info) {
  return loadHexRaster(call, info, fltInfo);
}

}  // namespace

extern "C" int32_t FLTAPI fltInfo(InfoCall* call) {
  if (!call || !call->info) return RC_NOT_MINE;  // nothing to describe into
  const KrnHandle file = call->fileHandle;
  krnSeek(file, 0, KRN_SEEK_SET);
  // One buffer serves the probe and then the analysis' statements.
  auto* buffer = static_cast<uint8_t*>(krnAlloc(STATEMENT_BUFFER_SIZE));
  if (!buffer) return RC_NO_MEMORY;
  const AtExit freeBuffer([buffer] { krnFree(buffer); });
  if (krnRead(file, buffer, DOS_EPS_HEADER_SIZE) != DOS_EPS_HEADER_SIZE)
    return RC_NOT_MINE;
  if (isDosEpsHeader(buffer)) return describePreview(call, buffer);
  return describeText(file, reinterpret_cast<char*>(buffer), call->info);
}

extern "C" int32_t FLTAPI fltLoad(LoadCall* call) {
  FileInfo info{};
  if (!call->getFileInfo ||
      call->getFileInfo(call->fileName, &info) != RC_SUCCESS)
    return RC_BAD_FORMAT;
  switch (info.format) {
    case EPS_FORMAT_RASTER: return loadRaster(call, &info);
    case EPS_FORMAT_PREVIEW: return loadPreview(call);
    default: return RC_BAD_FORMAT;
  }
}

extern "C" int32_t FLTAPI fltSave(SaveCall* call) { return saveEps(call); }
