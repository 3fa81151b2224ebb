// The command line of epsfilter: the command, its files and its options.
#ifndef EPSFILTER_CLI_OPTIONS_H
#define EPSFILTER_CLI_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "write/epskind.h"

namespace cli {

enum class Command { None, Info, Load, Save, Help, Version };

struct Options {
  Command command = Command::None;
  std::vector<std::string> files;    // as given, in order
  std::string outDir;                // -o DIR
  std::string outType = "png";       // -t EXT: outputs in -o DIR, and any
  bool typeGiven = false;            // output when given (needed for "-")
  int32_t jobs = 0;                  // -j N; 0: the number of cores
  bool quiet = false;                // -q
  bool force = false;                // -f, --force
  bool json = false;                 // --json
  bool raw = false;                  // --raw
  bool keepTruncated = false;        // --keep-truncated
  uint64_t maxPixels = 1000000000u;  // --max-pixels
  uint64_t memoryBudget = uint64_t{1} << 30;  // --memory-budget (host/budget.h)
  std::string filterPath;            // --filter PATH (module to use)
  // Which readers info and load use, and load's image (frame/reading.h).
  int32_t source = 0;                // --strict, --source: EPS_SOURCE_*
  int32_t imageIndex = 0;            // --image N
  // save: the host's EPS writer (write/richwriter.h) unless --grey alone.
  epswrite::EpsCompression compression = epswrite::EpsCompression::None;  // --compress
  bool preview = false;              // --preview tiff: DOS EPS with a TIFF preview
  int32_t previewSize = 0;           // --preview-size N; 0 full size
  bool grey = false;                 // --grey: 8-bit grey whatever the image holds
};

// Parses argv.  False, with words in `error`, for a malformed command line.
bool parseOptions(int argc, char** argv, Options* options, std::string* error);

extern const char* const USAGE;

}  // namespace cli

#endif
