// Cases of the DOS EPS delegation: through the sibling under exchanged
// hooks, without a sibling, and on several threads at once.
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "suite.h"

namespace winhost {

namespace {

uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

// Describes and loads one DOS EPS file; the failures are returned as text
// so that threads can report them.
std::string delegateOnce(const Filter& through, const std::string& path,
                         const Image& image, const DosEps& eps) {
  FileInfo info{};
  info.format = -1;
  const int32_t described = describeFile(through, path, info);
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
  LoadRun load = loadFile(through, path, image.width);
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
  volatile LONG* ready;
  std::string path;
  Image image;
  DosEps eps;
  std::string problem;
};

DWORD WINAPI delegateLoop(LPVOID arg) {
  auto* work = static_cast<ThreadWork*>(arg);
  InterlockedIncrement(work->ready);
  WaitForSingleObject(work->start, INFINITE);
  for (int round = 0; round < 40 && work->problem.empty(); ++round) {
    const std::string p = delegateOnce(filter, work->path, work->image, work->eps);
    if (!p.empty()) work->problem = "round " + std::to_string(round) + ": " + p;
  }
  return 0;
}

// A thread that was already running when a filter was loaded: it waits for
// go, delegates once through the filter, and ends.
struct EarlyThread {
  HANDLE running;  // set once the loader has attached the thread
  HANDLE go;
  const Filter* through;
  std::string path;
  Image image;
  DosEps eps;
  std::string problem;
  int32_t blocksAfter = 0;  // live kernel blocks once it has delegated
};

DWORD WINAPI earlyDelegate(LPVOID arg) {
  auto* early = static_cast<EarlyThread*>(arg);
  SetEvent(early->running);
  WaitForSingleObject(early->go, INFINITE);
  early->problem = delegateOnce(*early->through, early->path, early->image,
                                early->eps);
  early->blocksAfter = krnLiveBlocks();
  return 0;
}

// Copies a module of this program's folder into folder.
bool copyModule(const std::string& name, const std::string& folder) {
  return CopyFileA((moduleDir + "\\" + name).c_str(),
                   (folder + "\\" + name).c_str(), FALSE) != 0;
}

}  // namespace

void caseDosEps() {
  KernelBalance balance;
  const Image image = patternImage(5, 3, 42);
  const DosEps eps = dosEps(greyTiff(image), 7, 13);
  const std::string path = work("preview.eps");
  writeFile(path, eps.bytes);
  const std::string problem = delegateOnce(filter, path, image, eps);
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
  // Also sections that lie beyond the file or beyond any 32-bit position:
  // the sibling's seeks there fail rather than wrap.
  auto misplaced = [&](uint32_t offset) {
    DosEps e = dosEps(greyTiff(image), 0, 0);
    for (int k = 0; k < 4; ++k)
      e.bytes[20 + k] = static_cast<uint8_t>(offset >> (8 * k));
    return e;
  };
  const struct { const char* name; DosEps file; } refused[] = {
      {"no preview", dosEps(greyTiff(image), 0, 0, false)},
      {"not a TIFF", dosEps(notTiff, 3, 0)},
      {"section past the end", misplaced(0x10000)},
      {"section at 2^31 - 4", misplaced(0x7FFFFFFCu)},
      {"section at 2^32 - 4", misplaced(0xFFFFFFFCu)}};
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

void caseSiblingAbsent() {
  // A copy of the filter in a folder without QPTIF70N.DLL binds no sibling.
  const std::string folder = work("nosibling");
  CreateDirectoryA(folder.c_str(), nullptr);
  expect(copyModule("epsfilter.dll", folder), "cannot copy the filter");
  Filter lone;
  if (!expect(openFilter(folder + "\\epsfilter.dll", lone), "cannot load the copy"))
    return;
  expect(lone.module != filter.module, "the copy is the same module");
  // Measured inside the copy's lifetime: its attach gave this thread a
  // window, which its detach may or may not take back.
  {
    KernelBalance balance;
    checkLone(lone);
  }
  closeFilter(lone);
}

void caseThreadBeforeLoad() {
  // The loader sends no thread attach to a thread that predates the load.
  // Such a thread still delegates (the filter makes its window when it
  // first needs one), and the thread detach that the loader sends every
  // ending thread frees it.
  const std::string folder = work("late");
  CreateDirectoryA(folder.c_str(), nullptr);
  expect(copyModule("epsfilter.dll", folder) && copyModule("QPTIF70N.DLL", folder),
         "cannot copy the filter and its sibling");
  EarlyThread early{CreateEventA(nullptr, TRUE, FALSE, nullptr),
                    CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr,
                    work("early.eps"), patternImage(6, 4, 9), DosEps{}, "", 0};
  early.eps = dosEps(greyTiff(early.image), 2, 9);
  writeFile(early.path, early.eps.bytes);
  if (!expect(early.running && early.go, "no events")) return;
  const HANDLE thread = CreateThread(nullptr, 0, earlyDelegate, &early, 0, nullptr);
  if (!expect(thread != nullptr, "no thread")) return;
  // Once the thread runs, its attaches are done: the copy loaded now is
  // one it was never attached to.
  WaitForSingleObject(early.running, 60000);
  Filter late;
  const bool loaded = expect(openFilter(folder + "\\epsfilter.dll", late),
                             "cannot load the copy");
  // Counted now: the thread holds the window the first filter's attach
  // gave it, and none of the copy's.
  const int32_t before = krnLiveBlocks();
  early.through = loaded ? &late : &filter;
  SetEvent(early.go);
  expect(WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0,
         "the thread did not end");
  expect(early.problem.empty(), "%s", early.problem.c_str());
  expect(early.blocksAfter == before + 1,
         "the delegation took %d blocks, not one window",
         static_cast<int>(early.blocksAfter - before));
  // Both of its windows went with the thread.
  expect(krnLiveBlocks() == before - 1, "%d blocks live after the thread, %d before",
         static_cast<int>(krnLiveBlocks()), static_cast<int>(before));
  expect(krnOpenHandles() == 0, "kernel handles still open");
  CloseHandle(thread);
  CloseHandle(early.go);
  CloseHandle(early.running);
  closeFilter(late);
}

void caseThreads() {
  KernelBalance balance;
  constexpr int THREADS = 8;
  const HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!expect(start != nullptr, "no event")) return;
  std::vector<ThreadWork> works(THREADS);
  std::vector<HANDLE> threads;
  volatile LONG ready = 0;
  const int32_t blocksBefore = krnLiveBlocks();
  for (int t = 0; t < THREADS; ++t) {
    ThreadWork& w = works[static_cast<size_t>(t)];
    w.index = t;
    w.start = start;
    w.ready = &ready;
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
  // Every thread is running, none has delegated yet: the thread attaches
  // have given each one window of its own.
  for (int spins = 0; ready < static_cast<LONG>(threads.size()) && spins < 30000; ++spins)
    Sleep(1);
  expect(krnLiveBlocks() - blocksBefore == static_cast<int32_t>(threads.size()),
         "%d blocks taken by the thread attaches of %d threads",
         static_cast<int>(krnLiveBlocks() - blocksBefore),
         static_cast<int>(threads.size()));
  SetEvent(start);
  const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(threads.size()),
                                              threads.data(), TRUE, 120000);
  expect(waited < WAIT_OBJECT_0 + threads.size(), "threads did not finish");
  for (HANDLE h : threads) CloseHandle(h);
  CloseHandle(start);
  for (const ThreadWork& w : works)
    expect(w.problem.empty(), "thread %d: %s", w.index, w.problem.c_str());
}


}  // namespace winhost
