// fltInfo on (a) the 4 x 2 file the writer makes and (b) a file with about
// 1 MiB of prolog (400 definitions, long procedures and long drawing lines)
// before its image statement.  Bytes processed are the bytes fltInfo reads
// up to the hex data, so the rate is MB/s of prolog.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "exports/entries.h"
#include "frame/kernel.h"
#include "read/statement.h"

namespace {

// The lines 9 to 19 of every file fltSave writes, then its first hex rows.
const std::string WRITER_PROLOG =
    "/picstr width string def\r\n/dopic {\r\ngsave\r\nwidth height 8\r\n"
    "[width 0 0 height neg 0 height]\r\n"
    "{currentfile picstr readhexstring pop}\r\nimage\r\ngrestore\r\n"
    "} def\r\npixwidth pixheight scale\r\ndopic\r\n";

std::string writerFile() {
  return "%!PS-Adobe-3.0 EPSF-3.0\r\n%%TemplateBox:0 0 4 2\r\n"
         "%%BoundingBox: 0 0 5 2\r\n%%PageOrigin:0 0\r\n/width 4 def\r\n"
         "/height 2 def\r\n/pixwidth 5 def\r\n/pixheight 2 def\r\n" +
         WRITER_PROLOG;
}

const std::string WRITER_TAIL = "0010A0FF\r\n7F80090A\r\n%%Trailer\r\nshowpage\r\n";

// A prolog of about 1 MiB: 400 procedures of about 1.2 KiB each, over many
// lines, and drawing lines of about 200 bytes whose words are the defined
// names and numbers (each word is looked up during the operator search).
std::string largeFile(size_t* prologBytes) {
  std::string text = "%!PS-Adobe-3.0 EPSF-3.0\r\n%%Creator: bench\r\n";
  for (int i = 0; i < 400; ++i) {
    text += "/proc" + std::to_string(i) + " {\r\n";
    for (int line = 0; line < 40; ++line)
      text += "  " + std::to_string(line) + " 0.5 mul exch moveto lineto\r\n";
    text += "} bind def\r\n";
  }
  int n = 0;
  while (text.size() < (1u << 20)) {
    std::string line;
    while (line.size() < 200) {
      line += "proc" + std::to_string((n * 7) % 400) + " " +
              std::to_string(n % 1000) + " ";
      ++n;
    }
    line += "stroke\r\n";
    text += line;
  }
  text += "/width 4 def\r\n/height 2 def\r\n/pixwidth 5 def\r\n"
          "/pixheight 2 def\r\n" + WRITER_PROLOG;
  *prologBytes = text.size();
  return text + WRITER_TAIL;
}

// A temporary file holding bytes, opened through the kernel.
struct OpenFile {
  std::string path;
  KrnHandle handle = -1;

  explicit OpenFile(const std::string& bytes) {
    char name[] = "/tmp/bench_info_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    if (write(fd, bytes.data(), bytes.size()) !=
        static_cast<ssize_t>(bytes.size()))
      std::abort();
    close(fd);
    path = name;
    handle = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
    if (handle < 0) std::abort();
  }
  ~OpenFile() {
    krnClose(handle);
    std::remove(path.c_str());
  }
};

void runInfo(benchmark::State& state, const std::string& bytes,
             size_t counted) {
  OpenFile file(bytes);
  FileInfo info{};
  InfoCall call{};
  call.fileHandle = file.handle;
  call.info = &info;
  for (auto _ : state) {
    const int32_t r = fltInfo(&call);
    if (r != RC_SUCCESS || info.width != 4 || info.height != 2) {
      state.SkipWithError("fltInfo did not describe the file");
      break;
    }
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(counted));
}

void BM_InfoWriterFile(benchmark::State& state) {
  const std::string head = writerFile();
  runInfo(state, head + WRITER_TAIL, head.size());
}
BENCHMARK(BM_InfoWriterFile);

void BM_InfoLargeProlog(benchmark::State& state) {
  size_t prolog = 0;
  const std::string bytes = largeFile(&prolog);
  state.counters["prolog_bytes"] = static_cast<double>(prolog);
  runInfo(state, bytes, prolog);
}
BENCHMARK(BM_InfoLargeProlog)->Unit(benchmark::kMillisecond);

// The floors under (b): the same prolog read statement by statement with no
// analysis, and read one byte per krnRead with nothing else.
void BM_StatementsOnlyLargeProlog(benchmark::State& state) {
  size_t prolog = 0;
  const std::string bytes = largeFile(&prolog);
  OpenFile file(bytes.substr(0, prolog));
  std::string buffer(STATEMENT_BUFFER_SIZE, '\0');
  for (auto _ : state) {
    krnSeek(file.handle, 0, KRN_SEEK_SET);
    int32_t statements = 0;
    while (readStatement(file.handle, buffer.data(), "") == 1) ++statements;
    benchmark::DoNotOptimize(statements);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(prolog));
}
BENCHMARK(BM_StatementsOnlyLargeProlog)->Unit(benchmark::kMillisecond);

void BM_KernelByteReadsLargeProlog(benchmark::State& state) {
  size_t prolog = 0;
  const std::string bytes = largeFile(&prolog);
  OpenFile file(bytes.substr(0, prolog));
  for (auto _ : state) {
    krnSeek(file.handle, 0, KRN_SEEK_SET);
    uint8_t byte = 0;
    uint32_t sum = 0;
    while (krnRead(file.handle, &byte, 1) == 1) sum += byte;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(prolog));
}
BENCHMARK(BM_KernelByteReadsLargeProlog)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
