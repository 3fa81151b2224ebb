// fltInfo, fltLoad and fltSave: which reader or writer serves a call.
//
// Readers are asked in a fixed order.  fltInfo probes the first bytes: a
// DOS EPS header goes to the preview delegation, anything else to the
// statement analysis, and where the analysis answers RC_NOT_MINE to the
// PostScript evaluator (ps/), so that every file the analysis reads keeps
// its exact result, FileInfo and rows.
//
// The evaluator's files are described as EPS_FORMAT_RASTER too, with
// `compression` naming how the data are stored ("ASCIIHex", "ASCII85+Flate",
// ...; "None" stays the analysis' own), so that a host that knows only the
// format codes 16 and 63 loads them.  The format-16 load therefore chooses
// its reader afresh: it runs the analysis on the file as it now is and
// takes the hex loader where the analysis reads it, the evaluator where it
// answers RC_NOT_MINE.  (A description alone could not tell them apart,
// and the file may have changed since it was described.)
//
// The evaluator needs the decode libraries (zlib, libjpeg); a build that
// has no evaluator (EPS_PS_EVALUATOR unset: the Windows cross build) keeps
// the analysis' answers.
#include "exports/entries.h"

#include "frame/atexit.h"
#include "frame/kernel.h"
#include "read/analysis.h"
#include "read/hexload.h"
#include "read/preview.h"
#include "read/statement.h"
#include "write/epswriter.h"
#if EPS_PS_EVALUATOR
#include "ps/reader.h"
#endif

namespace {

// A file that is not DOS EPS.  buffer holds its first DOS_EPS_HEADER_SIZE
// bytes in STATEMENT_BUFFER_SIZE bytes of room.
int32_t describeText(KrnHandle file, char* buffer, FileInfo* info) {
  // Only a file that begins as PostScript does goes on to the evaluator.
  const bool postScript = buffer[0] == '%' && buffer[1] == '!';
  const int32_t result = describeTextEps(file, buffer, info);
#if EPS_PS_EVALUATOR
  // The analysis has used buffer for its statements, left the file
  // anywhere, and may have written the FileInfo's width and height; the
  // evaluator rewinds, and writes the FileInfo only when it describes.
  if (result == RC_NOT_MINE && postScript) return psDescribeFile(file, info, nullptr);
#else
  (void)postScript;
#endif
  return result;
}

#if EPS_PS_EVALUATOR
int32_t loadByEvaluator(LoadCall* call, FileInfo* info) {
  return psLoadFile(call, info, 0, nullptr);
}
#endif

// Format EPS_FORMAT_RASTER: the hex loader, or the evaluator for the files
// its fresh analysis does not read (see the top of this file).
int32_t loadRaster(LoadCall* call, FileInfo* info) {
#if EPS_PS_EVALUATOR
  return loadHexRaster(call, info, describeByAnalysis, loadByEvaluator);
#else
  return loadHexRaster(call, info, describeByAnalysis);
#endif
}

}  // namespace

namespace {

// The probe and the branch it takes, the text read by `text`.
int32_t describeFile(InfoCall* call, int32_t (*text)(KrnHandle, char*, FileInfo*)) {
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
  return text(file, reinterpret_cast<char*>(buffer), call->info);
}

}  // namespace

int32_t FLTAPI describeByAnalysis(InfoCall* call) { return describeFile(call, describeTextEps); }

extern "C" int32_t FLTAPI fltInfo(InfoCall* call) { return describeFile(call, describeText); }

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
