// epsfilter load: an EPS file to PNG, TIFF, PNM or raw rows, streamed: each
// row the filter delivers goes straight to the encoder.
#include "cli/progress.h"
#include "cli/tool.h"
#include "host/imageio.h"
#include "host/inputfile.h"
#include "host/load.h"
#include "host/outfile.h"

namespace cli {

namespace {

// `arg` is the job's input name, which loadOne puts into options.progressArg; it labels the bar.
void showRow(void* arg, int64_t done, int64_t total) {
  drawProgress(*static_cast<const std::string*>(arg), done, total);
}

}  // namespace

bool loadOne(const Tool& tool, const Job& job, std::string* message, bool showRows) {
  const Options& o = tool.options;
  host::InputFile in;
  std::string problem;
  // `problem` serves both steps: openJobInput gets it for its own words, and the size is judged
  // only once the open succeeded.
  if (openJobInput(job.input, host::MAX_EPS_BYTES, &in, &problem))
    problem = host::epsSizeProblem(in.size);
  // Closes the input on each return below, the one after a failed open included.
  struct InputGuard {
    host::InputFile* in;
    ~InputGuard() { host::closeInput(in); }
  } inputGuard{&in};
  if (!problem.empty()) {
    *message = job.input + ": " + problem;
    return false;
  }
  host::WriterSpec choice;
  if (o.raw) {
    choice.type = host::FileType::Raw;
  } else {
    // The dot makes a -t type look like a file name's ending, so "-t png" is read as ".png" by the
    // same function as the output's name.
    choice = host::writerSpecFromName(o.typeGiven ? "." + o.outType : job.output);
    if (choice.type == host::FileType::Unknown || choice.type == host::FileType::Eps) {
      *message = o.typeGiven ? "-t " + o.outType +
                                   ": cannot write this type; use png, tif, pgm, ppm, pbm, "
                                   "pnm or bin"
                             : job.output + ": cannot write this type; name the output .png, "
                                            ".tif, .pgm, .ppm, .pbm or .pnm, or use -t or --raw";
      return false;
    }
  }
  host::PendingOutput out;
  std::string error;
  // Begun only after the type is settled, so a type that cannot be written is refused before there
  // is an output to discard.
  if (!beginJobOutput(job.output, o.force, &out, &error)) {
    *message = job.output + ": " + error;
    return false;
  }
  host::LoadOptions options;
  options.maxPixels = o.maxPixels;
  // runJobs sets showRows only for a single job; with several, its bar counts files instead.
  options.progress = showRows ? showRow : nullptr;
  options.progressArg = const_cast<std::string*>(&job.input);
  options.keepTruncated = o.keepTruncated;
  host::LoadOutcome outcome;
  bool outputFault = false;
  if (!host::loadIntoImageFile(tool.module, in, options, out.fd, job.output, choice,
                               &outcome, &outputFault)) {
    host::discardOutput(&out);
    *message = (outputFault ? job.output : job.input) + ": " + outcome.error;
    // The hint is left out when the output was at fault, since keeping a truncated image would not
    // help there.
    if (outcome.truncated && !outputFault)
      *message += "; use --keep-truncated to write it with the missing rows black";
    return false;
  }
  if (!host::commitOutput(&out, &error)) {
    *message = job.output + ": " + error;
    return false;
  }
  // A message together with a true return is what runJobs prints as a warning, not counting the
  // job as failed.
  if (outcome.truncated)
    *message = job.input + ": the image data end early: the file holds " +
               std::to_string(outcome.rowsHeld) + " of its " +
               std::to_string(outcome.info.height) + " rows in full; " + job.output +
               " has the rest black (--keep-truncated)";
  return true;
}

}  // namespace cli
