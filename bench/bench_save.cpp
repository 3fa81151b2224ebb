// fltSave of an 8-bit image: bytes of EPS written per second.
//   BM_SaveToFile/S   a S x S image to a new file
//   BM_SaveToNull/S   to /dev/null: the encoding and the kernel's krnWrite,
//                     without the file system
//   BM_SaveToHook/S   through a write hook that takes every line and keeps
//                     nothing: the encoding alone
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "frame/kernel.h"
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

void saveAgain(benchmark::State& state, const char* path) {
  const auto side = static_cast<int32_t>(state.range(0));
  testhost::SaveHost host(testhost::makeImage(side, side), path);
  const int64_t rowBytes = 2 * side + 2 * (side / 60 + 1);
  for (auto _ : state) {
    host.rowsAsked.clear();
    host.flagsSeen.clear();
    if (host.save() != RC_SUCCESS) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(rowBytes * side * state.iterations());
}

void BM_SaveToNull(benchmark::State& state) { saveAgain(state, "/dev/null"); }

int32_t KRNAPI takeAll(KrnHandle, const void*, uint32_t count) {
  return static_cast<int32_t>(count);
}

void BM_SaveToHook(benchmark::State& state) {
  KrnWriteHook hook = takeAll;
  krnSwapIoHooks(nullptr, nullptr, &hook, nullptr, nullptr);
  saveAgain(state, "/dev/null");
  krnSwapIoHooks(nullptr, nullptr, &hook, nullptr, nullptr);
}

BENCHMARK(BM_SaveToFile)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveToNull)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveToHook)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
