// Image capture: a 4096 × 4096 image of 8-bit samples fed to the reader in
// 64 KiB chunks, as a data source hands them over, each delivered row
// copied out by the sink as a host stores it.  Upright RGB (the straight
// copy), flipped RGB (held whole), turned RGB, upright grey with a Decode
// (the level table), and RGB from three sources.  Rows/s and sample bytes/s.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ps/image.h"

namespace {

constexpr int32_t SIDE = 4096;
constexpr size_t CHUNK = 64 * 1024;

enum Layout : int64_t { UPRIGHT, FLIPPED, TURNED, GREY_DECODE, PLANAR };

struct Store {
  std::vector<uint8_t> row;
};

int32_t storeRow(void* arg, const uint8_t* row, int32_t) {
  auto* store = static_cast<Store*>(arg);
  std::memcpy(store->row.data(), row, store->row.size());
  return 1;
}

PsImageParams paramsFor(Layout layout) {
  PsImageParams p{};
  p.width = p.height = SIDE;
  p.bitsPerComponent = 8;
  const bool grey = layout == GREY_DECODE;
  p.space = grey ? PS_SPACE_GRAY : PS_SPACE_RGB;
  p.components = grey ? 1 : 3;
  p.multipleSources = layout == PLANAR;
  const double upright[6] = {SIDE, 0, 0, -SIDE, 0, SIDE};
  const double flipped[6] = {SIDE, 0, 0, SIDE, 0, 0};
  std::memcpy(p.imageMatrix, layout == FLIPPED ? flipped : upright, sizeof upright);
  const double identity[6] = {1, 0, 0, 1, 0, 0};
  const double turn[6] = {0, 1, -1, 0, 0, 0};
  std::memcpy(p.ctm, layout == TURNED ? turn : identity, sizeof identity);
  if (grey) {
    p.hasDecode = true;
    p.decode[0] = 0.1;
    p.decode[1] = 0.9;
  }
  return p;
}

void BM_ImageFeed(benchmark::State& state) {
  const auto layout = static_cast<Layout>(state.range(0));
  const PsImageParams p = paramsFor(layout);
  PsImageFormat format{};
  if (!psImageFormat(&p, &format)) {
    state.SkipWithError("format refused");
    return;
  }
  const size_t sourceBytes =
      static_cast<size_t>(SIDE) * SIDE * (layout == PLANAR ? 1 : p.components);
  std::vector<uint8_t> data(sourceBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 4099);
  Store store;
  store.row.resize(static_cast<size_t>(format.width) * format.bitsPerPixel / 8);
  const int32_t sources = layout == PLANAR ? 3 : 1;

  for (auto _ : state) {
    PsBudget budget{1ull << 31, 0};
    int32_t error = 0;
    PsImageReader* reader =
        psImageBegin(&p, &format, PsImageSink{storeRow, &store, nullptr, 0}, &budget, &error);
    if (!reader) {
      state.SkipWithError("begin failed");
      return;
    }
    for (size_t at = 0; at < sourceBytes; at += CHUNK) {
      const size_t n = sourceBytes - at < CHUNK ? sourceBytes - at : CHUNK;
      for (int32_t k = 0; k < sources; ++k) psImageFeed(reader, k, data.data() + at, n);
    }
    int32_t rows = 0;
    if (psImageFinish(reader, &rows) != 1 || rows != SIDE)
      state.SkipWithError("finish failed");
    psImageDestroy(reader, &budget);
    benchmark::DoNotOptimize(store.row.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(sourceBytes) * sources * state.iterations());
  state.counters["rows/s"] = benchmark::Counter(
      static_cast<double>(SIDE) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ImageFeed)
    ->ArgName("layout")
    ->Arg(UPRIGHT)
    ->Arg(FLIPPED)
    ->Arg(TURNED)
    ->Arg(GREY_DECODE)
    ->Arg(PLANAR)
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
