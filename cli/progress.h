// A progress bar on standard error, drawn only when standard error is a
// terminal and the tool is not quiet.
#ifndef EPSFILTER_CLI_PROGRESS_H
#define EPSFILTER_CLI_PROGRESS_H

#include <cstdint>
#include <string>

namespace cli {

// True if a bar may be drawn: standard error is a terminal and not quiet.
bool progressWanted(bool quiet);

// Draws "label [#####     ]  45%" over the current line, at most about ten
// times a second (and always at 100%).  Thread-safe.
void drawProgress(const std::string& label, int64_t done, int64_t total);

// Clears the bar's line, so that a message can be printed.
void clearProgress();

}  // namespace cli

#endif
