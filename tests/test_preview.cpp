// Preview delegation: the window hooks as the sibling sees them, the two
// branches' results and what they leave behind, and delegations on several
// threads at once.  A stand-in sibling, set in moduleState.previewInfo and
// moduleState.previewLoad, makes the file calls a TIFF reader would and records what it saw.
#include <barrier>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exports/entries.h"
#include "frame/lifecycle.h"
#include "read/preview.h"
#include "support/testhost.h"

namespace {

using testhost::Bytes;
using testhost::TempDir;

void putLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A DOS EPS file: the 30-byte header, filler standing for the PostScript
// section, then the TIFF section (its bytes as given), then a tail.  The
// header's TIFF offset and length can be overridden.
struct DosEps {
  Bytes bytes;
  uint32_t tiffOffset = 0;
  uint32_t tiffLength = 0;
};

DosEps makeDosEps(const Bytes& tiff, size_t psLength = 70, size_t tail = 20) {
  DosEps f;
  f.bytes.assign(30, 0);
  const uint8_t magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
  std::memcpy(f.bytes.data(), magic, 4);
  for (size_t i = 0; i < psLength; ++i) f.bytes.push_back(static_cast<uint8_t>('p'));
  f.tiffOffset = static_cast<uint32_t>(f.bytes.size());
  f.tiffLength = static_cast<uint32_t>(tiff.size());
  f.bytes.insert(f.bytes.end(), tiff.begin(), tiff.end());
  for (size_t i = 0; i < tail; ++i) f.bytes.push_back(static_cast<uint8_t>('t'));
  putLe32(f.bytes, 4, 30);
  putLe32(f.bytes, 8, static_cast<uint32_t>(psLength));
  putLe32(f.bytes, 20, f.tiffOffset);
  putLe32(f.bytes, 24, f.tiffLength);
  f.bytes[28] = f.bytes[29] = 0xFF;
  return f;
}

void setTiffSection(DosEps& f, uint32_t offset, uint32_t length) {
  f.tiffOffset = offset;
  f.tiffLength = length;
  putLe32(f.bytes, 20, offset);
  putLe32(f.bytes, 24, length);
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The stand-in sibling's behaviour, per thread.
thread_local std::function<int32_t(InfoCall*)> siblingInfo;
thread_local std::function<int32_t(LoadCall*)> siblingLoad;
thread_local int siblingCalls = 0;

int32_t FLTAPI standInInfo(InfoCall* call) {
  ++siblingCalls;
  return siblingInfo ? siblingInfo(call) : 1;
}
int32_t FLTAPI standInLoad(LoadCall* call) {
  ++siblingCalls;
  return siblingLoad ? siblingLoad(call) : 1;
}

Bytes readAt(KrnHandle h, uint32_t count) {
  Bytes b(count);
  b.resize(static_cast<size_t>(krnRead(h, b.data(), count)));
  return b;
}

Bytes slice(const Bytes& b, size_t from, size_t count) {
  if (from >= b.size()) return {};
  return Bytes(b.begin() + static_cast<long>(from),
               b.begin() + static_cast<long>(std::min(b.size(), from + count)));
}

class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test program's folder has no sibling: the stand-in takes its place.
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), TRUE);
    moduleState.previewInfo = standInInfo;
    moduleState.previewLoad = standInLoad;
    siblingInfo = nullptr;
    siblingLoad = nullptr;
    siblingCalls = 0;
  }
  void TearDown() override {
    moduleState.previewInfo = nullptr;
    moduleState.previewLoad = nullptr;
    while (moduleState.attachCount > 0)
      DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    krnResetFaults();
    EXPECT_TRUE(testhost::kernelClean());
  }

  // fltInfo on the file, through a handle of the test's own.
  int32_t info(const std::string& path, FileInfo* fileInfo, KrnHandle* kept = nullptr) {
    const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
    EXPECT_GE(h, 0);
    InfoCall call{};
    call.fileHandle = h;
    call.info = fileInfo;
    const int32_t r = fltInfo(&call);
    if (kept) *kept = h;
    else krnClose(h);
    return r;
  }

  // The path must outlive the call.
  static LoadCall loadCallFor(const std::string& path) {
    LoadCall call{};
    call.fileName = path.c_str();
    return call;
  }

  TempDir dir;
};

// Only the attaching thread's window is live, and nothing is open.
bool onlyTheWindowLeft() { return krnLiveBlocks() == 1 && krnOpenHandles() == 0; }

// The kernel's own hooks are in place: an open of a missing file fails and
// a seek on an unknown handle fails, as they would without any window.
void expectKernelHooks() {
  EXPECT_LT(krnOpen("/nonexistent/preview-test", KRN_OPEN_READ, KRN_PERM_READ), 0);
  EXPECT_LT(krnSeek(999, 0, KRN_SEEK_SET), 0);
}

TEST_F(Preview, NoTiffSectionIsNotMineWithoutAskingTheSibling) {
  DosEps f = makeDosEps(pattern(40, 1));
  setTiffSection(f, 0, 40);
  testhost::writeFile(dir.path("a.eps"), f.bytes);
  FileInfo fi{};
  fi.format = 4242;
  EXPECT_EQ(info(dir.path("a.eps"), &fi), RC_NOT_MINE);
  EXPECT_EQ(siblingCalls, 0);
  EXPECT_EQ(fi.format, 4242);
}

TEST_F(Preview, SiblingAbsentOrNotDescribingGivesNotMine) {
  DosEps f = makeDosEps(pattern(40, 1));
  testhost::writeFile(dir.path("a.eps"), f.bytes);
  const struct {
    bool bound;
    int32_t siblingResult;
    int32_t expected;
  } cases[] = {{false, 1, RC_NOT_MINE}, {true, 0, RC_NOT_MINE},
               {true, RC_BAD_FORMAT, RC_NOT_MINE}, {true, 2, RC_NOT_MINE},
               {true, 1, RC_SUCCESS}};
  for (const auto& c : cases) {
    moduleState.previewInfo = c.bound ? standInInfo : nullptr;
    siblingInfo = [&](InfoCall* call) {
      call->info->width = 31;
      call->info->height = 17;
      call->info->bitsPerPixel = 24;
      std::strcpy(call->info->compression, "PackBits");
      return c.siblingResult;
    };
    FileInfo fi{};
    fi.format = 4242;
    EXPECT_EQ(info(dir.path("a.eps"), &fi), c.expected) << c.siblingResult;
    EXPECT_EQ(fi.format, c.expected == RC_SUCCESS ? EPS_FORMAT_PREVIEW : 4242);
    if (c.expected == RC_SUCCESS) {
      EXPECT_EQ(fi.width, 31);
      EXPECT_EQ(fi.height, 17);
      EXPECT_EQ(fi.bitsPerPixel, 24);
      EXPECT_STREQ(fi.compression, "PackBits");
    }
    expectKernelHooks();
    EXPECT_TRUE(onlyTheWindowLeft());
  }
}

TEST_F(Preview, TheSiblingSeesTheTiffSectionAsAWholeFile) {
  const Bytes tiff = pattern(64, 9);
  DosEps f = makeDosEps(tiff);
  testhost::writeFile(dir.path("a.eps"), f.bytes);
  struct Seen {
    int32_t start, end, endLess3, fromStart5, forward2, backward4, oddOrigin;
    Bytes atStart, atEndLess3, afterForward;
    KrnHandle opened;
    Bytes afterOpen;
    int32_t closeResult;
    Bytes afterClose;
  } s{};
  siblingInfo = [&](InfoCall* call) {
    const KrnHandle h = call->fileHandle;
    s.start = krnSeek(h, 0, KRN_SEEK_SET);
    s.atStart = readAt(h, 4);
    s.end = krnSeek(h, 0, KRN_SEEK_END);
    s.endLess3 = krnSeek(h, -3, KRN_SEEK_END);
    s.atEndLess3 = readAt(h, 3);
    s.fromStart5 = krnSeek(h, 5, KRN_SEEK_SET);
    s.forward2 = krnSeek(h, 2, KRN_SEEK_CUR);
    s.afterForward = readAt(h, 2);  // window position now 9
    s.backward4 = krnSeek(h, -4, KRN_SEEK_CUR);
    s.oddOrigin = krnSeek(h, 0, 7);  // passed on as it came: the kernel refuses
    // An open of any name yields the real handle at the window's start.
    s.opened = krnOpen("some-other-name.tif", 0x1234, 0);
    s.afterOpen = readAt(h, 4);
    s.closeResult = krnClose(s.opened);
    s.afterClose = readAt(h, 2);  // still open
    return 1;
  };
  FileInfo fi{};
  KrnHandle host = -1;
  ASSERT_EQ(info(dir.path("a.eps"), &fi, &host), RC_SUCCESS);
  EXPECT_EQ(s.start, 0);
  EXPECT_EQ(s.atStart, slice(tiff, 0, 4));
  EXPECT_EQ(s.end, 64);
  EXPECT_EQ(s.endLess3, 61);
  EXPECT_EQ(s.atEndLess3, slice(tiff, 61, 3));
  EXPECT_EQ(s.fromStart5, 5);
  EXPECT_EQ(s.forward2, 7);
  EXPECT_EQ(s.afterForward, slice(tiff, 7, 2));
  EXPECT_EQ(s.backward4, 5);
  EXPECT_LT(s.oddOrigin, 0);
  EXPECT_EQ(s.opened, host);
  EXPECT_EQ(s.afterOpen, slice(tiff, 0, 4));
  EXPECT_EQ(s.closeResult, 0);
  EXPECT_EQ(s.afterClose, slice(tiff, 4, 2));
  // The host's handle stays where the sibling left it: real position
  // tiffOffset + 6.
  EXPECT_EQ(krnSeek(host, 0, KRN_SEEK_CUR), static_cast<int32_t>(f.tiffOffset + 6));
  expectKernelHooks();
  EXPECT_EQ(krnClose(host), 0);
}

TEST_F(Preview, SectionBeyondTheFileOrBeyond32BitsIsNotCompared) {
  const Bytes tiff = pattern(16, 3);
  DosEps f = makeDosEps(tiff, 70, 0);  // the section ends the file
  const uint32_t fileSize = static_cast<uint32_t>(f.bytes.size());
  struct Case {
    uint32_t offset, length;
    int32_t start, end;  // window positions the seeks give
    size_t readAtEndLess10;
  } cases[] = {
      // The header claims 1000 bytes; the file holds 16 of them.
      {f.tiffOffset, 1000, 0, 1000, 0},
      // The section starts past the end of the file: reads find nothing.
      {fileSize + 50, 8, 0, 8, 0},
      // Sums beyond 32-bit positions fail as the kernel's seek would,
      // without wrapping.
      {0xFFFFFFF0u, 8, -1, -1, 0},
      {f.tiffOffset, 0xFFFFFFFFu, 0, -1, 0},
  };
  for (const Case& c : cases) {
    setTiffSection(f, c.offset, c.length);
    testhost::writeFile(dir.path("a.eps"), f.bytes);
    int32_t start = 99, end = 99;
    Bytes first, nearEnd;
    siblingInfo = [&](InfoCall* call) {
      start = krnSeek(call->fileHandle, 0, KRN_SEEK_SET);
      first = readAt(call->fileHandle, 32);
      end = krnSeek(call->fileHandle, 0, KRN_SEEK_END);
      return 1;
    };
    FileInfo fi{};
    EXPECT_EQ(info(dir.path("a.eps"), &fi), RC_SUCCESS);
    EXPECT_EQ(start, c.start) << c.offset;
    EXPECT_EQ(end, c.end) << c.offset;
    if (c.start == 0) {
      // Reads come up short at the file's real end.
      const size_t inFile = c.offset < fileSize ? fileSize - c.offset : 0;
      EXPECT_EQ(first, slice(f.bytes, c.offset, std::min<size_t>(32, inFile)));
    }
  }
}

TEST_F(Preview, LoadOpensByNameAndGetsThePositionedRealHandle) {
  const Bytes tiff = pattern(48, 5);
  DosEps f = makeDosEps(tiff);
  testhost::writeFile(dir.path("a.eps"), f.bytes);
  const int32_t handlesBefore = krnOpenHandles();
  for (const int32_t siblingResult : {1, 0, 2, int32_t{RC_BAD_FORMAT}, -12345}) {
    KrnHandle opened = -1, again = -1;
    Bytes first, afterClose, afterReopen;
    int32_t closeResult = 99, openDuring = 0;
    siblingLoad = [&](LoadCall* call) {
      opened = krnOpen(call->fileName, KRN_OPEN_READ, KRN_PERM_READ);
      openDuring = krnOpenHandles();
      first = readAt(opened, 5);
      closeResult = krnClose(opened);
      afterClose = readAt(opened, 3);
      again = krnOpen(call->fileName, KRN_OPEN_READ, KRN_PERM_READ);
      afterReopen = readAt(again, 2);
      krnClose(again);
      return siblingResult;
    };
    const std::string path = dir.path("a.eps");
    LoadCall call = loadCallFor(path);
    EXPECT_EQ(loadPreview(&call), siblingResult);
    EXPECT_GE(opened, 0);
    EXPECT_EQ(again, opened);
    EXPECT_EQ(openDuring, handlesBefore + 1);  // the one real handle
    EXPECT_EQ(first, slice(tiff, 0, 5));
    EXPECT_EQ(closeResult, 0);
    EXPECT_EQ(afterClose, slice(tiff, 5, 3));
    EXPECT_EQ(afterReopen, slice(tiff, 0, 2));
    EXPECT_EQ(krnOpenHandles(), handlesBefore);  // closed once, afterwards
    expectKernelHooks();
  }
}

TEST_F(Preview, LoadFailuresBeforeTheSibling) {
  testhost::writeFile(dir.path("short.eps"), Bytes(29, 0xC5));
  DosEps f = makeDosEps(pattern(8, 1));
  testhost::writeFile(dir.path("a.eps"), f.bytes);
  const struct {
    bool bound;
    std::string name;
    int32_t expected;
  } cases[] = {{false, "a.eps", RC_BAD_FORMAT},
               {true, "absent.eps", RC_OPEN_ERROR},
               {true, "short.eps", RC_READ_ERROR}};
  for (const auto& c : cases) {
    moduleState.previewLoad = c.bound ? standInLoad : nullptr;
    krnResetFaults();
    const std::string path = dir.path(c.name);
    LoadCall call = loadCallFor(path);
    EXPECT_EQ(loadPreview(&call), c.expected) << c.name;
    EXPECT_EQ(siblingCalls, 0);
    if (!c.bound) {
      EXPECT_EQ(krnCallCount(KRN_FAULT_OPEN), 0);  // nothing opened
    }
    EXPECT_TRUE(onlyTheWindowLeft());
    expectKernelHooks();
  }
}

TEST_F(Preview, AThreadWithoutAWindowDoesNotDelegate) {
  DosEps f = makeDosEps(pattern(8, 1));
  testhost::writeFile(dir.path("a.eps"), f.bytes);
  const std::string path = dir.path("a.eps");
  int32_t described = 99, loaded = 99;
  std::thread starved([&] {
    // Its window cannot be allocated at its first delegation.
    uint8_t probe[DOS_EPS_HEADER_SIZE];
    std::memcpy(probe, f.bytes.data(), sizeof probe);
    InfoCall ic{};
    krnFailNth(KRN_FAULT_ALLOC, 1);
    described = describePreview(&ic, probe);
    krnFailNth(KRN_FAULT_ALLOC, 1);
    LoadCall call = loadCallFor(path);
    loaded = loadPreview(&call);
    krnResetFaults();
  });
  starved.join();
  EXPECT_EQ(described, RC_NOT_MINE);
  EXPECT_EQ(loaded, RC_NO_MEMORY);
  EXPECT_EQ(siblingCalls, 0);

  // Without the module attached there is no window at all.
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
  moduleState.previewInfo = standInInfo;
  FileInfo fi{};
  EXPECT_EQ(info(path, &fi), RC_NOT_MINE);
  EXPECT_EQ(siblingCalls, 0);
}

// A delegation asked for while one is running on the same thread (the
// host's row callback describing another DOS EPS file it already holds
// open) is refused: the running one's window and saved kernel hooks must
// survive it, and the kernel's own hooks must be back once the outer call
// returns.
TEST_F(Preview, ADelegationInsideADelegationLeavesTheKernelHooks) {
  DosEps outer = makeDosEps(pattern(48, 5));
  DosEps inner = makeDosEps(pattern(40, 77), 90);
  testhost::writeFile(dir.path("outer.eps"), outer.bytes);
  testhost::writeFile(dir.path("inner.eps"), inner.bytes);
  const KrnHandle innerHandle =
      krnOpen(dir.path("inner.eps").c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  ASSERT_GE(innerHandle, 0);
  Bytes afterInner;
  int32_t innerInfo = 99, innerLoad = 99;
  siblingInfo = [](InfoCall*) { return 1; };
  siblingLoad = [&](LoadCall* outerCall) {
    InfoCall ic{};
    FileInfo fi{};
    ic.fileHandle = innerHandle;
    ic.info = &fi;
    innerInfo = fltInfo(&ic);
    const std::string innerPath = dir.path("inner.eps");
    LoadCall innerCall = loadCallFor(innerPath);
    innerLoad = loadPreview(&innerCall);
    // The outer window is still the one the hooks show.
    const KrnHandle h =
        krnOpen(outerCall->fileName, KRN_OPEN_READ, KRN_PERM_READ);
    EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_SET), 0);
    afterInner = readAt(h, 4);
    return 1;
  };
  const std::string path = dir.path("outer.eps");
  LoadCall call = loadCallFor(path);
  EXPECT_EQ(loadPreview(&call), 1);
  EXPECT_EQ(afterInner, slice(pattern(48, 5), 0, 4));
  // The nested delegations are refused, not run on the outer's window.
  EXPECT_EQ(innerInfo, RC_NOT_MINE);
  EXPECT_EQ(innerLoad, RC_BAD_FORMAT);
  EXPECT_EQ(siblingCalls, 1);
  expectKernelHooks();
  EXPECT_EQ(krnClose(innerHandle), 0);
  EXPECT_TRUE(onlyTheWindowLeft());
}

TEST_F(Preview, DelegationsOnSeveralThreadsAtOnceKeepTheirOwnWindows) {
  constexpr int THREADS = 6;
  constexpr int ROUNDS = 40;
  std::vector<DosEps> files;
  for (int t = 0; t < THREADS; ++t) {
    // Different section offsets and contents per thread.
    files.push_back(makeDosEps(pattern(100 + 10 * t, static_cast<uint8_t>(t * 40)), 50 + 13 * t));
    testhost::writeFile(dir.path("f" + std::to_string(t) + ".eps"), files.back().bytes);
  }
  std::barrier sync(THREADS);
  std::vector<int> failures(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      const Bytes tiff = slice(files[t].bytes, files[t].tiffOffset, files[t].tiffLength);
      const std::string path = dir.path("f" + std::to_string(t) + ".eps");
      const auto check = [&](KrnHandle h) {
        // Interleave with the other threads between the calls.
        std::this_thread::yield();
        if (krnSeek(h, 0, KRN_SEEK_END) != static_cast<int32_t>(tiff.size())) return false;
        if (krnSeek(h, 10, KRN_SEEK_SET) != 10) return false;
        std::this_thread::yield();
        return readAt(h, 20) == slice(tiff, 10, 20);
      };
      siblingInfo = [&](InfoCall* call) { return check(call->fileHandle) ? 1 : 0; };
      siblingLoad = [&](LoadCall* call) {
        const KrnHandle h = krnOpen(call->fileName, KRN_OPEN_READ, KRN_PERM_READ);
        return check(h) ? 1 : -100;
      };
      sync.arrive_and_wait();
      for (int round = 0; round < ROUNDS; ++round) {
        FileInfo fi{};
        if (info(path, &fi) != RC_SUCCESS || fi.format != EPS_FORMAT_PREVIEW) ++failures[t];
        LoadCall call = loadCallFor(path);
        if (loadPreview(&call) != 1) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // Each thread met the module at its first delegation; its window went
  // when it ended.  Only the attaching thread's is left.
  EXPECT_EQ(krnLiveBlocks(), 1);
}

}  // namespace
