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

int32_t sinkRow(void* arg, const uint8_t* row, int32_t index) {
  auto* capture = static_cast<PsCapture*>(arg);
  const int32_t r = capture->sink.row(capture->sink.arg, row, index);
  if (r != RC_SUCCESS) capture->loadResult = r;
  return r;
}

int32_t loadImage(PsInterp* in, PsCapture* capture, PsImageOp* op,
                  const PsImageEntry& entry, const PsImageFormat& format) {
  capture->loaded = true;
  const int32_t prepared = capture->prepare(capture->arg, entry, format);
  if (prepared != RC_SUCCESS) {
    capture->loadResult = prepared;
    return PSF_HOST;
  }
  int32_t error = 0;
  PsImageReader* reader =
      psImageBegin(&op->params, &format,
                   PsImageSink{sinkRow, capture, capture->sink.buffer, capture->sink.bufferSize},
                   in->budget, &error);
  if (!reader) {
    capture->loadResult = error == RC_NO_MEMORY ? RC_NO_MEMORY : RC_BAD_FORMAT;
    return PSF_HOST;
  }
  Pump pump{in, op, reader, capture, {}, 0};
  capture->inImage = true;
  int32_t r = pumpAll(&pump);
  capture->inImage = false;
  // A program that fails before it gives any data (a data procedure that
  // names what it never defined) has no image to show: no row is made.
  const bool failed = r != PS_OK && r != PS_FINISHED;
  if (r == PSF_HOST || r == PSF_NO_MEMORY || (failed && pump.fed == 0)) {
    psImageDestroy(reader, in->budget);
    if (r == PSF_NO_MEMORY) capture->loadResult = RC_NO_MEMORY;
    else if (r != PSF_HOST) capture->loadResult = RC_BAD_FORMAT;
    return PSF_HOST;
  }
  // The data ended, short or whole, or the program failed after it gave
  // some: the rows it gave are delivered, the rest as zeros.
  const int32_t finished = psImageFinish(reader, &capture->rowsFed);
  psImageDestroy(reader, in->budget);
  if (finished != RC_SUCCESS && capture->loadResult == RC_SUCCESS)
    capture->loadResult = finished == RC_NO_MEMORY ? RC_NO_MEMORY : RC_BAD_FORMAT;
  return capture->loadResult == RC_SUCCESS ? PS_FINISHED : PSF_HOST;
}

}  // namespace

int32_t psCaptureImage(PsInterp* in, PsImageOp* op) {
  PsCapture* capture = in->capture;
  // An image painted by the data procedure of another has no place in
  // the page the capture describes.
  if (capture->inImage) return PSF_UNSUPPORTED;
  const int32_t index = capture->seen++;
  PsImageFormat format;
  const bool deliverable = psImageFormat(&op->params, &format);
  PsImageEntry entry;
  makeEntry(in, *op, deliverable ? &format : nullptr, &entry);
  if (!capture->haveFirst) {
    capture->first = entry;
    capture->haveFirst = true;
  }
  switch (capture->mode) {
    case PS_CAPTURE_FIRST:
      return PS_FINISHED;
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
        allowSteps(in, capture, *op);
        return loadImage(in, capture, op, entry, format);
      }
      break;
  }
  // Read past the data, so the program goes on behind them.
  allowSteps(in, capture, *op);
  Pump pump{in, op, nullptr, capture, {}, 0};
  capture->inImage = true;
  const int32_t r = pumpAll(&pump);
  capture->inImage = false;
  return r;
}
