// epsfilter save: an image file (PNM, PNG, TIFF) to an EPS file, by the
// host's EPS writer in the image's own kind, or with --grey alone by the
// filter module's fltSave in 8-bit grey.
#include <cstdint>

#include "cli/progress.h"
#include "cli/tool.h"
#include "frame/records.h"
#include "host/imageio.h"
#include "host/messages.h"
#include "host/outfile.h"
#include "host/richsave.h"
#include "host/save.h"

namespace cli {

namespace {

struct RowProgress {
  std::string label;
};

void showRow(void* arg, int64_t done, int64_t total) {
  drawProgress(static_cast<RowProgress*>(arg)->label, done, total);
}

// Whether the output is EPS: by -t eps, or by the name (.eps, .epsf,
// .epsi, .ps).  False with words in `message` if not.
bool outputIsEps(const Options& o, const std::string& output, std::string* message) {
  if (o.typeGiven) {
    if (host::typeFromName("." + o.outType) == host::FileType::Eps) return true;
    *message = "-t " + o.outType + ": save writes EPS files only (-t eps)";
    return false;
  }
  if (host::typeFromName(output) == host::FileType::Eps) return true;
  *message = output + ": the output of save is an EPS file (.eps, .epsf, .epsi or .ps, "
                      "or any name with -t eps)";
  return false;
}

}  // namespace

bool saveNeedsModule(const Options& o) {
  return o.grey && o.compression == epswrite::EpsCompression::None && !o.preview;
}

bool saveOne(const Tool& tool, const Job& job, std::string* message, bool showRows) {
  const Options& o = tool.options;
  if (!outputIsEps(o, job.output, message)) return false;
  // Standard input is spooled, and read back by its /proc name.
  host::InputFile spooled;
  struct SpoolGuard {
    host::InputFile* in;
    ~SpoolGuard() { host::closeInput(in); }
  } spoolGuard{&spooled};
  std::string problem;
  if (isStream(job.input) && !openJobInput(job.input, INT64_MAX, &spooled, &problem)) {
    *message = job.input + ": " + problem;
    return false;
  }
  host::ImageReader reader;
  if (!host::openImageReader(isStream(job.input) ? spooled.openName : job.input, &reader,
                             o.maxPixels)) {
    *message = job.input + ": " + reader.error;
    return false;
  }
  struct ReaderGuard {
    host::ImageReader* r;
    ~ReaderGuard() { host::closeImageReader(r); }
  } readerGuard{&reader};

  const uint64_t pixels = static_cast<uint64_t>(reader.width) *
                          static_cast<uint64_t>(reader.height);
  if (pixels > o.maxPixels) {
    *message = job.input + ": the image has " + std::to_string(reader.width) + " x " +
               std::to_string(reader.height) + " pixels, more than the limit of " +
               std::to_string(o.maxPixels) + " (--max-pixels)";
    return false;
  }

  host::PendingOutput out;
  std::string error;
  if (!beginJobOutput(job.output, o.force, &out, &error)) {
    *message = job.output + ": " + error;
    return false;
  }
  host::RowSource source = host::rowSourceFromReader(&reader);
  host::SaveOutcome outcome;
  RowProgress progress{job.input};
  const host::ProgressFn rows = showRows ? showRow : nullptr;
  const bool moduleWriter = saveNeedsModule(o);
  bool ok;
  if (moduleWriter) {
    ok = host::saveThroughFilterTo(tool.module, out.fd, job.output, &source, &outcome, rows,
                                   &progress);
  } else {
    host::RichSaveOptions rich;
    rich.compression = o.compression;
    rich.preview = o.preview;
    rich.previewSize = o.previewSize;
    rich.grey = o.grey;
    rich.threads = tool.deflateWorkers;
    ok = host::saveRichEpsTo(out.fd, job.output, &source, rich, &outcome, rows, &progress);
  }
  if (!ok) {
    host::discardOutput(&out);
    // A stop by the host's getRow is about the source; the rest about the
    // file being written.
    const std::string& who =
        outcome.result == host::HOST_STOPPED ? job.input : job.output;
    *message = who + ": " + outcome.error;
    return false;
  }
  if (!host::commitOutput(&out, &error)) {
    *message = job.output + ": " + error;
    return false;
  }
  return true;
}

}  // namespace cli
