// fltSave of a 4096 x 4096 8-bit image to a file: bytes of EPS written per
// second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "savehost.h"

namespace {

void BM_SaveToFile(benchmark::State& state) {
  benchhost::GreyImage image(static_cast<int32_t>(state.range(0)));
  char path[] = "/tmp/epsfilter-bench-save-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);

  int64_t bytes = 0;
  for (auto _ : state) {
    // Each save creates its file, as a save to a new name does.
    state.PauseTiming();
    std::remove(path);
    state.ResumeTiming();
    if (!image.save(path)) state.SkipWithError("save failed");
    state.PauseTiming();
    bytes += benchhost::fileSize(path);
    state.ResumeTiming();
  }
  std::remove(path);
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_SaveToFile)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
