// What the Windows test host's cases share: the filter under test, the
// folders, and the checks every case makes of the kernel.
#ifndef EPSFILTER_WINDOWS_HOST_SUITE_H
#define EPSFILTER_WINDOWS_HOST_SUITE_H

#include <string>

#include "harness.h"
#include "hostcalls.h"
#include "kernel/kernel_testing.h"

namespace winhost {

extern std::string moduleDir;  // where this program and the four DLLs are
extern std::string workDir;    // the cases' files
extern Filter filter;          // the EPS filter, loaded from moduleDir

inline std::string work(const std::string& name) { return workDir + "\\" + name; }

// Checks, when it goes, that a case gave back every block and handle it
// took from the kernel.
struct KernelBalance {
  int32_t blocks = krnLiveBlocks();
  ~KernelBalance() {
    expect(krnLiveBlocks() == blocks, "kernel blocks: %d live, %d before",
           static_cast<int>(krnLiveBlocks()), static_cast<int>(blocks));
    expect(krnOpenHandles() == 0, "kernel handles still open: %d",
           static_cast<int>(krnOpenHandles()));
  }
};

// The cases, by file.
void caseExports();        // cases_save.cpp
void caseExample4x2();
void caseRoundTrip();
void caseDosEps();         // cases_preview.cpp
void caseSiblingAbsent();
void caseThreads();
void caseThreadBeforeLoad();
void caseKernelFiles();    // cases_kernel.cpp
void caseEvaluator();      // cases_evaluator.cpp

}  // namespace winhost

#endif
