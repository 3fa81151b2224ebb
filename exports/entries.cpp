// fltInfo, fltLoad and fltSave, and the reading entries epsDescribe and
// epsLoad (frame/reading.h): which reader or writer serves a call.
//
// Readers are asked in a fixed order.  fltInfo probes the first bytes: a
// DOS EPS header goes to the preview delegation, anything else to the
// statement analysis, and where the analysis answers RC_NOT_MINE to the
// PostScript evaluator (ps/), so that every file the analysis reads keeps
// its exact result, FileInfo and rows.  A DOS EPS file whose preview the
// sibling does not read (there is none, or it refuses it) goes to the
// evaluator too, which reads the file's PostScript section.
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
// epsDescribe and epsLoad run the same dispatch with a source (frame/
// reading.h): EPS_SOURCE_DEFAULT is fltInfo's and fltLoad's order itself,
// EPS_SOURCE_STRICT stops before the evaluator, EPS_SOURCE_POSTSCRIPT and
// any image but the first go to the evaluator alone.
//
// The evaluator needs the decode libraries (zlib, libjpeg); a build that
// has no evaluator (EPS_PS_EVALUATOR unset: the Windows cross build) keeps
// the analysis' and the preview's answers, and refuses what only the
// evaluator would read.
#include "exports/entries.h"

#include <cstring>

#include "frame/atexit.h"
#include "frame/kernel.h"
#include "frame/reading.h"
#include "read/analysis.h"
#include "read/hexload.h"
#include "read/preview.h"
#include "read/statement.h"
#include "write/epswriter.h"
#if EPS_PS_EVALUATOR
#include "ps/image.h"
#include "ps/reader.h"
#endif

namespace {

// The sources of frame/reading.h, and one of the module's own: the
// analysis of a text file alone, a DOS EPS file not its (the hex loader's
// fresh description, which must not take a preview for hex data).
constexpr int32_t SOURCE_TEXT_ANALYSIS = -1;

bool knownSource(int32_t source) {
  return source == EPS_SOURCE_DEFAULT || source == EPS_SOURCE_STRICT ||
         source == EPS_SOURCE_POSTSCRIPT;
}

#if EPS_PS_EVALUATOR
static_assert(int32_t{PS_SPACE_GRAY} == EPS_SPACE_GRAY && int32_t{PS_SPACE_RGB} == EPS_SPACE_RGB &&
                  int32_t{PS_SPACE_CMYK} == EPS_SPACE_CMYK &&
                  int32_t{PS_SPACE_LAB} == EPS_SPACE_LAB &&
                  int32_t{PS_SPACE_INDEXED} == EPS_SPACE_INDEXED &&
                  int32_t{PS_SPACE_MASK} == EPS_SPACE_MASK,
              "the evaluator's colour spaces are the entries' numbers");
static_assert(int32_t{PS_OP_IMAGE} == EPS_OP_IMAGE &&
                  int32_t{PS_OP_COLORIMAGE} == EPS_OP_COLORIMAGE &&
                  int32_t{PS_OP_IMAGEMASK} == EPS_OP_IMAGEMASK,
              "the evaluator's operators are the entries' numbers");
static_assert(sizeof(PsImageEntry{}.encoding) == sizeof(EpsImageDescription{}.encoding),
              "one encoding text");

void copyList(const PsImageList& from, EpsImageList* to) {
  to->count = from.count;
  to->painted = from.painted;
  for (int32_t i = 0; i < from.count && i < EPS_IMAGE_LIST_MAX; ++i) {
    const PsImageEntry& e = from.images[i];
    EpsImageDescription& d = to->images[i];
    d.width = e.width;
    d.height = e.height;
    d.bitsPerPixel = e.bitsPerPixel;
    d.imageWidth = e.imageWidth;
    d.imageHeight = e.imageHeight;
    d.bitsPerComponent = e.bitsPerComponent;
    d.components = e.components;
    d.colorSpace = e.space;
    d.operatorKind = e.op;
    d.deliverable = e.deliverable ? 1 : 0;
    std::memcpy(d.encoding, e.encoding, sizeof d.encoding);
    d.encoding[sizeof d.encoding - 1] = 0;
  }
}

// Image `index` of the program in `file` into *info, and every image into
// *images when it is not null.
int32_t describeByEvaluator(KrnHandle file, int32_t index, FileInfo* info, EpsImageList* images) {
  if (index == 0 && !images) return psDescribeFile(file, info, nullptr);
  auto* list = static_cast<PsImageList*>(krnAllocClear(sizeof(PsImageList), 1));
  if (!list) return RC_NO_MEMORY;
  const AtExit freeList([list] { krnFree(list); });
  const int32_t r = psDescribeImage(file, index, info, list);
  if (images) copyList(*list, images);
  return r;
}
#endif

// The one image the analysis reads, as an entry of the list.
void listAnalysisImage(const FileInfo& info, EpsImageList* images) {
  *images = EpsImageList{};
  images->count = images->painted = 1;
  EpsImageDescription& d = images->images[0];
  d.width = d.imageWidth = info.width;
  d.height = d.imageHeight = info.height;
  d.bitsPerPixel = info.bitsPerPixel;
  d.components = info.bitsPerPixel == 24 ? 3 : info.bitsPerPixel == 32 ? 4 : 1;
  d.bitsPerComponent = info.bitsPerPixel / d.components;
  d.colorSpace = d.components == 3 ? EPS_SPACE_RGB : d.components == 4 ? EPS_SPACE_CMYK
                                                                       : EPS_SPACE_GRAY;
  d.operatorKind = d.components == 1 ? EPS_OP_IMAGE : EPS_OP_COLORIMAGE;
  d.deliverable = 1;
  const size_t n = strnlen(info.compression, sizeof d.encoding - 1);
  std::memcpy(d.encoding, info.compression, n);
}

// The probe and the readers it leads to, as the source asks.  *reader
// names the reader of a description that succeeded.
int32_t describeAs(InfoCall* call, int32_t source, int32_t imageIndex, EpsImageList* images,
                   int32_t* reader) {
  *reader = EPS_READER_NONE;
  if (images) *images = EpsImageList{};
  if (!call || !call->info || imageIndex < 0) return RC_NOT_MINE;
  // Images past the first are the evaluator's alone.
  if (imageIndex != 0 && source != EPS_SOURCE_DEFAULT && source != EPS_SOURCE_POSTSCRIPT)
    return RC_NOT_MINE;
  const KrnHandle file = call->fileHandle;
  FileInfo* const info = call->info;
  krnSeek(file, 0, KRN_SEEK_SET);
  // One buffer serves the probe and then the analysis' statements.
  auto* buffer = static_cast<uint8_t*>(krnAlloc(STATEMENT_BUFFER_SIZE));
  if (!buffer) return RC_NO_MEMORY;
  const AtExit freeBuffer([buffer] { krnFree(buffer); });
  if (krnRead(file, buffer, DOS_EPS_HEADER_SIZE) != DOS_EPS_HEADER_SIZE)
    return RC_NOT_MINE;
  const bool dos = isDosEpsHeader(buffer);
  // Only a file that begins as PostScript does, or a DOS EPS file's
  // PostScript section, goes on to the evaluator.
  const bool postScript = dos || (buffer[0] == '%' && buffer[1] == '!');
  int32_t result = RC_NOT_MINE;
  if (source != EPS_SOURCE_POSTSCRIPT && imageIndex == 0) {
    if (dos) {
      result = source == SOURCE_TEXT_ANALYSIS ? RC_NOT_MINE : describePreview(call, buffer);
      if (result == RC_SUCCESS) *reader = EPS_READER_PREVIEW;
    } else {
      // The analysis uses buffer for its statements, leaves the file
      // anywhere, and may write the FileInfo's width and height; the
      // evaluator rewinds, and writes the FileInfo only when it describes.
      result = describeTextEps(file, reinterpret_cast<char*>(buffer), info);
      if (result == RC_SUCCESS) *reader = EPS_READER_ANALYSIS;
    }
    if (source != EPS_SOURCE_DEFAULT || result != RC_NOT_MINE || !postScript) {
      // Strict: the analysis' one image is the list; a preview lists none.
      if (images && *reader == EPS_READER_ANALYSIS && source == EPS_SOURCE_STRICT)
        listAnalysisImage(*info, images);
      if (!images || result != RC_SUCCESS || source != EPS_SOURCE_DEFAULT) return result;
    }
  }
#if EPS_PS_EVALUATOR
  if (*reader != EPS_READER_NONE) {
    // Described already; the evaluator lists the program's images beside
    // it (for a DOS EPS file, its PostScript section's).  The description
    // it would give is not the one made.
    FileInfo scratch{};
    const int32_t listed = describeByEvaluator(file, 0, &scratch, images);
    if (listed == RC_NO_MEMORY) return RC_NO_MEMORY;
    if (images->count == 0 && *reader == EPS_READER_ANALYSIS) listAnalysisImage(*info, images);
    return result;
  }
  result = describeByEvaluator(file, imageIndex, info, images);
  if (result == RC_SUCCESS) *reader = EPS_READER_EVALUATOR;
  return result;
#else
  (void)postScript;
  if (*reader == EPS_READER_ANALYSIS && images) listAnalysisImage(*info, images);
  return *reader != EPS_READER_NONE ? result : RC_NOT_MINE;
#endif
}

int32_t FLTAPI describeTextByAnalysis(InfoCall* call) {
  int32_t reader = EPS_READER_NONE;
  return describeAs(call, SOURCE_TEXT_ANALYSIS, 0, nullptr, &reader);
}

// What a format-16 load found it had to use.
struct RasterLoad {
  int32_t reader = EPS_READER_ANALYSIS;
  int32_t rowsHeld = -1;
  int32_t imageRows = -1;
  FileInfo described{};  // as the host's getFileInfo gave it
};

#if EPS_PS_EVALUATOR
int32_t loadByEvaluator(LoadCall* call, FileInfo* info, int32_t index, RasterLoad* load) {
  load->reader = EPS_READER_EVALUATOR;
  return psLoadFile(call, info, index, &load->rowsHeld, &load->imageRows, &load->described);
}

int32_t evaluatorInstead(LoadCall* call, FileInfo* info, void* arg) {
  return loadByEvaluator(call, info, 0, static_cast<RasterLoad*>(arg));
}
#endif

// The strict load's other reader: a file the analysis no longer reads is
// not loaded.
int32_t refuseInstead(LoadCall*, FileInfo*, void* arg) {
  static_cast<RasterLoad*>(arg)->reader = EPS_READER_NONE;
  return RC_BAD_FORMAT;
}

// fltLoad's dispatch by the format getFileInfo gives, as the source asks.
int32_t loadAs(LoadCall* call, int32_t source, int32_t imageIndex, RasterLoad* load) {
  FileInfo info{};
  if (!call || !call->getFileInfo || call->getFileInfo(call->fileName, &info) != RC_SUCCESS)
    return RC_BAD_FORMAT;
  // The analysis that the hex loader runs afresh writes over its FileInfo
  // even where it does not read the file; the evaluator is given the
  // host's own description.
  load->described = info;
  if (info.format == EPS_FORMAT_PREVIEW) {
    if (source == EPS_SOURCE_POSTSCRIPT || imageIndex != 0) return RC_BAD_FORMAT;
    load->reader = EPS_READER_PREVIEW;
    return loadPreview(call);
  }
  if (info.format != EPS_FORMAT_RASTER) return RC_BAD_FORMAT;
#if EPS_PS_EVALUATOR
  if (source == EPS_SOURCE_POSTSCRIPT || imageIndex != 0) {
    if (source == EPS_SOURCE_STRICT) return RC_BAD_FORMAT;
    return loadByEvaluator(call, &info, imageIndex, load);
  }
  load->reader = EPS_READER_ANALYSIS;
  if (source == EPS_SOURCE_DEFAULT)
    return loadHexRaster(call, &info, describeTextByAnalysis, evaluatorInstead, load);
#else
  if (source == EPS_SOURCE_POSTSCRIPT || imageIndex != 0) return RC_BAD_FORMAT;
  load->reader = EPS_READER_ANALYSIS;
#endif
  return loadHexRaster(call, &info, describeTextByAnalysis, refuseInstead, load);
}

}  // namespace

int32_t FLTAPI describeByAnalysis(InfoCall* call) {
  int32_t reader = EPS_READER_NONE;
  return describeAs(call, EPS_SOURCE_STRICT, 0, nullptr, &reader);
}

extern "C" int32_t FLTAPI fltInfo(InfoCall* call) {
  int32_t reader = EPS_READER_NONE;
  return describeAs(call, EPS_SOURCE_DEFAULT, 0, nullptr, &reader);
}

extern "C" int32_t FLTAPI fltLoad(LoadCall* call) {
  RasterLoad load;
  return loadAs(call, EPS_SOURCE_DEFAULT, 0, &load);
}

extern "C" int32_t FLTAPI fltSave(SaveCall* call) { return saveEps(call); }

extern "C" int32_t FLTAPI epsDescribe(EpsDescribeCall* call) {
  if (!call) return RC_NOT_MINE;
  call->reader = EPS_READER_NONE;
  if (!call->info || !knownSource(call->source)) return RC_NOT_MINE;
  InfoCall info{};
  info.fileHandle = call->fileHandle;
  info.info = call->info;
  return describeAs(&info, call->source, call->imageIndex, call->images, &call->reader);
}

extern "C" int32_t FLTAPI epsLoad(EpsLoadCall* call) {
  if (!call) return RC_BAD_FORMAT;
  call->reader = EPS_READER_NONE;
  call->rowsHeld = call->imageRows = -1;
  if (!call->load || !knownSource(call->source) || call->imageIndex < 0) return RC_BAD_FORMAT;
  RasterLoad load;
  load.reader = EPS_READER_NONE;
  const int32_t r = loadAs(call->load, call->source, call->imageIndex, &load);
  call->reader = load.reader;
  call->rowsHeld = load.rowsHeld;
  call->imageRows = load.imageRows;
  return r;
}
