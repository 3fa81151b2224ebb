// The test host's small check runner and file helpers.
#ifndef EPSFILTER_WINDOWS_HOST_HARNESS_H
#define EPSFILTER_WINDOWS_HOST_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace winhost {

using Bytes = std::vector<uint8_t>;

// The case being run collects its failures here; a case with none passes.
struct Case {
  std::string name;
  std::vector<std::string> failures;
};

// Records a failure of the current case when cond is false.  Returns cond,
// so a case can stop where going on makes no sense.
bool expect(bool cond, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

using CaseFn = void (*)();
struct CaseEntry {
  const char* name;
  CaseFn run;
};

// Runs every case, prints one line each and then "N passed, M failed" as
// the last line; returns the number of failed cases.
int runCases(const CaseEntry* cases, int count);

// A folder of its own under the system's temporary folder, emptied and
// removed by removeWorkDir.
std::string makeWorkDir();
void removeWorkDir(const std::string& dir);

bool writeFile(const std::string& path, const Bytes& bytes);
bool readFile(const std::string& path, Bytes& bytes);
std::string folderOf(const std::string& path);

}  // namespace winhost

#endif
