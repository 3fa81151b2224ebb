// fltLoad of the 4096 x 4096 8-bit file that fltSave writes, into a bitmap:
// bytes of EPS input decoded per second.  Also the decoder alone, from a
// file already open, to separate it from the analysis and the host.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "exports/entries.h"
#include "frame/kernel.h"
#include "host/load.h"
#include "read/hexdecode.h"
#include "hosts.h"

namespace {

constexpr int32_t SIDE = 4096;

// The benchmark's input file, written once per process.
struct InputFile {
  char path[64] = "/tmp/epsfilter-bench-load-XXXXXX";
  int64_t size = 0;
  bool ok = false;

  InputFile() {
    const int fd = mkstemp(path);
    if (fd < 0) return;
    close(fd);
    testhost::SaveHost host(testhost::makeImage(SIDE, SIDE), path);
    if (host.save() != RC_SUCCESS) return;
    std::error_code error;
    size = static_cast<int64_t>(std::filesystem::file_size(path, error));
    if (error) return;
    ok = size > 0;
  }
  ~InputFile() { std::remove(path); }
};

const InputFile& input() {
  static const InputFile file;
  return file;
}

// ---- Loading it -----------------------------------------------------------
int32_t HOSTAPI describe(const char* name, FileInfo* info) {
  return host::describeFile(fltInfo, name, info);
}

// Copies each row into the Bitmap's storage, as a host does.
int32_t HOSTAPI storeRow(FltValue, Bitmap* bitmap, uint8_t* row, int32_t,
                         int32_t y, int32_t, FltValue) {
  uint8_t* to = krnBitmapRow(bitmap, y);
  if (!to) return -100;
  std::memcpy(to, row, static_cast<size_t>(bitmap->width));
  return 1;
}

void BM_LoadIntoBitmap(benchmark::State& state) {
  const InputFile& in = input();
  if (!in.ok) {
    state.SkipWithError("could not write the input");
    return;
  }
  LoadCall call{};
  Bitmap bitmap{};
  call.fileName = in.path;
  call.bitmap = &bitmap;
  call.rowCallback = storeRow;
  call.getFileInfo = describe;
  call.readBufferSize = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    if (fltLoad(&call) != RC_SUCCESS) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(bitmap.storage.pixels);
    krnFreePalette(bitmap.palette);
    bitmap.palette = nullptr;
    krnFreeBitmap(&bitmap);
  }
  state.SetBytesProcessed(in.size * state.iterations());
}

// The rows alone: the file stands at the first hex digit (fltInfo has run),
// and every row is decoded into one row buffer.  The second argument picks
// the inner loop (hexDecodeUsePath: 1 pairs, 2 SSE2, 3 AVX2 where there is
// AVX2); 0 is the best the processor has.
void BM_DecodeRows(benchmark::State& state) {
  const InputFile& in = input();
  if (!in.ok) {
    state.SkipWithError("could not write the input");
    return;
  }
  const auto size = static_cast<uint32_t>(state.range(0));
  hexDecodeUsePath(static_cast<int32_t>(state.range(1)));
  std::vector<uint8_t> buffer(size), row(SIDE + 16);
  for (auto _ : state) {
    const KrnHandle h = krnOpen(in.path, KRN_OPEN_READ, KRN_PERM_READ);
    FileInfo info{};
    InfoCall call{};
    call.fileHandle = h;
    call.info = &info;
    fltInfo(&call);
    HexReader reader;
    hexReaderStart(&reader, h, buffer.data(), size);
    for (int32_t y = 0; y < SIDE; ++y) {
      decodeHexRow(&reader, row.data(), SIDE);
      benchmark::DoNotOptimize(row.data());
    }
    krnClose(h);
  }
  hexDecodeUsePath(HEX_PATH_BEST);
  state.SetBytesProcessed(in.size * state.iterations());
}

BENCHMARK(BM_LoadIntoBitmap)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRows)
    ->Args({65536, HEX_PATH_BEST})
    ->Args({65536, HEX_PATH_SSE2})
    ->Args({65536, HEX_PATH_SCALAR})
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
