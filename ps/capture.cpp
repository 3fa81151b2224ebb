// What the capture does with a painted image, and the pump that takes its
// data from the program's sources.
//
// Data.  The image takes exactly the bytes its samples need, from each
// source in turn: a string once, a procedure each time more is wanted (an
// empty string ends the data), a file until its end.  Bytes a procedure
// gives beyond the need are dropped; a file is read no further than the
// need, so the program goes on at the byte after the data.  When one
// source ends the image ends: the reader gives the missing rows as zeros.
#include "ps/capture.h"

#include <cstring>
#include <initializer_list>

#include "ps/bounds.h"
#include "ps/sources.h"

namespace {

uint64_t rowBytes(const PsImageParams& p, bool perComponent) {
  const uint64_t samples = static_cast<uint64_t>(p.width) *
                           (perComponent ? 1u : static_cast<uint64_t>(p.components));
  return (samples * static_cast<uint64_t>(p.bitsPerComponent) + 7) / 8;
}

// ---- How the data are stored, for the description ------------------------------------
struct EncodingSearch {
  const char* found = nullptr;  // a file's filter chain: the best answer
  bool hex = false;
  bool binary = false;
  uint32_t visits = 0;
};

bool isOperator(PsInterp* in, const PsObject& o, const char* name) {
  if (o.type == PS_OPERATOR) return std::strcmp(psOperatorAt(o.op).name, name) == 0;
  return o.type == PS_NAME && psIsExec(o) && psNameIs(in, o, name);
}

void searchProc(PsInterp* in, const PsObject& proc, uint32_t depth, EncodingSearch* s) {
  if (depth > 4) return;
  for (uint32_t i = 0; i < proc.length && !s->found; ++i) {
    if (++s->visits > 4096) return;
    PsObject e = proc.elements[i];
    if (isOperator(in, e, "readhexstring")) s->hex = true;
    if (isOperator(in, e, "readstring") || isOperator(in, e, "readline") ||
        isOperator(in, e, "read"))
      s->binary = true;
    if (e.type == PS_NAME && psIsExec(e)) {
      const PsObject* v = psLookup(in, e.name);
      if (!v) continue;
      e = *v;
    }
    if (e.type == PS_FILE && !e.file->isProgram && e.file->encoding[0])
      s->found = e.file->encoding;
    else if (psIsProc(e))
      searchProc(in, e, depth + 1, s);
  }
}

void describeEncoding(PsInterp* in, const PsObject& source, char* out, size_t size) {
  const char* text = "Procedure";
  if (source.type == PS_FILE) {
    text = source.file->encoding[0] ? source.file->encoding : "Binary";
  } else if (source.type == PS_STRING) {
    text = "String";
  } else {
    EncodingSearch s;
    searchProc(in, source, 0, &s);
    if (s.found) text = s.found;
    else if (s.hex) text = "ASCIIHex";
    else if (s.binary) text = "Binary";
  }
  size_t n = 0;
  for (; text[n] && n + 1 < size; ++n) out[n] = text[n];
  out[n] = 0;
}

void makeEntry(PsInterp* in, const PsImageOp& op, const PsImageFormat* format,
               PsImageEntry* e) {
  std::memset(e, 0, sizeof *e);
  e->imageWidth = op.params.width;
  e->imageHeight = op.params.height;
  e->bitsPerComponent = op.params.bitsPerComponent;
  e->components = op.params.components;
  e->space = op.params.space;
  e->op = op.op;
  e->deliverable = format != nullptr;
  if (format) {
    e->width = format->width;
    e->height = format->height;
    e->bitsPerPixel = format->bitsPerPixel;
  }
  describeEncoding(in, op.sources[0], e->encoding, sizeof e->encoding);
}

// ---- The pump ------------------------------------------------------------------------------
struct Pump {
  PsInterp* in;
  PsImageOp* op;
  PsImageReader* reader;  // null: the data are only read past
  PsCapture* capture;
  uint64_t need[4];
  uint64_t fed;           // bytes handed over in all
};

// Hands `length` bytes of source `c` over.  PS_FINISHED once the reader
// has the whole image.
int32_t deliver(Pump* p, uint32_t c, const uint8_t* data, uint64_t length) {
  PS_TRY(psChargeBytes(p->in, length));
  p->need[c] -= length;
  p->fed += length;
  if (!p->reader || length == 0) return PS_OK;
  const int32_t r = psImageFeed(p->reader, p->op->params.multipleSources ? static_cast<int32_t>(c) : 0,
                                data, static_cast<size_t>(length));
  if (r == 1) return PS_OK;
  if (r == 0) return PS_FINISHED;
  if (p->capture->loadResult != RC_SUCCESS) return PSF_HOST;
  return r == RC_NO_MEMORY ? PSF_NO_MEMORY : PSF_IMAGE;
}

// As deliver, for bytes already written at psImageSpace's pointer.
int32_t commit(Pump* p, uint32_t c, uint32_t length) {
  PS_TRY(psChargeBytes(p->in, length));
  p->need[c] -= length;
  p->fed += length;
  const int32_t r = psImageCommit(p->reader, length);
  if (r == 1) return PS_OK;
  if (r == 0) return PS_FINISHED;
  if (p->capture->loadResult != RC_SUCCESS) return PSF_HOST;
  return r == RC_NO_MEMORY ? PSF_NO_MEMORY : PSF_IMAGE;
}

// One portion of source c: PS_OK (more may come), PS_STOP (the source
// has ended), or a failure.
int32_t pumpOnce(Pump* p, uint32_t c) {
  PsInterp* in = p->in;
  PsObject& src = p->op->sources[c];
  const uint64_t need = p->need[c];
  if (src.type == PS_STRING) {
    const uint64_t take = src.length < need ? src.length : need;
    PS_TRY(deliver(p, c, src.bytes, take));
    return p->need[c] ? PS_STOP : PS_OK;
  }
  if (src.type == PS_FILE) {
    PsInput& input = src.file->input;
    size_t room = 0;
    uint8_t* space = p->reader ? psImageSpace(p->reader, &room) : nullptr;
    if (space) {
      // The file writes the samples where the reader takes them: a filter
      // decodes straight into the row, with no copy between.
      const uint64_t want = room < need ? room : need;
      const uint32_t got = inputRead(&input, space, static_cast<uint32_t>(want));
      if (got == 0) {
        if (in->streamFault != PS_OK) return in->streamFault;
        if (input.status == PS_STREAM_LIMIT) return PSF_BOUND;
        return PS_STOP;
      }
      return commit(p, c, got);
    }
    const uint32_t ready = inputAvailable(&input);
    if (ready == 0) {
      if (in->streamFault != PS_OK) return in->streamFault;
      if (input.status == PS_STREAM_LIMIT) return PSF_BOUND;
      return PS_STOP;
    }
    const uint32_t take = ready < need ? ready : static_cast<uint32_t>(need);
    const uint8_t* data = input.buffer + input.pos;
    input.pos += take;
    return deliver(p, c, data, take);
  }
  PsObject s;
  PS_TRY(psCallDataProc(in, src, &s));
  if (s.length == 0) return PS_STOP;
  return deliver(p, c, s.bytes, s.length < need ? s.length : need);
}

int32_t pumpAll(Pump* p) {
  const PsImageParams& params = p->op->params;
  const uint64_t perSource =
      rowBytes(params, params.multipleSources) * static_cast<uint64_t>(params.height);
  for (uint32_t c = 0; c < p->op->sourceCount; ++c) p->need[c] = perSource;
  for (;;) {
    bool more = false;
    for (uint32_t c = 0; c < p->op->sourceCount; ++c) {
      if (p->need[c] == 0) continue;
      const int32_t r = pumpOnce(p, c);
      if (r == PS_STOP) return PS_OK;
      if (r != PS_OK) return r;
      if (p->need[c]) more = true;
    }
    if (!more) return PS_OK;
  }
}

// Each image met lets the program run longer, by the size of its samples.
void allowSteps(PsInterp* in, PsCapture* capture, const PsImageOp& op) {
  const PsImageParams& p = op.params;
  const uint64_t bytes = rowBytes(p, false) * static_cast<uint64_t>(p.height);
  uint64_t steps = bytes * psbounds::STEPS_PER_SAMPLE_BYTE;
  const uint64_t room = psbounds::STEPS_FOR_IMAGES - capture->stepsGiven;
  if (steps > room) steps = room;
  capture->stepsGiven += steps;
  in->budget->stepsLeft += steps;
}

// Calls visit(file) for each filter file an image's sources read through,
// from the image's down to the one on the program, while it gives true.
template <class Visit>
void eachSourceFilter(const PsImageOp& op, Visit visit) {
  for (uint32_t c = 0; c < op.sourceCount; ++c) {
    if (op.sources[c].type != PS_FILE) continue;
    uint32_t depth = 0;
    for (PsFile* f = op.sources[c].file; f && !f->isProgram && depth <= psbounds::FILTER_CHAIN;
         f = f->below, ++depth)
      if (!visit(f)) break;
  }
}

// Once an image has its data from a filter on the program, the program
// goes on where the filter stopped: a filter that reads its source a buffer
// at a time stands past its data (and past the program behind them) until
// it meets its end-of-data mark, when the input below steps back to the
// byte after it (ps/input.cpp).  Most programs put the mark right behind
// the data and read on without flushing the filter («~>» and then the next
// statement): so each filter of the chain is asked whether it has more,
// which reads nothing when it has, and meets the mark when that is all
// that is left.  A filter at its end gives its buffers back.  Only chains
// that read the program alone are asked: a filter on a data procedure would
// call it once more, at a time the program does not.
bool readsTheProgram(const PsObject& source) {
  if (source.type != PS_FILE) return false;
  const PsFile* f = source.file;
  for (uint32_t depth = 0; f && !f->isProgram; f = f->below, ++depth)
    if (f->ownedSource || depth > psbounds::FILTER_CHAIN) return false;
  return f != nullptr;
}

void settleSources(PsInterp* in, const PsImageOp& op) {
  for (uint32_t c = 0; c < op.sourceCount; ++c)
    if (!readsTheProgram(op.sources[c])) return;
  eachSourceFilter(op, [in](PsFile* f) {
    if (inputAvailable(&f->input) > 0) return false;
    psReleaseFile(in, f);
    return true;
  });
}

// Reads past the data, so the program goes on behind them.
int32_t readPast(PsInterp* in, PsCapture* capture, PsImageOp* op) {
  allowSteps(in, capture, *op);
  Pump pump{in, op, nullptr, capture, {}, 0};
  capture->inImage = true;
  const int32_t r = pumpAll(&pump);
  capture->inImage = false;
  if (r == PS_OK) settleSources(in, *op);
  return r;
}

// ---- The look-ahead ---------------------------------------------------------------
// A description stops at the target's image operator and reads none of its
// data.  What it cannot see there is whether bands follow, and so the
// height of the image they make.  So the program goes on past the operator
// without its data: the program file is cut off where it stands (every
// later read of it, a token, a currentfile read, a filter's, finds the end)
// and the files the image would have read are closed, so that a program
// that flushes them reads nothing.  Each later image is met with its
// operands alone: a band that continues the target adds its rows, any
// other image ends the look-ahead, and so does the end of the program,
// wherever the missing data take it (the end of the file, an error, a
// bound).
//
// Its cost is the program's own operations between bands, no byte of data:
// for tiff2ps some 70 operations a band (a dictionary, a filter, a few
// definitions), about 1 us a band.  A program of one image is cut off in
// the middle of its data: the scanner finds the end at once, and its
// description still costs what the statement analysis does on a file of
// its size, twice at most (bench_ps: 9 to 15 against 5 to 8 us).  A file in
// bands costs its bands, not its size: 1024 x 1024 grey in 128 bands,
// 0.13 to 0.26 ms, in 1024 bands, 0.95 to 1.6 ms (the analysis of a file
// that size, 5 us).  The
// other way, reading on through the data to the next image operator, costs
// the data of every band (1.6 and 7.1 ms, BM_ListBandsByEvaluator), and,
// worse, the whole file for every description of a file of one image, only
// to learn that nothing follows.  A height guessed from where the first
// band lies on the page would cost nothing and be wrong for every image
// that does not fill it.  The look-ahead is bounded as the rest of the
// evaluation is: its operations by the budget's steps (2^23, some 110 000
// bands of tiff2ps), its memory by the budget (each band's filter gives its
// buffers back when closed here).
//
// A program whose band heights came from its data would be seen short
// here; none we know of does, and a load takes the height found here (see
// psLoadFile), so the description and the rows agree.
void closeSources(PsInterp* in, const PsImageOp& op) {
  eachSourceFilter(op, [in](PsFile* f) {
    f->input.closed = true;
    f->input.pos = f->input.end;
    psReleaseFile(in, f);
    return true;
  });
}

void cutProgram(PsInterp* in) {
  PsInput& program = in->program->input;
  program.pos = program.end;
  program.closed = true;
  program.limit = 0;
  in->programLength = 0;  // setfileposition finds no byte either
}

// ---- The target's rows ------------------------------------------------------------
int32_t sinkRow(void* arg, const uint8_t* row, int32_t index) {
  auto* capture = static_cast<PsCapture*>(arg);
  const int32_t r = capture->sink.row(capture->sink.arg, row, index);
  if (r != RC_SUCCESS) capture->loadResult = r;
  return r;
}

// The size of the chain's image so far, into its entry.
void joinedEntry(const PsBandChain& chain, PsImageEntry* e) {
  e->imageHeight = chain.joined.height;
  psBandDelivered(chain, &e->width, &e->height);
}

// Delivers the rows made and the missing ones as zeros.  PS_FINISHED, or
// PSF_HOST when the host stopped it or a row failed.
int32_t finishTarget(PsInterp* in, PsCapture* capture) {
  const int32_t finished = psImageFinish(capture->reader, &capture->rowsFed);
  psImageDestroy(capture->reader, in->budget);
  capture->reader = nullptr;
  if (finished != RC_SUCCESS && capture->loadResult == RC_SUCCESS)
    capture->loadResult = finished == RC_NO_MEMORY ? RC_NO_MEMORY : RC_BAD_FORMAT;
  return capture->loadResult == RC_SUCCESS ? PS_FINISHED : PSF_HOST;
}

// Hands the data of the target or of one of its bands to the reader.
// PS_OK while more bands may come; else the load has ended.
int32_t feedTarget(PsInterp* in, PsCapture* capture, PsImageOp* op) {
  allowSteps(in, capture, *op);
  Pump pump{in, op, capture->reader, capture, {}, 0};
  capture->inImage = true;
  const int32_t r = pumpAll(&pump);
  capture->inImage = false;
  capture->targetFed += pump.fed;
  // A program that fails before it gives any data (a data procedure that
  // names what it never defined) has no image to show: no row is made.
  const bool failed = r != PS_OK && r != PS_FINISHED;
  if (r == PSF_HOST || r == PSF_NO_MEMORY || (failed && capture->targetFed == 0)) {
    psImageDestroy(capture->reader, in->budget);
    capture->reader = nullptr;
    if (r == PSF_NO_MEMORY) capture->loadResult = RC_NO_MEMORY;
    else if (r != PSF_HOST) capture->loadResult = RC_BAD_FORMAT;
    return PSF_HOST;
  }
  // The reader wants more, and this band gave all it should: the next
  // band goes on from here.  A band that ended short leaves the rest of the
  // image as zeros, as the data of one image that end early do.
  bool whole = r == PS_OK;
  for (uint32_t c = 0; c < op->sourceCount; ++c)
    if (pump.need[c]) whole = false;
  if (whole) {
    settleSources(in, *op);
    return PS_OK;
  }
  return finishTarget(in, capture);
}

// The target's raster height as the description gives it: the one, no
// lower than the first band's, at which the image is delivered at the
// described size.  A turned image is delivered as wide as its raster is
// tall, so the description's width is the other candidate.  False when
// neither fits (another image, or another file, was described).
bool describedHeight(const PsCapture* capture, PsImageParams* params, PsImageFormat* format) {
  const int32_t first = params->height;
  for (const int32_t rows : {capture->describedHeight, capture->describedWidth}) {
    if (rows < first) continue;
    params->height = rows;
    if (psImageFormat(params, format) && format->width == capture->describedWidth &&
        format->height == capture->describedHeight &&
        format->bitsPerPixel == capture->describedBits)
      return true;
  }
  params->height = first;
  return false;
}

int32_t beginTarget(PsInterp* in, PsCapture* capture, PsImageOp* op, PsImageEntry entry) {
  // The height of the image with its bands, as the description or the
  // look-ahead found it.
  PsImageParams params = op->params;
  PsImageFormat format;
  if (capture->targetRows == 0 && capture->haveDescribed) {
    if (!describedHeight(capture, &params, &format)) {
      capture->needsLookAhead = true;
      return PSF_HOST;
    }
    capture->loaded = true;
  } else {
    capture->loaded = true;
    if (capture->targetRows > params.height) params.height = capture->targetRows;
    if (!psImageFormat(&params, &format)) {
      capture->loadResult = RC_BAD_FORMAT;
      return PSF_HOST;
    }
  }
  entry.imageHeight = params.height;
  entry.width = format.width;
  entry.height = format.height;
  const int32_t prepared = capture->prepare(capture->arg, entry, format);
  if (prepared != RC_SUCCESS) {
    capture->loadResult = prepared;
    return PSF_HOST;
  }
  int32_t error = 0;
  capture->reader =
      psImageBegin(&params, &format,
                   PsImageSink{sinkRow, capture, capture->sink.buffer, capture->sink.bufferSize},
                   in->budget, &error);
  if (!capture->reader) {
    capture->loadResult = error == RC_NO_MEMORY ? RC_NO_MEMORY : RC_BAD_FORMAT;
    return PSF_HOST;
  }
  capture->targetFed = 0;
  return feedTarget(in, capture, op);
}

// A band that continues the latest image.
int32_t captureBand(PsInterp* in, PsCapture* capture, PsImageOp* op) {
  psBandJoin(&capture->chain, op->params);
  const int32_t index = capture->chainIndex;
  const bool isFirst = capture->mode == PS_CAPTURE_FIRST ? index == capture->target : index == 0;
  if (isFirst && capture->haveFirst) joinedEntry(capture->chain, &capture->first);
  PsImageList* list = capture->list;
  if (capture->mode == PS_CAPTURE_ALL && list && index < list->count)
    joinedEntry(capture->chain, &list->images[index]);
  if (capture->lookingAhead) {
    closeSources(in, *op);
    return PS_OK;
  }
  if (capture->reader) return feedTarget(in, capture, op);
  return readPast(in, capture, op);
}

}  // namespace

int32_t psCaptureImage(PsInterp* in, PsImageOp* op) {
  PsCapture* capture = in->capture;
  // An image painted by the data procedure of another has no place in
  // the page the capture describes.
  if (capture->inImage) return PSF_UNSUPPORTED;
  if (psBandContinues(capture->chain, op->op, op->sourceCount, op->params))
    return captureBand(in, capture, op);
  // Another image: the one before is complete.
  if (capture->reader) return finishTarget(in, capture);
  if (capture->lookingAhead) return PS_FINISHED;
  const int32_t index = capture->seen++;
  psBandStart(&capture->chain, op->op, op->sourceCount, op->params);
  capture->chainIndex = index;
  PsImageFormat format;
  const bool deliverable = psImageFormat(&op->params, &format);
  PsImageEntry entry;
  makeEntry(in, *op, deliverable ? &format : nullptr, &entry);
  if (capture->mode == PS_CAPTURE_FIRST ? index == capture->target : !capture->haveFirst) {
    capture->first = entry;
    capture->haveFirst = true;
  }
  switch (capture->mode) {
    case PS_CAPTURE_FIRST:
      if (index != capture->target) break;
      if (!deliverable) return PS_FINISHED;
      capture->lookingAhead = true;
      cutProgram(in);
      closeSources(in, *op);
      return PS_OK;
    case PS_CAPTURE_ALL:
      if (capture->list) {
        PsImageList* list = capture->list;
        if (list->count < PS_IMAGE_LIST_MAX) list->images[list->count++] = entry;
        ++list->painted;
      }
      break;
    default:
      if (index == capture->target) {
        if (!deliverable) {
          capture->loaded = true;
          capture->loadResult = RC_BAD_FORMAT;
          return PSF_HOST;
        }
        return beginTarget(in, capture, op, entry);
      }
      break;
  }
  return readPast(in, capture, op);
}

void psCaptureEnd(PsInterp* in) {
  PsCapture* capture = in->capture;
  if (capture && capture->reader) finishTarget(in, capture);
}
