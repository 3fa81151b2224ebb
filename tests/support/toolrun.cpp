/*
 * Runs the built tool through the shell inside a test's folder and collects its exit status and
 * output.
 */
#include "toolrun.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

namespace testhost {

const std::string& toolPath() {
  static const std::string path = std::string(EPS_BINARY_DIR) + "/bin/epsfilter";
  return path;
}

ToolRun runTool(const TempDir& dir, const std::string& args, const std::string& prelude) {
  const std::string out = dir.path(".stdout"), err = dir.path(".stderr");
  // args stays unquoted so that the shell splits it; timeout ends a hanging tool after 60 seconds
  // with status 124.
  const std::string cmd = "cd '" + dir.root() + "' && " + prelude + " timeout 60 '" + toolPath() +
                          "' " + args + " >'" + out + "' 2>'" + err + "' </dev/null";
  const int raw = std::system(cmd.c_str());
  ToolRun r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = toText(readFile(out));
  r.err = toText(readFile(err));
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

}  // namespace testhost
