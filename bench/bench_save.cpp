// fltSave of a 4096 x 4096 8-bit image to a file: bytes of EPS written per
// second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "frame/kernel.h"
#include "write/epswriter.h"

namespace {

struct Source {
  int32_t width, height;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> row;
  Bitmap bitmap{};
};

int32_t HOSTAPI begin(Bitmap* source, Bitmap** conv, int32_t, uint32_t*,
                      uint8_t** rowBuffer, int32_t, FltValue opt1, FltValue,
                      FltValue* context) {
  auto* s = reinterpret_cast<Source*>(opt1);
  *conv = source;
  *rowBuffer = s->row.data();
  *context = opt1;
  return 1;
}

int32_t HOSTAPI getRow(Bitmap*, Bitmap*, uint8_t* rowBuffer, int32_t y,
                       int32_t, uint32_t, FltValue, FltValue,
                       FltValue context) {
  auto* s = reinterpret_cast<Source*>(context);
  const uint8_t* from = s->pixels.data() + static_cast<size_t>(y) * s->width;
  std::copy(from, from + s->width, rowBuffer);
  return 1;
}

int32_t HOSTAPI end(Bitmap*, Bitmap**, uint32_t*, uint8_t**, FltValue*) {
  return 1;
}

void BM_SaveToFile(benchmark::State& state) {
  const int32_t side = static_cast<int32_t>(state.range(0));
  Source s{side, side, {}, {}, {}};
  s.pixels.resize(static_cast<size_t>(side) * side);
  for (size_t i = 0; i < s.pixels.size(); ++i)
    s.pixels[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  s.row.resize(static_cast<size_t>(side));
  s.bitmap.width = side;
  s.bitmap.height = side;

  char path[] = "/tmp/epsfilter-bench-save-XXXXXX";
  const int fd = mkstemp(path);
  if (fd >= 0) close(fd);
  SaveCall call{};
  call.fileName = path;
  call.bitmap = &s.bitmap;
  call.bitsPerPixel = 8;
  call.saveOption1 = reinterpret_cast<FltValue>(&s);
  call.beginConvert = begin;
  call.getRow = getRow;
  call.endConvert = end;

  int64_t bytes = 0;
  for (auto _ : state) {
    if (fltSave(&call) != RC_SUCCESS) state.SkipWithError("save failed");
    const KrnHandle h = krnOpen(path, KRN_OPEN_READ, KRN_PERM_READ);
    bytes += krnSeek(h, 0, KRN_SEEK_END);
    krnClose(h);
  }
  std::remove(path);
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_SaveToFile)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
