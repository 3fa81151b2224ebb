// What the two whole-path fuzz targets share: the filter module loaded as
// the tool loads it (its sibling bound, as the module binds it itself), a
// folder of the process's own for the outputs, and the checks every run
// must pass: the output folder empty again, the kernel and the memory
// budget as they were.
#ifndef EPSFILTER_FUZZ_TOOLHOST_H
#define EPSFILTER_FUZZ_TOOLHOST_H

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "frame/kernel.h"
#include "host/budget.h"
#include "host/load.h"
#include "host/module.h"
#include "host/outfile.h"
#include "kernel/kernel_testing.h"

namespace fuzztool {

// Like any host that fuzzes, a few megapixels at most, so that a run
// explores inputs instead of decoding gigapixels.
constexpr uint64_t MAX_PIXELS = 1u << 20;

inline const host::FilterModule& module() {
  static const host::FilterModule loaded = [] {
    host::FilterModule m;
    std::string error;
    if (!host::openFilterModule(std::string(EPS_FILTER_DIR) + "/epsfilter.so", &m, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    host::setMemoryBudget(uint64_t{256} << 20);
    return m;
  }();
  return loaded;
}

inline const std::string& folder() {
  static const std::string made = [] {
    static std::string name =
        (std::filesystem::temp_directory_path() / "epsfilter-fuzz-XXXXXX").string();
    if (!mkdtemp(name.data())) std::abort();
    std::atexit([] { rmdir(name.c_str()); });  // empty after every run
    return name;
  }();
  return made;
}

// The kernel's live blocks with the module loaded (it keeps the loading
// thread's preview window).
inline int32_t baseBlocks() {
  static const int32_t base = (module(), krnLiveBlocks());
  return base;
}

inline bool folderEmpty() {
  DIR* d = opendir(folder().c_str());
  if (!d) return false;
  int entries = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.' || (e->d_name[1] && (e->d_name[1] != '.' || e->d_name[2])))
      ++entries;
  closedir(d);
  return entries == 0;
}

// Every run ends as it began; anything else stops the fuzzer.
inline void checkClean() {
  if (!folderEmpty()) {
    std::fprintf(stderr, "an output or a temporary file was left in %s\n", folder().c_str());
    std::abort();
  }
  if (krnLiveBlocks() != baseBlocks() || krnOpenHandles() != 0) {
    std::fprintf(stderr, "the kernel holds %d blocks (%d before) and %d handles\n",
                 krnLiveBlocks(), baseBlocks(), krnOpenHandles());
    std::abort();
  }
  if (host::memoryInUse() != 0) {
    std::fprintf(stderr, "%llu bytes of the memory budget were not given back\n",
                 static_cast<unsigned long long>(host::memoryInUse()));
    std::abort();
  }
}

// One save as the tool makes it: a new output in folder(), written by
// save(fd, name), committed when the save succeeds and discarded when it
// fails.  The committed file's path, or empty.
template <typename Save>
std::string saveToNewOutput(Save save) {
  const std::string target = folder() + "/out.eps";
  host::PendingOutput out;
  std::string error;
  if (!host::beginOutput(target, false, &out, &error)) std::abort();
  if (!save(out.fd, target)) {
    host::discardOutput(&out);
    return {};
  }
  if (!host::commitOutput(&out, &error)) std::abort();
  return target;
}

// Loads a saved file back through the module into sink, within MAX_PIXELS.
inline bool loadBack(const std::string& path, host::RowSink* sink, host::LoadOutcome* loaded) {
  host::LoadOptions options;
  options.maxPixels = MAX_PIXELS;
  return host::loadThroughFilter(module(), path, options, sink, loaded);
}

}  // namespace fuzztool

#endif
