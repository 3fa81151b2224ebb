// fltLoad of the 4096 x 4096 8-bit file that fltSave writes, into a bitmap:
// bytes of EPS input decoded per second.  Also the decoder alone, from a
// file already open, to separate it from the analysis and the host.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "frame/kernel.h"
#include "read/analysis.h"
#include "read/hexdecode.h"
#include "read/hexload.h"
#include "write/epswriter.h"

namespace {

constexpr int32_t SIDE = 4096;

// ---- Writing the input with fltSave ------------------------------------
struct Source {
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
  std::memcpy(rowBuffer, s->pixels.data() + static_cast<size_t>(y) * SIDE, SIDE);
  return 1;
}

int32_t HOSTAPI end(Bitmap*, Bitmap**, uint32_t*, uint8_t**, FltValue*) {
  return 1;
}

// The benchmark's input file, written once per process.
struct InputFile {
  char path[64] = "/tmp/epsfilter-bench-load-XXXXXX";
  int64_t size = 0;
  bool ok = false;

  InputFile() {
    const int fd = mkstemp(path);
    if (fd < 0) return;
    close(fd);
    Source s;
    s.pixels.resize(static_cast<size_t>(SIDE) * SIDE);
    for (size_t i = 0; i < s.pixels.size(); ++i)
      s.pixels[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    s.row.resize(SIDE);
    s.bitmap.width = SIDE;
    s.bitmap.height = SIDE;
    SaveCall call{};
    call.fileName = path;
    call.bitmap = &s.bitmap;
    call.bitsPerPixel = 8;
    call.saveOption1 = reinterpret_cast<FltValue>(&s);
    call.beginConvert = begin;
    call.getRow = getRow;
    call.endConvert = end;
    if (fltSave(&call) != RC_SUCCESS) return;
    const KrnHandle h = krnOpen(path, KRN_OPEN_READ, KRN_PERM_READ);
    size = krnSeek(h, 0, KRN_SEEK_END);
    krnClose(h);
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
  const KrnHandle h = krnOpen(name, KRN_OPEN_READ, KRN_PERM_READ);
  if (h < 0) return RC_OPEN_ERROR;
  InfoCall call{};
  call.fileHandle = h;
  call.info = info;
  const int32_t result = fltInfo(&call);
  krnClose(h);
  return result;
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
// and every row is decoded into one row buffer.
void BM_DecodeRows(benchmark::State& state) {
  const InputFile& in = input();
  if (!in.ok) {
    state.SkipWithError("could not write the input");
    return;
  }
  const auto size = static_cast<uint32_t>(state.range(0));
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
  state.SetBytesProcessed(in.size * state.iterations());
}

BENCHMARK(BM_LoadIntoBitmap)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeRows)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
