// The sibling TIFF filter's fltLoad of a 2048 x 2048 uncompressed TIFF in
// strips of 16 rows, at each Orientation that costs something different:
// 1 as stored, 2 mirrored within the row, 3 read from the last band up and
// mirrored, 6 transposed from the held image.  Bytes of delivered rows per
// second, for 1-, 8- and 24-bit pictures.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <tiffio.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "exports/entries.h"
#include "frame/kernel.h"

namespace {

constexpr uint32_t SIDE = 2048;

struct Sibling {
  FltLoadFn load = nullptr;
  Sibling() {
    const std::string path = std::string(EPS_FILTER_DIR) + "/QPTIF70N.DLL";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library) load = reinterpret_cast<FltLoadFn>(dlsym(library, "fltLoad"));
  }
};

const Sibling& sibling() {
  static const Sibling s;
  return s;
}

// One input file for each orientation and depth, written once per process
// and removed at its end.
struct Inputs {
  std::map<std::pair<int64_t, int64_t>, std::string> paths;
  ~Inputs() {
    for (const auto& [key, path] : paths) std::remove(path.c_str());
  }
  const std::string* get(int64_t orientation, int64_t bits) {
    auto found = paths.find({orientation, bits});
    if (found != paths.end()) return &found->second;
    std::error_code error;
    std::string name =
        (std::filesystem::temp_directory_path(error) / "epsfilter-bench-sibling-XXXXXX").string();
    const int fd = mkstemp(name.data());
    if (error || fd < 0) return nullptr;
    close(fd);
    if (!write(name.c_str(), static_cast<uint16_t>(orientation), static_cast<uint16_t>(bits))) {
      std::remove(name.c_str());
      return nullptr;
    }
    return &(paths[{orientation, bits}] = name);
  }
  static bool write(const char* path, uint16_t orientation, uint16_t bits) {
    TIFF* t = TIFFOpen(path, "w");
    if (!t) return false;
    const uint16_t samples = bits == 24 ? 3 : 1;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, SIDE);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, SIDE);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits == 1 ? 1 : 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16u);
    std::vector<uint8_t> row((SIDE * bits + 7) / 8);
    bool ok = true;
    for (uint32_t y = 0; ok && y < SIDE; ++y) {
      for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i * 7 + y * 3);
      ok = TIFFWriteScanline(t, row.data(), y, 0) >= 0;
    }
    TIFFClose(t);
    return ok;
  }
};

Inputs& inputs() {
  static Inputs in;
  return in;
}

int32_t HOSTAPI takeRow(FltValue, Bitmap*, uint8_t* row, int32_t, int32_t, int32_t, FltValue) {
  benchmark::DoNotOptimize(row[0]);
  return 1;
}

void BM_SiblingLoad(benchmark::State& state) {
  const int64_t orientation = state.range(0), bits = state.range(1);
  const std::string* path = inputs().get(orientation, bits);
  if (!sibling().load || !path) {
    state.SkipWithError("no sibling, or the input could not be written");
    return;
  }
  for (auto _ : state) {
    Bitmap bitmap{};
    bitmap.flags = BITMAP_HAS_STORAGE;  // the rows alone, no storage filled
    LoadCall call{};
    call.fileName = path->c_str();
    call.bitmap = &bitmap;
    call.rowCallback = takeRow;
    if (sibling().load(&call) != RC_SUCCESS) state.SkipWithError("load failed");
    krnFreePalette(bitmap.palette);
  }
  state.SetBytesProcessed(static_cast<int64_t>((uint64_t{SIDE} * static_cast<uint64_t>(bits) + 7) /
                                               8 * SIDE) * state.iterations());
}

BENCHMARK(BM_SiblingLoad)
    ->ArgNames({"orientation", "bits"})
    ->ArgsProduct({{1, 2, 3, 6}, {1, 8, 24}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
