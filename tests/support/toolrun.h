// Test support: running the built epsfilter tool in a folder and keeping
// what it printed.
#ifndef EPSFILTER_TESTS_TOOLRUN_H
#define EPSFILTER_TESTS_TOOLRUN_H

#include <string>

#include "hosts.h"

namespace testhost {

struct ToolRun {
  int status = -1;  // the exit status; 124 for a run past the time limit
  std::string out;
  std::string err;
};

// The tool of this build tree.
const std::string& toolPath();

// Runs the tool with `args` in `dir` under a time limit of 60 seconds,
// after the shell commands of `prelude` (such as a ulimit), standard input
// /dev/null.
ToolRun runTool(const TempDir& dir, const std::string& args, const std::string& prelude = "");

}  // namespace testhost

#endif
