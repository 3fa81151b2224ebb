// The Windows test host: loads the EPS filter from the folder that holds
// this program, ZEVIR70A.DLL and QPTIF70N.DLL, takes its entries by export
// number, and checks saves, descriptions and loads through them, the DOS EPS
// delegation to the sibling, and delegations on several threads at once.
// The last line printed is "N passed, M failed"; the exit code is the
// number of failed cases (0 when all pass).
#include <cstdio>
#include <string>

#include "suite.h"

namespace winhost {
std::string moduleDir;
std::string workDir;
Filter filter;
}  // namespace winhost

int main() {
  using namespace winhost;
  char self[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  moduleDir = folderOf(n > 0 && n < sizeof self ? std::string(self, n) : ".");
  workDir = makeWorkDir();
  if (workDir.empty()) {
    std::printf("cannot make a work folder\n0 passed, 1 failed\n");
    return 1;
  }
  const std::string path = moduleDir + "\\epsfilter.dll";
  if (!openFilter(path, filter)) {
    std::printf("cannot load %s with entries 100 to 102 (error %lu)\n"
                "0 passed, 1 failed\n",
                path.c_str(), static_cast<unsigned long>(GetLastError()));
    removeWorkDir(workDir);
    return 1;
  }
  const CaseEntry cases[] = {
      {"exports by number and name", caseExports},
      {"4x2 example file byte for byte", caseExample4x2},
      {"save, describe and load round trip", caseRoundTrip},
      {"DOS EPS delegated to the sibling", caseDosEps},
      {"filter without its sibling", caseSiblingAbsent},
      {"threads delegating at once", caseThreads},
      {"a thread that predates the load", caseThreadBeforeLoad},
      {"kernel files on Windows", caseKernelFiles},
      {"PostScript evaluator: ASCII85 + Flate, no DCT", caseEvaluator},
  };
  const int failed = runCases(cases, static_cast<int>(sizeof cases / sizeof cases[0]));
  closeFilter(filter);
  removeWorkDir(workDir);
  return failed == 0 ? 0 : 1;
}
