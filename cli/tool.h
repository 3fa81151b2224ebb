// The pieces of the epsfilter command shared by its commands.
#ifndef EPSFILTER_CLI_TOOL_H
#define EPSFILTER_CLI_TOOL_H

#include <string>
#include <vector>

#include "cli/options.h"
#include "host/inputfile.h"
#include "host/module.h"
#include "host/outfile.h"

namespace cli {

// One file's work: the input and, for load and save, the output.
struct Job {
  std::string input;
  std::string output;
};

// What every command needs.
struct Tool {
  Options options;
  host::FilterModule module;
  int32_t deflateWorkers = 0;  // save --compress flate: workers a file (0: one a core)
  // std::thread::hardware_concurrency(), asked once: each asking reads
  // /sys/devices/system/cpu/online anew.  0 where it cannot be told.
  unsigned cores = 0;
};

// Pairs inputs with outputs: "IN OUT" without -o, or every file into -o DIR
// with the extension of the command.  False, with `error`, if the command
// line does not name the files right.
bool planJobs(const Options& options, std::vector<Job>* jobs, std::string* error);

// Runs fn on every job, on up to `threads` threads; each failure is printed
// at once ("FILE: words") and the others go on; a job that succeeds may
// leave a warning in `message`, printed likewise.  Names and words are
// printed through printable().  Shows a bar of files done when `progress`.
// Returns the number of failures.
using JobFn = bool (*)(const Tool& tool, const Job& job, std::string* message,
                       bool showRows);
int runJobs(const Tool& tool, const std::vector<Job>& jobs, JobFn fn);

// The commands, one job each.
bool saveOne(const Tool& tool, const Job& job, std::string* message, bool showRows);

// Whether save writes through the filter module's fltSave (--grey alone)
// rather than the host's EPS writer.
bool saveNeedsModule(const Options& options);
bool loadOne(const Tool& tool, const Job& job, std::string* message, bool showRows);

// "-" names standard input as an input, standard output as an output.
bool isStream(const std::string& name);
// Opens a job's input: a regular file (host::openInput), or for "-"
// standard input, spooled (host::spoolInput, at most `streamLimit` bytes).
// A terminal as standard input is refused, not waited on.
bool openJobInput(const std::string& name, int64_t streamLimit, host::InputFile* in,
                  std::string* error);
// Begins a job's output: a file (host::beginOutput), or for "-" standard
// output (host::beginStreamOutput), unless it is a terminal.
bool beginJobOutput(const std::string& name, bool force, host::PendingOutput* out,
                    std::string* error);

// info describes every file and prints as a table or JSON; returns the exit
// status.
int runInfo(const Tool& tool);

}  // namespace cli

#endif
