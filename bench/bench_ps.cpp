// The PostScript evaluator.
//
// Describe: a producer-shaped file (pnmtops' operands on lines of their
// own, 1024 x 1024 grey hex, about 2 MiB) through the evaluator, against the
// statement analysis on the file the writer makes for the same image (the
// same size); both stop at the image operator and read none of the data.
// The module's fltInfo on the producer's file (the analysis declines it,
// then the evaluator reads it) is shown too.
//
// Describe bands: tiff2ps -2's shape, a 1024 x 1024 grey raster painted a
// strip at a time (ASCII85, about 1.3 MiB), 8 rows and 1 row a strip.  The
// description goes on past the first band without its data to find the
// others; against the statement analysis on a writer's file of the same
// size.
//
// Bounds: a program that runs into a bound (a loop without end, names
// without end, a recursion) in front of 4 MiB of data: the time until the
// evaluation gives up.
//
// Load: 4096 x 4096 RGB as hex through readhexstring (about 100 MiB), rows to
// a host callback that takes them: MB/s of the file.  And tiff2ps -2's bands
// of the same image in ASCII85 (about 64 MiB), a row a band.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "exports/entries.h"
#include "frame/kernel.h"
#include "hosts.h"
#include "ps/reader.h"

namespace {

struct TempFile {
  std::string path;
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/bench_ps_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    close(fd);
    path = name;
  }
  ~TempFile() { unlink(path.c_str()); }
};

std::string hexRows(int32_t width, int32_t height, int32_t components) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<size_t>(width) * height * components * 2 + height * 2);
  uint32_t s = 1;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width * components; ++x) {
      s = s * 1103515245u + 12345u;
      const uint8_t b = static_cast<uint8_t>(s >> 16);
      out += DIGITS[b >> 4];
      out += DIGITS[b & 15];
      if ((x + 1) % 36 == 0) out += '\n';
    }
    out += '\n';
  }
  return out;
}

// pnmtops' shape for an image of `components` (1 or 3) a pixel.
std::string producerFile(int32_t width, int32_t height, int32_t components) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  const std::string rowBytes = std::to_string(width * components);
  std::string text =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: a producer, see http://example.org/\n"
      "%%BoundingBox: 0 0 " + w + " " + h + "\n%%EndComments\n"
      "/readstring {\n  currentfile exch readhexstring pop\n} bind def\n"
      "/picstr " + rowBytes + " string def\n%%EndProlog\n%%Page: 1 1\ngsave\n"
      "0 0 translate\n" + w + " " + h + " scale\n" + w + " " + h + " 8\n"
      "[ " + w + " 0 0 -" + h + " 0 " + h + " ]\n{ picstr readstring }\n" +
      (components == 3 ? "false 3\ncolorimage\n" : "image\n");
  text += hexRows(width, height, components);
  text += "grestore\nshowpage\n%%Trailer\n%%EOF\n";
  return text;
}

// The writer's shape (what the statement analysis reads), padded with data
// to `size` bytes.
std::string writerFile(size_t size) {
  std::string text =
      "%!PS-Adobe-3.0 EPSF-3.0\r\n%%TemplateBox:0 0 1024 1024\r\n"
      "%%BoundingBox: 0 0 1024 1024\r\n%%PageOrigin:0 0\r\n/width 1024 def\r\n"
      "/height 1024 def\r\n/pixwidth 1024 def\r\n/pixheight 1024 def\r\n"
      "/picstr width string def\r\n/dopic {\r\ngsave\r\nwidth height 8\r\n"
      "[width 0 0 height neg 0 height]\r\n"
      "{currentfile picstr readhexstring pop}\r\nimage\r\ngrestore\r\n"
      "} def\r\npixwidth pixheight scale\r\ndopic\r\n";
  while (text.size() < size) text += std::string(120, 'A') + "\r\n";
  return text;
}

std::string ascii85(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t v = 0;
    const size_t n = bytes.size() - i < 4 ? bytes.size() - i : 4;
    for (size_t k = 0; k < 4; ++k)
      v = v * 256 + (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    char group[5];
    for (int k = 4; k >= 0; --k) {
      group[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    out.append(group, n + 1);
    if ((i / 4) % 15 == 14) out += '\n';
  }
  return out + "~>\n";
}

// tiff2ps -2 of a grey (or, with 3 components, RGB) TIFF of `rowsPerStrip`.
std::string bandsFile(int32_t side, int32_t rowsPerStrip, int32_t components = 1) {
  const std::string s = std::to_string(side), r = std::to_string(rowsPerStrip);
  const int32_t strips = (side + rowsPerStrip - 1) / rowsPerStrip;
  std::string text =
      "%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: a producer\n%%BoundingBox: 0 0 " + s + " " + s +
      "\n%%EndComments\ngsave\n100 dict begin\n" + s + " " + s +
      " scale\n" + std::string(components == 3 ? "/DeviceRGB" : "/DeviceGray") +
      " setcolorspace\n/im_y 0 def\n/im_h " + r + " def\n{ " +
      std::to_string(strips) +
      " {\n /im_stream currentfile /ASCII85Decode filter def\n <<\n  /ImageType 1\n"
      "  /Width " + s + "\n  /Height im_h\n  /ImageMatrix [ " + s + " 0 0 -" + s + " 0 " + s +
      " im_y sub ]\n  /BitsPerComponent 8\n  /Interpolate true\n  /Decode " +
      std::string(components == 3 ? "[0 1 0 1 0 1]" : "[0 1]") +
      "\n  /DataSource im_stream\n >> image\n im_stream status { im_stream flushfile } if\n"
      " /im_y im_y " + r + " add def\n /im_h " + s + " im_y sub dup " + r +
      " gt { pop " + r + " } if def\n} repeat\n}\nexec\n";
  uint32_t seed = 1;
  for (int32_t y = 0; y < side; y += rowsPerStrip) {
    const int32_t rows = side - y < rowsPerStrip ? side - y : rowsPerStrip;
    std::string strip(static_cast<size_t>(rows) * static_cast<size_t>(side) *
                          static_cast<size_t>(components), 0);
    for (char& c : strip) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 16);
    }
    text += ascii85(strip);
  }
  return text + "end\ngrestore\nshowpage\n%%EOF\n";
}

int32_t FLTAPI evaluatorAlone(InfoCall* call) {
  return psDescribeFile(call->fileHandle, call->info, nullptr);
}

void describeLoop(benchmark::State& state, const std::string& bytes, FltInfoFn entry) {
  const TempFile file(bytes);
  const KrnHandle h = krnOpen(file.path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  for (auto _ : state) {
    FileInfo info{};
    InfoCall call{};
    call.fileHandle = h;
    call.info = &info;
    const int32_t r = entry(&call);
    if (r != RC_SUCCESS) state.SkipWithError("not described");
    benchmark::DoNotOptimize(info);
  }
  krnClose(h);
}

void BM_DescribeProducerByEvaluator(benchmark::State& state) {
  describeLoop(state, producerFile(1024, 1024, 1), evaluatorAlone);
}
BENCHMARK(BM_DescribeProducerByEvaluator)->Unit(benchmark::kMicrosecond);

void BM_DescribeProducerByFltInfo(benchmark::State& state) {
  describeLoop(state, producerFile(1024, 1024, 1), fltInfo);
}
BENCHMARK(BM_DescribeProducerByFltInfo)->Unit(benchmark::kMicrosecond);

void BM_DescribeWriterFileByAnalysis(benchmark::State& state) {
  describeLoop(state, writerFile(producerFile(1024, 1024, 1).size()), describeByAnalysis);
}
BENCHMARK(BM_DescribeWriterFileByAnalysis)->Unit(benchmark::kMicrosecond);

void BM_DescribeBandsByEvaluator(benchmark::State& state) {
  const std::string bytes = bandsFile(1024, static_cast<int32_t>(state.range(0)));
  describeLoop(state, bytes, evaluatorAlone);
  const TempFile file(bytes);
  const KrnHandle h = krnOpen(file.path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  FileInfo info{};
  if (psDescribeFile(h, &info, nullptr) != RC_SUCCESS || info.height != 1024)
    state.SkipWithError("bands not joined");
  krnClose(h);
  state.SetLabel(std::to_string(state.range(0)) + " rows a band, " +
                 std::to_string(bytes.size() >> 10) + " KiB");
}
BENCHMARK(BM_DescribeBandsByEvaluator)->Arg(8)->Arg(1)->Unit(benchmark::kMicrosecond);

// tiff2ps -2's 4096 x 4096 RGB a row a band: the description goes through
// all 4096 bands, passing over each band's 16 KB of ASCII85.
void BM_DescribeRgbBands4096(benchmark::State& state) {
  describeLoop(state, bandsFile(4096, 1, 3), evaluatorAlone);
}
BENCHMARK(BM_DescribeRgbBands4096)->Unit(benchmark::kMillisecond);

// What the look-ahead saves: listing the same file reads through every
// band's data to the next image operator.
void BM_ListBandsByEvaluator(benchmark::State& state) {
  const TempFile file(bandsFile(1024, static_cast<int32_t>(state.range(0))));
  const KrnHandle h = krnOpen(file.path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  auto* list = new PsImageList;
  for (auto _ : state) {
    FileInfo info{};
    if (psDescribeFile(h, &info, list) != RC_SUCCESS || info.height != 1024)
      state.SkipWithError("not listed");
  }
  delete list;
  krnClose(h);
}
BENCHMARK(BM_ListBandsByEvaluator)->Arg(8)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DescribeBandsWriterFileByAnalysis(benchmark::State& state) {
  describeLoop(state, writerFile(bandsFile(1024, 8).size()), describeByAnalysis);
}
BENCHMARK(BM_DescribeBandsWriterFileByAnalysis)->Unit(benchmark::kMicrosecond);

// Programs that run into a bound, in front of 4 MiB of data.
const char* const BOUNDED[] = {
    "{} loop",
    "/a {a} def a",
    "0 {1 add dup 20 string cvs cvn pop} loop",
    "{ currentfile 10 string readhexstring pop pop } loop",
    "/s (ab) def {s length 2 mul string dup dup 0 s putinterval s length s putinterval /s exch def} loop",
    "/s 1000000 string def { s cvx exec } loop",
};

void BM_DescribeBoundHit(benchmark::State& state) {
  const std::string program = std::string("%!PS-Adobe-3.0 EPSF-3.0\n") +
                              BOUNDED[state.range(0)] +
                              "\n1 1 8 [1 0 0 1 0 0] {<00>} image\n" + hexRows(2048, 1024, 1);
  const TempFile file(program);
  const KrnHandle h = krnOpen(file.path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  for (auto _ : state) {
    FileInfo info{};
    if (psDescribeFile(h, &info, nullptr) != RC_NOT_MINE) state.SkipWithError("described");
  }
  krnClose(h);
  state.SetLabel(BOUNDED[state.range(0)]);
}
BENCHMARK(BM_DescribeBoundHit)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

int32_t HOSTAPI takeRow(FltValue, Bitmap*, uint8_t* row, int32_t, int32_t, int32_t, FltValue) {
  benchmark::DoNotOptimize(row[0]);
  return 1;
}

// Loads the file of `bytes` again and again, all 4096 rows to takeRow: MB/s
// of the file.
void loadLoop(benchmark::State& state, const std::string& bytes) {
  const TempFile file(bytes);
  for (auto _ : state) {
    Bitmap bitmap{};
    bitmap.flags = BITMAP_HAS_STORAGE;  // the host keeps rows of its own
    LoadCall call{};
    call.fileName = file.path.c_str();
    call.bitmap = &bitmap;
    call.rowCallback = takeRow;
    call.readBufferSize = 65536;
    FileInfo info{};
    int32_t held = 0;
    if (psLoadFile(&call, &info, 0, &held) != RC_SUCCESS || held != 4096)
      state.SkipWithError("not loaded");
    krnFreePalette(bitmap.palette);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}

void BM_LoadRgbHex4096(benchmark::State& state) {
  loadLoop(state, producerFile(4096, 4096, 3));
}
BENCHMARK(BM_LoadRgbHex4096)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// tiff2ps -2's shape for 4096 x 4096 RGB, a row a band (about 64 MiB of
// ASCII85): the evaluator runs the band's procedure 4096 times, opens and
// releases a filter each time, and joins the bands into one image.
void BM_LoadRgbBands4096(benchmark::State& state) {
  loadLoop(state, bandsFile(4096, 1, 3));
}
BENCHMARK(BM_LoadRgbBands4096)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
