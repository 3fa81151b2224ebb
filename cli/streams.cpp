// "-" as a file: standard input as an input, standard output as an output.
// Standard input is read to its end into an anonymous temporary file first,
// since the readers rewind (and the filter reads its file more than once);
// standard output gets a finished file or nothing (host/outfile.h), since
// writers may seek back.
#include <unistd.h>

#include <cstdint>

#include "cli/tool.h"

namespace cli {

bool isStream(const std::string& name) { return name == "-"; }

bool openJobInput(const std::string& name, int64_t streamLimit, host::InputFile* in,
                  std::string* error) {
  if (!isStream(name)) return host::openInput(name, in, error);
  *in = host::InputFile{};
  if (isatty(STDIN_FILENO)) {
    *error = "standard input is a terminal; pipe or redirect the file into it";
    return false;
  }
  return host::spoolInput(STDIN_FILENO, name, streamLimit, in, error);
}

bool beginJobOutput(const std::string& name, bool force, host::PendingOutput* out,
                    std::string* error) {
  if (!isStream(name)) return host::beginOutput(name, force, out, error);
  *out = host::PendingOutput{};
  if (isatty(STDOUT_FILENO)) {
    *error = "standard output is a terminal; redirect it or pipe it into a program";
    return false;
  }
  return host::beginStreamOutput(STDOUT_FILENO, name, out, error);
}

}  // namespace cli
