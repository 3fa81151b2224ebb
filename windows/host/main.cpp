// The Windows test host: loads the EPS filter from the folder that holds
// this program, ZEVIR70A.DLL and QPTIF70N.DLL, takes its entries by export
// number, and checks saves, descriptions and loads through them, the DOS EPS
// delegation to the sibling, and delegations on several threads at once.
// The last line printed is "N passed, M failed"; the exit code is the
// number of failed cases (0 when all pass).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "harness.h"
#include "hostcalls.h"
#include "kernel/kernel_testing.h"

namespace winhost {
namespace {

std::string moduleDir;  // where this program and the four DLLs are
std::string workDir;
Filter filter;

std::string work(const std::string& name) { return workDir + "\\" + name; }

// Checks that a case gave back every block and handle it took.
struct KernelBalance {
  int32_t blocks = krnLiveBlocks();
  ~KernelBalance() {
    expect(krnLiveBlocks() == blocks, "kernel blocks: %d live, %d before",
           static_cast<int>(krnLiveBlocks()), static_cast<int>(blocks));
    expect(krnOpenHandles() == 0, "kernel handles still open: %d",
           static_cast<int>(krnOpenHandles()));
  }
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

void caseExports() {
  const HMODULE m = filter.module;
  const struct { int number; const char* name; } entries[] = {
      {1, "DllMain"}, {100, "fltInfo"}, {101, "fltLoad"}, {102, "fltSave"}};
  for (const auto& e : entries) {
    const FARPROC byNumber = GetProcAddress(m, MAKEINTRESOURCEA(e.number));
    const FARPROC byName = GetProcAddress(m, e.name);
    expect(byNumber != nullptr, "export %d missing", e.number);
    expect(byNumber == byName, "export %d is not %s", e.number, e.name);
  }
  for (int n = 2; n <= 99; ++n)
    expect(GetProcAddress(m, MAKEINTRESOURCEA(n)) == nullptr,
           "export %d should be empty", n);
  expect(GetProcAddress(m, MAKEINTRESOURCEA(103)) == nullptr,
         "export 103 should not exist");
}

void caseExample4x2() {
  KernelBalance balance;
  const Image image = example4x2Image();
  const std::string expected = example4x2File();
  expect(expected.size() == 384, "example text is %u bytes",
         static_cast<unsigned>(expected.size()));
  // rowOrder 2 takes the rows from the last up: the same lines, rows swapped.
  std::string swapped = expected;
  const size_t at = swapped.find("0010A0FF\r\n7F80090A\r\n");
  swapped.replace(at, 20, "7F80090A\r\n0010A0FF\r\n");
  const struct { int32_t rowOrder; std::vector<int32_t> asked; std::string file; }
      runs[] = {{0, {0, 1}, expected}, {2, {1, 0}, swapped}};
  for (const auto& r : runs) {
    const std::string path = work("example.eps");
    const SaveRun run = saveImage(filter, path, image, r.rowOrder);
    expect(run.result == RC_SUCCESS, "rowOrder %d: fltSave gave %d",
           static_cast<int>(r.rowOrder), static_cast<int>(run.result));
    expect(run.beginCalls == 1 && run.endCalls == 1,
           "rowOrder %d: beginConvert %d, endConvert %d calls",
           static_cast<int>(r.rowOrder), run.beginCalls, run.endCalls);
    expect(run.saveFlags == SAVE_FLAG_EPS, "saveFlags %#x",
           static_cast<unsigned>(run.saveFlags));
    expect(run.rowsAsked == r.asked, "rowOrder %d: rows asked in wrong order",
           static_cast<int>(r.rowOrder));
    Bytes written;
    expect(readFile(path, written), "cannot read %s", path.c_str());
    if (!expect(text(written) == r.file, "rowOrder %d: file differs (%u bytes)",
                static_cast<int>(r.rowOrder),
                static_cast<unsigned>(written.size())))
      std::printf("--- written ---\n%s--- end ---\n", text(written).c_str());
  }
}

void caseRoundTrip() {
  KernelBalance balance;
  const struct { int32_t width, height, rowOrder; } sizes[] = {
      {4, 2, 0}, {1, 1, 0}, {60, 2, 0}, {61, 3, 2}, {150, 4, 0}, {333, 7, 1}};
  uint32_t seed = 1;
  for (const auto& s : sizes) {
    const Image image = patternImage(s.width, s.height, seed++);
    const std::string path = work("round.eps");
    const SaveRun save = saveImage(filter, path, image, s.rowOrder);
    if (!expect(save.result == RC_SUCCESS, "%dx%d: fltSave gave %d",
                static_cast<int>(s.width), static_cast<int>(s.height),
                static_cast<int>(save.result)))
      continue;
    // rowOrder 2 writes the last row first: that is the file's row 0.
    std::vector<Bytes> fileRows = image.rows;
    if (s.rowOrder == 2) fileRows.assign(image.rows.rbegin(), image.rows.rend());

    FileInfo info{};
    info.format = -1;
    const int32_t described = describeFile(filter, path, info);
    const uint32_t rowBytes = (static_cast<uint32_t>(s.width) * 8 + 31) / 32 * 4;
    expect(described == RC_SUCCESS && info.format == EPS_FORMAT_RASTER &&
               info.width == s.width && info.height == s.height &&
               info.bitsPerPixel == 8 &&
               info.imageSize == rowBytes * static_cast<uint32_t>(s.height) &&
               std::strcmp(info.compression, "None") == 0,
           "%dx%d: fltInfo %d format %d size %dx%d bits %d imageSize %u",
           static_cast<int>(s.width), static_cast<int>(s.height),
           static_cast<int>(described), static_cast<int>(info.format),
           static_cast<int>(info.width), static_cast<int>(info.height),
           static_cast<int>(info.bitsPerPixel),
           static_cast<unsigned>(info.imageSize));

    LoadRun load = loadFile(filter, path, s.width);
    expect(load.result == RC_SUCCESS, "%dx%d: fltLoad gave %d",
           static_cast<int>(s.width), static_cast<int>(s.height),
           static_cast<int>(load.result));
    expect(load.rows == fileRows, "%dx%d: loaded rows differ from saved ones",
           static_cast<int>(s.width), static_cast<int>(s.height));
    bool flagsRight = load.indices.size() == static_cast<size_t>(s.height);
    for (size_t y = 0; flagsRight && y < load.indices.size(); ++y) {
      const int32_t want = ROW_FLAG_ROW | (y == 0 ? ROW_FLAG_FIRST : 0) |
                           (y + 1 == load.indices.size() ? ROW_FLAG_LAST : 0);
      flagsRight = load.indices[y] == static_cast<int32_t>(y) &&
                   load.flags[y] == want;
    }
    expect(flagsRight, "%dx%d: row indices or flags wrong",
           static_cast<int>(s.width), static_cast<int>(s.height));
    expect(load.bitmap.width == s.width && load.bitmap.height == s.height &&
               (load.bitmap.flags & BITMAP_HAS_STORAGE) && load.bitmap.palette,
           "%dx%d: bitmap not prepared", static_cast<int>(s.width),
           static_cast<int>(s.height));
    releaseBitmap(load.bitmap);
  }
}

// Describes and loads one DOS EPS file; the failures are returned as text
// so that threads can report them.
std::string delegateOnce(const std::string& path, const Image& image,
                         const DosEps& eps) {
  FileInfo info{};
  info.format = -1;
  const int32_t described = describeFile(filter, path, info);
  char problem[256];
  if (described != RC_SUCCESS || info.format != EPS_FORMAT_PREVIEW ||
      info.width != image.width || info.height != image.height ||
      info.bitsPerPixel != 8) {
    std::snprintf(problem, sizeof problem,
                  "describe: result %d format %d size %dx%d bits %d",
                  static_cast<int>(described), static_cast<int>(info.format),
                  static_cast<int>(info.width), static_cast<int>(info.height),
                  static_cast<int>(info.bitsPerPixel));
    return problem;
  }
  // The sibling saw the TIFF section as the whole file.
  const uint32_t end = le32(info.reserved4);
  const uint32_t beforeEnd = le32(info.reserved4 + 4);
  const uint32_t onward = le32(info.reserved4 + 8);
  if (end != eps.tiffLength || beforeEnd != eps.tiffLength - 4 ||
      onward != eps.tiffLength - 2) {
    std::snprintf(problem, sizeof problem,
                  "window seeks gave %u, %u, %u for a section of %u bytes",
                  end, beforeEnd, onward, eps.tiffLength);
    return problem;
  }
  LoadRun load = loadFile(filter, path, image.width);
  releaseBitmap(load.bitmap);
  if (load.result != RC_SUCCESS || load.rows != image.rows) {
    std::snprintf(problem, sizeof problem, "load: result %d, %u rows%s",
                  static_cast<int>(load.result),
                  static_cast<unsigned>(load.rows.size()),
                  load.rows == image.rows ? "" : ", rows differ");
    return problem;
  }
  return std::string();
}

void caseDosEps() {
  KernelBalance balance;
  const Image image = patternImage(5, 3, 42);
  const DosEps eps = dosEps(greyTiff(image), 7, 13);
  const std::string path = work("preview.eps");
  writeFile(path, eps.bytes);
  const std::string problem = delegateOnce(path, image, eps);
  expect(problem.empty(), "%s", problem.c_str());

  // The exchange is undone: the host's handle seeks in the real file again.
  const KrnHandle file = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  FileInfo info{};
  InfoCall call{0, file, &info};
  expect(filter.info(&call) == RC_SUCCESS, "second describe failed");
  expect(krnSeek(file, 0, KRN_SEEK_END) == static_cast<int32_t>(eps.bytes.size()),
         "after the delegation the host's seek still goes through the window");
  krnClose(file);

  // Not described: a header naming no preview, and a section that is no
  // TIFF.  Both give 0 and leave format alone; a load of either is refused.
  Bytes notTiff(200, 'x');
  const struct { const char* name; DosEps file; } refused[] = {
      {"no preview", dosEps(greyTiff(image), 0, 0, false)},
      {"not a TIFF", dosEps(notTiff, 3, 0)}};
  for (const auto& r : refused) {
    const std::string p = work("refused.eps");
    writeFile(p, r.file.bytes);
    FileInfo none{};
    none.format = -1234;
    const int32_t result = describeFile(filter, p, none);
    expect(result == RC_NOT_MINE && none.format == -1234,
           "%s: fltInfo %d format %d", r.name, static_cast<int>(result),
           static_cast<int>(none.format));
    LoadRun load = loadFile(filter, p, image.width);
    releaseBitmap(load.bitmap);
    expect(load.result == RC_BAD_FORMAT && load.rows.empty(),
           "%s: fltLoad gave %d", r.name, static_cast<int>(load.result));
  }
}

void checkLone(const Filter& lone);

void caseSiblingAbsent() {
  // A copy of the filter in a folder without QPTIF70N.DLL binds no sibling.
  const std::string folder = work("nosibling");
  CreateDirectoryA(folder.c_str(), nullptr);
  const std::string copy = folder + "\\epsfilter.dll";
  expect(CopyFileA((moduleDir + "\\epsfilter.dll").c_str(), copy.c_str(), FALSE),
         "cannot copy the filter");
  Filter lone;
  if (!expect(openFilter(copy, lone), "cannot load the copy")) return;
  expect(lone.module != filter.module, "the copy is the same module");
  // Measured inside the copy's lifetime: its attach gave this thread a
  // window, which its detach may or may not take back.
  {
    KernelBalance balance;
    checkLone(lone);
  }
  closeFilter(lone);
}

void checkLone(const Filter& lone) {

  const Image image = patternImage(5, 3, 7);
  const std::string eps = work("lone-preview.eps");
  writeFile(eps, dosEps(greyTiff(image), 0, 0).bytes);
  FileInfo info{};
  info.format = -1;
  const int32_t described = describeFile(lone, eps, info);
  expect(described == RC_NOT_MINE && info.format == -1,
         "DOS EPS without sibling: fltInfo %d format %d",
         static_cast<int>(described), static_cast<int>(info.format));

  const std::string textEps = work("lone-text.eps");
  expect(saveImage(lone, textEps, example4x2Image(), 0).result == RC_SUCCESS,
         "save through the copy failed");
  FileInfo textInfo{};
  expect(describeFile(lone, textEps, textInfo) == RC_SUCCESS &&
             textInfo.format == EPS_FORMAT_RASTER,
         "text EPS without sibling not described");
}

// One thread of caseThreads: its own DOS EPS file, described and loaded
// again and again while the other threads do the same with theirs.
struct ThreadWork {
  int index;
  HANDLE start;
  std::string path;
  Image image;
  DosEps eps;
  std::string problem;
};

DWORD WINAPI delegateLoop(LPVOID arg) {
  auto* work = static_cast<ThreadWork*>(arg);
  WaitForSingleObject(work->start, INFINITE);
  for (int round = 0; round < 40 && work->problem.empty(); ++round) {
    const std::string p = delegateOnce(work->path, work->image, work->eps);
    if (!p.empty()) work->problem = "round " + std::to_string(round) + ": " + p;
  }
  return 0;
}

void caseThreads() {
  KernelBalance balance;
  constexpr int THREADS = 8;
  const HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!expect(start != nullptr, "no event")) return;
  std::vector<ThreadWork> works(THREADS);
  std::vector<HANDLE> threads;
  for (int t = 0; t < THREADS; ++t) {
    ThreadWork& w = works[static_cast<size_t>(t)];
    w.index = t;
    w.start = start;
    w.path = work("thread" + std::to_string(t) + ".eps");
    // Every thread's window differs in base, length and image.
    w.image = patternImage(3 + t, 2 + t % 3, 100 + static_cast<uint32_t>(t));
    w.eps = dosEps(greyTiff(w.image), 11 * static_cast<uint32_t>(t),
                   5 + static_cast<uint32_t>(t));
    writeFile(w.path, w.eps.bytes);
    // Created after the filter was loaded: each gets its window from the
    // thread attach.
    const HANDLE h = CreateThread(nullptr, 0, delegateLoop, &w, 0, nullptr);
    if (expect(h != nullptr, "CreateThread failed")) threads.push_back(h);
  }
  SetEvent(start);
  const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(threads.size()),
                                              threads.data(), TRUE, 120000);
  expect(waited < WAIT_OBJECT_0 + threads.size(), "threads did not finish");
  for (HANDLE h : threads) CloseHandle(h);
  CloseHandle(start);
  for (const ThreadWork& w : works)
    expect(w.problem.empty(), "thread %d: %s", w.index, w.problem.c_str());
}

}  // namespace
}  // namespace winhost

int main() {
  using namespace winhost;
  char self[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
  moduleDir = folderOf(n > 0 && n < sizeof self ? std::string(self, n) : ".");
  workDir = makeWorkDir();
  if (workDir.empty()) {
    std::printf("cannot make a work folder\n0 passed, 1 failed\n");
    return 1;
  }
  const std::string path = moduleDir + "\\epsfilter.dll";
  if (!openFilter(path, filter)) {
    std::printf("cannot load %s with entries 100 to 102 (error %lu)\n"
                "0 passed, 1 failed\n",
                path.c_str(), static_cast<unsigned long>(GetLastError()));
    removeWorkDir(workDir);
    return 1;
  }
  const CaseEntry cases[] = {
      {"exports by number and name", caseExports},
      {"4x2 example file byte for byte", caseExample4x2},
      {"save, describe and load round trip", caseRoundTrip},
      {"DOS EPS delegated to the sibling", caseDosEps},
      {"filter without its sibling", caseSiblingAbsent},
      {"threads delegating at once", caseThreads},
  };
  const int failed = runCases(cases, static_cast<int>(sizeof cases / sizeof cases[0]));
  closeFilter(filter);
  removeWorkDir(workDir);
  return failed == 0 ? 0 : 1;
}
