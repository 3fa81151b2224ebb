// fltSave of a 4096 x 4096 8-bit image to a file: bytes of EPS written per
// second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "hosts.h"

namespace {

void BM_SaveToFile(benchmark::State& state) {
  const auto side = static_cast<int32_t>(state.range(0));
  char path[] = "/tmp/epsfilter-bench-save-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  testhost::SaveHost host(testhost::makeImage(side, side), path);

  int64_t bytes = 0;
  for (auto _ : state) {
    // Each save creates its file, as a save to a new name does.
    state.PauseTiming();
    std::remove(path);
    host.rowsAsked.clear();
    host.flagsSeen.clear();
    state.ResumeTiming();
    if (host.save() != RC_SUCCESS) state.SkipWithError("save failed");
    state.PauseTiming();
    std::error_code error;
    bytes += static_cast<int64_t>(std::filesystem::file_size(path, error));
    state.ResumeTiming();
  }
  std::remove(path);
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_SaveToFile)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
