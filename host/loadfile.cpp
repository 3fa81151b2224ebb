// A load into an image file: each row the filter delivers goes, converted
// where the file type cannot hold it, straight to the encoder.
#include "host/imageio.h"
#include "host/load.h"

namespace host {

namespace {

// Reached through RowSink::state: sinkBegin fills it when the first row arrives, sinkRow uses it
// for each row. It lives on loadIntoImageFile's stack, and `fd` and `name` are borrowed from that
// function's caller.
struct EncoderSink {
  int fd = -1;                  // the output being written (outfile.h)
  const std::string* name = nullptr;
  WriterSpec choice;
  ImageWriter writer;
  bool open = false;
  PixelFormat source;           // as the filter delivers rows
  enum class Convert { None, Grey8, Rgb8 } convert = Convert::None;
  std::vector<uint8_t> converted;
  int32_t width = 0;
  bool outputFault = false;     // a failure was the output's, not the input's
};

bool sinkBegin(RowSink* sink, const FileInfo& info, const PixelFormat& format,
               std::string* error) {
  auto* s = static_cast<EncoderSink*>(sink->state);
  s->outputFault = true;  // until the writer is open, every failure is its
  PixelFormat target;
  if (!writerFormatFor(&s->choice, format, &target, error)) return false;
  s->source = format;
  s->width = info.width;
  // Only model and depth are compared: 8-bit grey for an 8-bit grey target passes through
  // untouched, while 4-bit grey for the same target goes through `converted`.
  if (target.model == format.model && target.bitsPerSample == format.bitsPerSample) {
    s->convert = EncoderSink::Convert::None;
  } else {
    s->convert = target.model == ColorModel::Rgb ? EncoderSink::Convert::Rgb8
                                                 : EncoderSink::Convert::Grey8;
    const size_t n = rowBytes(target, info.width);
    if (n == 0) {
      *error = "image rows too long";
      return false;
    }
    s->converted.assign(n, 0);
  }
  if (!openImageWriterOn(s->fd, *s->name, s->choice, info.width, info.height, target,
                         &s->writer)) {
    *error = s->writer.error;
    return false;
  }
  // From here the writer has to be closed, and a failure counts against the input unless sinkRow
  // or the final step raises the flag again.
  s->open = true;
  s->outputFault = false;
  return true;
}

bool sinkRow(RowSink* sink, const uint8_t* row, int32_t, std::string* error) {
  auto* s = static_cast<EncoderSink*>(sink->state);
  const uint8_t* out = row;
  if (s->convert == EncoderSink::Convert::Grey8) {
    rowToGrey8(s->source, row, s->width, s->converted.data());
    out = s->converted.data();
  } else if (s->convert == EncoderSink::Convert::Rgb8) {
    rowToRgb8(s->source, row, s->width, s->converted.data());
    out = s->converted.data();
  }
  // A false return leaves rowCallback as HOST_STOPPED, with these words as the load's error.
  if (!s->writer.writeRow(&s->writer, out)) {
    *error = s->writer.error;
    s->outputFault = true;
    return false;
  }
  return true;
}

}  // namespace

bool loadIntoImageFile(const FilterModule& module, const InputFile& input,
                       const LoadOptions& options, int fd, const std::string& outputName,
                       const WriterSpec& choice, LoadOutcome* outcome, bool* outputFault) {
  EncoderSink enc;
  enc.fd = fd;
  enc.name = &outputName;
  enc.choice = choice;
  RowSink sink;
  sink.begin = sinkBegin;
  sink.row = sinkRow;
  sink.state = &enc;
  bool ok = loadThroughFilter(module, input, options, &sink, outcome);
  // sinkBegin runs only when a row arrives. If the filter reports success without asking for a
  // description, height and delivered rows are both 0, so the load passes its row count with no
  // writer open.
  if (ok && !enc.open) {
    outcome->error = "the image has no rows; nothing written";
    ok = false;
  }
  // Finishing comes only after a complete load. If it fails, outcome->result still holds the
  // filter's success, so the return value is what tells.
  if (ok && !enc.writer.finish(&enc.writer)) {
    outcome->error = enc.writer.error;
    enc.outputFault = true;
    ok = false;
  }
  if (enc.open) closeImageWriter(&enc.writer);
  *outputFault = !ok && enc.outputFault;
  return ok;
}

}  // namespace host
