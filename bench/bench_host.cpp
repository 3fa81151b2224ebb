// The host library in process: the conversion of source rows to the 8-bit
// grey the writer takes, and a streamed save and load of a 4096 x 4096
// image through the real filter module.  BM_SaveThroughRoute saves into a
// descriptor, as the tool does (saveroute.cpp): to /dev/null (0), which
// leaves the encoding and the route's writes, or to a new file (1).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host/load.h"
#include "host/module.h"
#include "host/pixels.h"
#include "host/save.h"

namespace {

constexpr int32_t SIDE = 4096;

std::vector<uint8_t> randomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(7);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void BM_RowToGrey8(benchmark::State& state) {
  const host::PixelFormat formats[] = {{host::ColorModel::Grey, 8, {}},
                                       {host::ColorModel::Rgb, 8, {}},
                                       {host::ColorModel::Rgba, 16, {}},
                                       {host::ColorModel::Grey, 1, {}}};
  const host::PixelFormat& f = formats[state.range(0)];
  const std::vector<uint8_t> in = randomBytes(host::rowBytes(f, SIDE));
  std::vector<uint8_t> out(SIDE);
  for (auto _ : state) {
    host::rowToGrey8(f, in.data(), SIDE, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * SIDE);  // pixels
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_RowToGrey8)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

struct Fixture {
  host::FilterModule module;
  std::string eps;
  std::vector<uint8_t> row = randomBytes(SIDE);
  Fixture() {
    std::string error;
    if (!host::openFilterModule(std::string(EPS_FILTER_DIR) + "/epsfilter.so", &module, &error))
      std::fprintf(stderr, "%s\n", error.c_str());
    eps = "/tmp/bench_host_" + std::to_string(getpid()) + ".eps";
  }
  ~Fixture() {
    std::remove(eps.c_str());
    host::closeFilterModule(&module);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool sameRow(host::RowSource* s, int32_t, uint8_t* row, std::string*) {
  const auto* src = static_cast<const std::vector<uint8_t>*>(s->state);
  std::copy(src->begin(), src->end(), row);
  return true;
}

bool save(Fixture& f) {
  host::RowSource source;
  source.width = SIDE;
  source.height = SIDE;
  source.readRow = sameRow;
  source.state = &f.row;
  host::SaveOutcome outcome;
  return host::saveThroughFilter(f.module, f.eps, &source, &outcome);
}

// Bytes of EPS written per second.
void BM_SaveThroughFilter(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state)
    if (!save(f)) state.SkipWithError("save failed");
  // Each row: two digits a byte, in lines of 120 digits, each ended by CR LF.
  constexpr int64_t digits = int64_t{SIDE} * 2;
  constexpr int64_t rowBytes = digits + 2 * ((digits + 119) / 120);
  state.SetBytesProcessed(state.iterations() * rowBytes * SIDE);
}
BENCHMARK(BM_SaveThroughFilter)->Unit(benchmark::kMillisecond);

void BM_SaveThroughRoute(benchmark::State& state) {
  Fixture& f = fixture();
  host::RowSource source;
  source.width = SIDE;
  source.height = SIDE;
  source.readRow = sameRow;
  source.state = &f.row;
  const bool toFile = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    std::remove(f.eps.c_str());
    state.ResumeTiming();
    const int fd = toFile ? open(f.eps.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                          : open("/dev/null", O_RDWR | O_CLOEXEC);
    host::SaveOutcome outcome;
    if (fd < 0 || !host::saveThroughFilterTo(f.module, fd, f.eps, &source, &outcome))
      state.SkipWithError("save failed");
    if (fd >= 0) close(fd);
  }
  state.SetBytesProcessed(state.iterations() * host::minimumEpsBytes(SIDE, SIDE));
}
BENCHMARK(BM_SaveThroughRoute)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

bool ignoreBegin(host::RowSink*, const FileInfo&, const host::PixelFormat&, std::string*) {
  return true;
}
bool touchRow(host::RowSink*, const uint8_t* row, int32_t, std::string*) {
  benchmark::DoNotOptimize(row[0]);
  return true;
}

// Pixels delivered per second by a streamed load (no pixel storage).
void BM_LoadThroughFilter(benchmark::State& state) {
  Fixture& f = fixture();
  if (!save(f)) {
    state.SkipWithError("save failed");
    return;
  }
  host::RowSink sink;
  sink.begin = ignoreBegin;
  sink.row = touchRow;
  host::LoadOptions options;
  for (auto _ : state) {
    host::LoadOutcome outcome;
    if (!host::loadThroughFilter(f.module, f.eps, options, &sink, &outcome))
      state.SkipWithError(outcome.error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{SIDE} * SIDE);
}
BENCHMARK(BM_LoadThroughFilter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
