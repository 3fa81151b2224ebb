// epsfilter load: an EPS file to PNG, TIFF, PNM or raw rows, streamed: each
// row the filter delivers goes straight to the encoder.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "cli/progress.h"
#include "cli/tool.h"
#include "host/imageio.h"
#include "host/inputfile.h"
#include "host/load.h"
#include "host/messages.h"
#include "host/outfile.h"

namespace cli {

namespace {

struct EncoderSink {
  int fd = -1;                  // the output being written (outfile.h)
  std::string name;             // its name, for messages
  host::WriterSpec choice;
  host::ImageWriter writer;
  bool open = false;
  host::PixelFormat source;     // as the filter delivers rows
  enum class Convert { None, Grey8, Rgb8 } convert = Convert::None;
  std::vector<uint8_t> converted;
  int32_t width = 0;
  bool outputFault = false;     // a failure was the output's, not the input's
};

bool sinkBegin(host::RowSink* sink, const FileInfo& info,
               const host::PixelFormat& format, std::string* error) {
  auto* s = static_cast<EncoderSink*>(sink->state);
  s->outputFault = true;  // until the writer is open, every failure is its
  host::PixelFormat target;
  if (!host::writerFormatFor(&s->choice, format, &target, error)) return false;
  s->source = format;
  s->width = info.width;
  if (target.model == format.model && target.bitsPerSample == format.bitsPerSample) {
    s->convert = EncoderSink::Convert::None;
  } else {
    s->convert = target.model == host::ColorModel::Rgb ? EncoderSink::Convert::Rgb8
                                                       : EncoderSink::Convert::Grey8;
    const size_t n = host::rowBytes(target, info.width);
    if (n == 0) {
      *error = "image rows too long";
      return false;
    }
    s->converted.assign(n, 0);
  }
  if (!host::openImageWriterOn(s->fd, s->name, s->choice, info.width, info.height, target,
                               &s->writer)) {
    *error = s->writer.error;
    return false;
  }
  s->open = true;
  s->outputFault = false;
  return true;
}

bool sinkRow(host::RowSink* sink, const uint8_t* row, int32_t, std::string* error) {
  auto* s = static_cast<EncoderSink*>(sink->state);
  const uint8_t* out = row;
  if (s->convert == EncoderSink::Convert::Grey8) {
    host::rowToGrey8(s->source, row, s->width, s->converted.data());
    out = s->converted.data();
  } else if (s->convert == EncoderSink::Convert::Rgb8) {
    host::rowToRgb8(s->source, row, s->width, s->converted.data());
    out = s->converted.data();
  }
  if (!s->writer.writeRow(&s->writer, out)) {
    *error = s->writer.error;
    s->outputFault = true;
    return false;
  }
  return true;
}

void showRow(void* arg, int64_t done, int64_t total) {
  drawProgress(*static_cast<const std::string*>(arg), done, total);
}

}  // namespace

std::string inputProblem(const std::string& path) {
  host::InputFile in;
  std::string problem;
  if (host::openInput(path, &in, &problem)) problem = host::epsSizeProblem(in.size);
  host::closeInput(&in);
  return problem;
}

bool loadOne(const Tool& tool, const Job& job, std::string* message, bool showRows) {
  const Options& o = tool.options;
  const std::string problem = inputProblem(job.input);
  if (!problem.empty()) {
    *message = job.input + ": " + problem;
    return false;
  }
  EncoderSink enc;
  if (o.raw) {
    enc.choice.type = host::FileType::Raw;
  } else {
    enc.choice = host::writerSpecFromName(job.output);
    if (enc.choice.type == host::FileType::Unknown || enc.choice.type == host::FileType::Eps) {
      *message = job.output + ": cannot write this type; name the output .png, .tif, "
                              ".pgm, .ppm, .pbm or .pnm, or use --raw";
      return false;
    }
  }
  host::PendingOutput out;
  std::string error;
  if (!host::beginOutput(job.output, o.force, &out, &error)) {
    *message = job.output + ": " + error;
    return false;
  }
  enc.fd = out.fd;
  enc.name = job.output;

  host::RowSink sink;
  sink.begin = sinkBegin;
  sink.row = sinkRow;
  sink.state = &enc;
  host::LoadOptions options;
  options.maxPixels = o.maxPixels;
  options.progress = showRows ? showRow : nullptr;
  options.progressArg = const_cast<std::string*>(&job.input);
  options.keepTruncated = o.keepTruncated;
  host::LoadOutcome outcome;
  bool ok = host::loadThroughFilter(tool.module, job.input, options, &sink, &outcome);
  if (ok && !enc.open) {
    outcome.error = "the image has no rows; nothing written";
    ok = false;
  }
  if (ok && !enc.writer.finish(&enc.writer)) {
    outcome.error = enc.writer.error;
    enc.outputFault = true;
    ok = false;
  }
  if (enc.open) host::closeImageWriter(&enc.writer);
  if (!ok) {
    host::discardOutput(&out);
    *message = (enc.outputFault ? job.output : job.input) + ": " + outcome.error;
    if (outcome.truncated && !enc.outputFault)
      *message += "; use --keep-truncated to write it with the missing rows black";
    return false;
  }
  if (!host::commitOutput(&out, &error)) {
    *message = job.output + ": " + error;
    return false;
  }
  if (outcome.truncated)
    *message = job.input + ": the image data end early: the file holds " +
               std::to_string(outcome.rowsHeld) + " of its " +
               std::to_string(outcome.info.height) + " rows in full; " + job.output +
               " has the rest black (--keep-truncated)";
  return true;
}

}  // namespace cli
