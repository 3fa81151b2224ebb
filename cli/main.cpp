// epsfilter: describe, load and save raster EPS files through the EPS filter
// module, the way an imaging host drives its filters.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "cli/names.h"
#include "cli/options.h"
#include "cli/tool.h"
#include "host/budget.h"
#include "host/module.h"
#include "host/outfile.h"

#ifndef EPS_VERSION
#define EPS_VERSION "unknown"
#endif

namespace {

// A batch makes the same few large buffers (a PNG writer's bands, the read
// and write buffers) for every file.  glibc's defaults hand them back to
// the system at each free, by munmap or by trimming the heap, and the next
// file faults every page of them in again: in a batch of small files that
// was four fifths of the time, all of it in the kernel.  Kept in the heap
// instead, they are reused from file to file.  The peak is the same; the
// memory is simply not returned between files.  Allocations above 32 MiB
// are still mapped on their own and unmapped at their free.
void keepLargeBuffersForReuse() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 8 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  keepLargeBuffersForReuse();
  cli::Tool tool;
  std::string error;
  if (!cli::parseOptions(argc, argv, &tool.options, &error)) {
    std::fprintf(stderr, "epsfilter: %s\nTry 'epsfilter --help'.\n",
                 cli::printable(error).c_str());
    return 2;
  }
  const cli::Options& o = tool.options;
  switch (o.command) {
    case cli::Command::Help:
      std::fputs(cli::USAGE, stdout);
      return 0;
    case cli::Command::Version:
      std::printf("epsfilter %s\n", EPS_VERSION);
      return 0;
    case cli::Command::None:
      std::fputs(cli::USAGE, stderr);
      return 2;
    default:
      break;
  }

  std::vector<cli::Job> jobs;
  if (o.command != cli::Command::Info && !cli::planJobs(o, &jobs, &error)) {
    std::fprintf(stderr, "epsfilter: %s\nTry 'epsfilter --help'.\n",
                 cli::printable(error).c_str());
    return 2;
  }

  // info and load read through the filter module, and so does a save by
  // its writer; other saves are the host's own writer's, and loading the
  // module (with the libraries it needs, a third of such a run) would buy
  // them nothing.  A module named with --filter is always loaded, so that
  // a wrong path is still reported.
  if (o.command != cli::Command::Save || cli::saveNeedsModule(o) || !o.filterPath.empty()) {
    const std::string modulePath =
        o.filterPath.empty() ? host::findEpsModule(host::programFolder()) : o.filterPath;
    if (!host::openFilterModule(modulePath, &tool.module, &error)) {
      std::fprintf(stderr, "epsfilter: %s\n", cli::printable(error).c_str());
      return 1;
    }
  }
  // The module stays loaded until the process ends: the loader runs its
  // detach at exit as dlclose would, and the process's end takes its
  // mappings down with all the others, where unmapping them one by one
  // first was 60 to 80 microseconds of every run.

  tool.cores = std::thread::hardware_concurrency();
  // The cores are shared by the files saved at once.
  if (o.command == cli::Command::Save) {
    size_t atOnce = o.jobs > 0 ? static_cast<size_t>(o.jobs) : tool.cores;
    if (atOnce > jobs.size()) atOnce = jobs.size();
    if (atOnce > 1 && tool.cores > 0)
      tool.deflateWorkers = static_cast<int32_t>(std::max<size_t>(1, tool.cores / atOnce));
  }

  host::removeOutputsOnSignal();
  host::setMemoryBudget(o.memoryBudget);
  int status = 0;
  switch (o.command) {
    case cli::Command::Save:
      status = cli::runJobs(tool, jobs, cli::saveOne) ? 1 : 0;
      break;
    case cli::Command::Load:
      status = cli::runJobs(tool, jobs, cli::loadOne) ? 1 : 0;
      break;
    default:
      status = cli::runInfo(tool);
      break;
  }
  return status;
}
