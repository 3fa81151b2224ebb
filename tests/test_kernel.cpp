// The kernel stand-in: files with buffered reads and writes at 32-bit
// positions, per-thread hooks, counted memory, bitmaps, palettes, and the
// fault seam the other tests rely on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/bitmapview.h"
#include "support/testhost.h"

using namespace testhost;

namespace {

using KernelTest = KernelCleanTest;

// The period of 23 shares no factor with a page or other power of two, so data misplaced by such a
// length shows: byte 0 is 'a', while byte 4096 is 'c' (4096 = 178 * 23 + 2).
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST_F(KernelTest, OpenKnowsOnlyTheTwoModes) {
  const std::string path = dir.path("f");
  writeFile(path, std::string("abc"));
  struct Case {
    uint32_t flags, permission;
    bool opens;
  };
  // A pair of flags and permission counts as a whole: reading with the write permission is refused
  // although both values are valid in other pairs. A negative handle is the refusal.
  for (const Case& c : {Case{KRN_OPEN_READ, KRN_PERM_READ, true},
                        Case{KRN_OPEN_CREATE, KRN_PERM_WRITE, true},
                        Case{KRN_OPEN_READ, KRN_PERM_WRITE, false},
                        Case{0, 0, false}, Case{0x8001, 0x100, false}}) {
    const KrnHandle h = krnOpen(path.c_str(), c.flags, c.permission);
    EXPECT_EQ(h >= 0, c.opens) << std::hex << c.flags << " " << c.permission;
    if (h >= 0) {
      EXPECT_EQ(krnClose(h), 0);
    }
  }
  EXPECT_LT(krnOpen(dir.path("missing").c_str(), KRN_OPEN_READ, KRN_PERM_READ), 0);
  // A directory exists and open(2) would accept it for reading, so the kernel has to turn it away
  // itself.
  EXPECT_LT(krnOpen(dir.root().c_str(), KRN_OPEN_READ, KRN_PERM_READ), 0);
  EXPECT_LT(krnOpen(nullptr, KRN_OPEN_READ, KRN_PERM_READ), 0);
  // Closing a number that no open gave out is an error to report.
  EXPECT_LT(krnClose(12345), 0);
  EXPECT_LT(krnClose(-1), 0);
}

TEST_F(KernelTest, CreateEmptiesAnExistingFile) {
  const std::string path = dir.path("f");
  writeFile(path, pattern(5000));
  const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_CREATE, KRN_PERM_WRITE);
  ASSERT_GE(h, 0);
  // Two bytes over a file of 5000: without truncation at the open, the other 4998 would still
  // follow them.
  EXPECT_EQ(krnWrite(h, "xy", 2), 2);
  EXPECT_EQ(krnClose(h), 0);
  EXPECT_EQ(toText(readFile(path)), "xy");
}

TEST_F(KernelTest, ByteReadsAndSeeksStayCoherent) {
  const std::string path = dir.path("f");
  const std::string data = pattern(200000);  // several buffer lengths
  writeFile(path, data);
  const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  ASSERT_GE(h, 0);
  std::string got;
  char c;
  for (int i = 0; i < 70000; ++i) {
    ASSERT_EQ(krnRead(h, &c, 1), 1);
    got += c;
  }
  EXPECT_EQ(got, data.substr(0, 70000));
  // The position is the caller's, 70000 after as many one-byte reads, however far the kernel has
  // read ahead in the file. Counting back from the file descriptor's own offset would land
  // elsewhere.
  EXPECT_EQ(krnSeek(h, -1, KRN_SEEK_CUR), 69999);
  ASSERT_EQ(krnRead(h, &c, 1), 1);
  EXPECT_EQ(c, data[69999]);
  EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_END), 200000);
  // Reading at the end gives 0, not a negative error.
  EXPECT_EQ(krnRead(h, &c, 1), 0);
  EXPECT_EQ(krnSeek(h, -10, KRN_SEEK_END), 199990);
  char tail[32];
  // Only 10 bytes are left of the 32 asked for, and the count returned says so.
  EXPECT_EQ(krnRead(h, tail, 32), 10);
  EXPECT_EQ(std::string(tail, 10), data.substr(199990));
  EXPECT_EQ(krnSeek(h, 5, KRN_SEEK_SET), 5);
  std::string big(150000, '\0');
  EXPECT_EQ(krnRead(h, big.data(), 150000), 150000);  // past the buffer
  EXPECT_EQ(big, data.substr(5, 150000));
  EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_CUR), 150005);
  // A seek before the start fails and leaves the position alone.
  EXPECT_LT(krnSeek(h, -1, KRN_SEEK_SET), 0);
  // One byte too far back: 150005 - 150006 = -1. An unknown origin, as in the next call, fails in
  // the same way.
  EXPECT_LT(krnSeek(h, -150006, KRN_SEEK_CUR), 0);
  EXPECT_LT(krnSeek(h, 0, 7), 0);
  EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_CUR), 150005);
  EXPECT_EQ(krnClose(h), 0);
}

TEST_F(KernelTest, WritesReadBackAndSeekOverPendingData) {
  const std::string path = dir.path("f");
  const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_CREATE, KRN_PERM_WRITE);
  ASSERT_GE(h, 0);
  const std::string data = pattern(100000);
  for (size_t at = 0; at < data.size(); at += 1000)
    ASSERT_EQ(krnWrite(h, data.data() + at, 1000), 1000);
  // The end has to include bytes still waiting in the buffer: 100 writes of 1000 make 100000,
  // whatever part of them has reached the file.
  EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_END), 100000);
  EXPECT_EQ(krnSeek(h, 10, KRN_SEEK_SET), 10);
  EXPECT_EQ(krnWrite(h, "XYZ", 3), 3);
  EXPECT_EQ(krnSeek(h, 8, KRN_SEEK_SET), 8);
  char got[7];
  // The read spans bytes 8 to 14, with the new XYZ at 10 to 12 possibly still pending. It must see
  // them between the older bytes on both sides, and a handle opened by create must allow reading.
  ASSERT_EQ(krnRead(h, got, 7), 7);
  EXPECT_EQ(std::string(got, 7), data.substr(8, 2) + "XYZ" + data.substr(13, 2));
  EXPECT_EQ(krnClose(h), 0);
  std::string expected = data;
  expected.replace(10, 3, "XYZ");
  EXPECT_EQ(toText(readFile(path)), expected);
}

// Large reads and writes go straight between the caller's buffer and the
// file, or through the kernel's buffer where their distance from the file
// offset (modulo the page) is one the processor copies slowly; both routes,
// from positions on and off a page, must move exactly the bytes asked.
TEST_F(KernelTest, LargeTransfersAreExactAtEveryDistanceAndOffset) {
  constexpr size_t PAGE = 4096;
  constexpr size_t SIZE = 600000;  // more than two buffers, not whole pages
  // The extra 8000 bytes cover the prefix written before the large block, at most 4097 long.
  const std::string data = pattern(SIZE + 8000);
  std::vector<char> area(SIZE + 4 * PAGE);
  // The first page boundary after the start of the area, a whole page on if the area is itself
  // aligned. The four spare pages hold this step, the offset and the gap on either pass.
  char* const page = area.data() + (PAGE - reinterpret_cast<uintptr_t>(area.data()) % PAGE);
  for (size_t offset : {size_t{0}, size_t{5}, size_t{4095}, size_t{4097}}) {
    for (size_t gap : {size_t{0}, size_t{1}, size_t{17}, size_t{31}, size_t{32}, size_t{4000}}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + ", gap " + std::to_string(gap));
      // Written from a buffer `gap` bytes before the page of the offset...
      const std::string path = dir.path("f");
      const KrnHandle w = krnOpen(path.c_str(), KRN_OPEN_CREATE, KRN_PERM_WRITE);
      ASSERT_GE(w, 0);
      // A small write first, so that the large one starts at this file offset, with these bytes
      // perhaps still pending. For offset 0 it writes nothing and returns 0.
      ASSERT_EQ(krnWrite(w, data.data(), static_cast<uint32_t>(offset)),
                static_cast<int32_t>(offset));
      // The extra page keeps the pointer inside the area when the gap exceeds the offset: offset 5
      // and gap 17 give page + 4084, which is 17 short of 5 modulo the page.
      char* from = page + PAGE + (offset % PAGE) - gap;
      std::memcpy(from, data.data() + offset, SIZE);
      ASSERT_EQ(krnWrite(w, from, SIZE), static_cast<int32_t>(SIZE));
      // These bytes land right behind the block only if the large write moved the position by
      // exactly SIZE.
      ASSERT_EQ(krnWrite(w, "end", 3), 3);
      ASSERT_EQ(krnClose(w), 0);
      const std::string written = toText(readFile(path));
      ASSERT_EQ(written.size(), offset + SIZE + 3);
      // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of 600 KB.
      EXPECT_TRUE(written == data.substr(0, offset + SIZE) + "end");

      // ...and read back into a buffer `gap` bytes past it.
      const KrnHandle r = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
      ASSERT_GE(r, 0);
      EXPECT_EQ(krnSeek(r, static_cast<int32_t>(offset), KRN_SEEK_SET),
                static_cast<int32_t>(offset));
      char* to = page + (offset % PAGE) + gap;
      // Source and destination share the area, which still holds the data just written. Clearing
      // it makes sure that the bytes compared below come from the read.
      std::memset(to, 0, SIZE + 3);
      // Asks for 97 bytes more than remain, so the large route also has to stop at the end of the
      // file and return the true count.
      EXPECT_EQ(krnRead(r, to, SIZE + 100), static_cast<int32_t>(SIZE + 3));
      EXPECT_TRUE(std::string(to, SIZE + 3) == written.substr(offset));
      char c;
      EXPECT_EQ(krnRead(r, &c, 1), 0);
      EXPECT_EQ(krnClose(r), 0);
    }
  }
}

// Closed handles are kept for later opens: nothing of the earlier file
// (pending bytes, window, position, a failure) may reach the next one.
TEST_F(KernelTest, AReusedHandleStartsClean) {
  // On Linux /dev/full opens normally but fails writes for lack of space, which leaves a failure
  // behind in the handle being closed.
  const KrnHandle full = krnOpen("/dev/full", KRN_OPEN_CREATE, KRN_PERM_WRITE);
  ASSERT_GE(full, 0);
  EXPECT_EQ(krnWrite(full, "abc", 3), 3);
  EXPECT_LT(krnClose(full), 0);  // its write failed
  const std::string path = dir.path("f");
  writeFile(path, pattern(10000));
  const KrnHandle r = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  ASSERT_GE(r, 0);
  // Leaves the handle at 7001 with file data buffered, for the opens below to inherit if a reused
  // handle were not reset.
  EXPECT_EQ(krnSeek(r, 7000, KRN_SEEK_SET), 7000);
  char c;
  EXPECT_EQ(krnRead(r, &c, 1), 1);
  EXPECT_EQ(krnClose(r), 0);
  for (int i = 0; i < 40; ++i) {  // more than the kernel keeps
    const KrnHandle w = krnOpen(dir.path("w").c_str(), KRN_OPEN_CREATE, KRN_PERM_WRITE);
    ASSERT_GE(w, 0);
    EXPECT_EQ(krnSeek(w, 0, KRN_SEEK_CUR), 0);
    EXPECT_EQ(krnWrite(w, "xy", 2), 2);
    EXPECT_EQ(krnClose(w), 0);
    EXPECT_EQ(toText(readFile(dir.path("w"))), "xy");
    const KrnHandle e = krnOpen(dir.path("w").c_str(), KRN_OPEN_READ, KRN_PERM_READ);
    char two[4];
    // A window left from the 10000-byte file could supply all four bytes; the new file has two.
    EXPECT_EQ(krnRead(e, two, 4), 2);
    EXPECT_EQ(krnClose(e), 0);
  }
}

TEST_F(KernelTest, AFailedFlushIsNotLost) {
  // Every write to /dev/full fails; buffering must not hide it.
  const KrnHandle h = krnOpen("/dev/full", KRN_OPEN_CREATE, KRN_PERM_WRITE);
  ASSERT_GE(h, 0);
  EXPECT_EQ(krnWrite(h, "abc", 3), 3);  // buffered
  EXPECT_LT(krnClose(h), 0);

  const KrnHandle big = krnOpen("/dev/full", KRN_OPEN_CREATE, KRN_PERM_WRITE);
  ASSERT_GE(big, 0);
  const std::string data = pattern(100000);
  // Counts the writes that admit to a shortfall. The 40 calls pass 2,000,000 bytes, so the buffer
  // must be flushed before the close, and that failure has to show in a write's result.
  int32_t shortWrites = 0;
  for (int i = 0; i < 40; ++i)  // far more than the kernel buffers
    shortWrites += krnWrite(big, data.data(), 50000) != 50000;
  EXPECT_GT(shortWrites, 0);
  // The close fails as well, even though a write has already reported the error.
  EXPECT_LT(krnClose(big), 0);
}

TEST_F(KernelTest, FilesOf2GiBOrMoreAreRefused) {
  const std::string path = dir.path("sparse");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Extending by ftruncate leaves a hole, so the test need not write 2 GiB of data.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(INT32_MAX)), 0);
  ::close(fd);
  KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  ASSERT_GE(h, 0) << "a file of INT32_MAX bytes still fits";
  EXPECT_EQ(krnSeek(h, 0, KRN_SEEK_END), INT32_MAX);
  // One past INT32_MAX has no 32-bit position: the seek must fail rather than wrap to a negative
  // one.
  EXPECT_LT(krnSeek(h, 1, KRN_SEEK_CUR), 0);
  char c;
  EXPECT_EQ(krnRead(h, &c, 1), 0);
  EXPECT_EQ(krnClose(h), 0);

  const int fd2 = ::open(path.c_str(), O_WRONLY);
  // The cast comes before the addition, since INT32_MAX + 1 would overflow in int.
  ASSERT_EQ(::ftruncate(fd2, static_cast<off_t>(INT32_MAX) + 1), 0);
  ::close(fd2);
  EXPECT_LT(krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ), 0);
}

// The fakes touch no file and return values the real calls would not give for the same arguments,
// so a result tells which hook ran.
KrnHandle KRNAPI fakeOpen(const char*, uint32_t, uint32_t) { return 77; }
int32_t KRNAPI fakeSeek(KrnHandle, int32_t offset, int32_t) { return offset * 2; }
int32_t KRNAPI fakeClose(KrnHandle) { return 5; }

TEST_F(KernelTest, HooksSwapPerThreadAndTheSameCallRestores) {
  KrnOpenHook open = fakeOpen;
  KrnSeekHook seek = fakeSeek;
  KrnCloseHook close = fakeClose;
  // The call exchanges each variable with the thread's current hook, so the variables are both
  // input and output and must be kept for restoring.
  krnSwapIoHooks(&open, nullptr, nullptr, &seek, &close);
  EXPECT_NE(open, fakeOpen);  // the slots now hold the kernel's own
  EXPECT_EQ(krnOpen("x", 1, 2), 77);
  EXPECT_EQ(krnSeek(3, 21, 0), 42);
  EXPECT_EQ(krnClose(3), 5);

  // Another thread still has the kernel's own hooks, and the previous seek
  // hook left in the slot works on real handles.
  const std::string path = dir.path("f");
  writeFile(path, std::string("hello"));
  // The thread reads the seek variable by reference, so it is joined before the second swap
  // changes it. Seeking to 1 must give 1 here; the fake would give 2.
  std::thread([&] {
    const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
    EXPECT_GE(h, 0);
    EXPECT_EQ(seek(h, 0, KRN_SEEK_END), 5);
    EXPECT_EQ(krnSeek(h, 1, KRN_SEEK_SET), 1);
    EXPECT_EQ(krnClose(h), 0);
  }).join();

  // Needed before the test ends: the fakes would otherwise stay in force for whatever runs next on
  // this thread.
  krnSwapIoHooks(&open, nullptr, nullptr, &seek, &close);
  EXPECT_EQ(open, fakeOpen);
  EXPECT_EQ(seek, fakeSeek);
  EXPECT_LT(krnOpen("x", 1, 2), 0);  // the kernel's own open again
}

TEST_F(KernelTest, FaultSeamFailsTheNthCallOfAKind) {
  const std::string path = dir.path("f");
  writeFile(path, std::string("abcdef"));
  krnFailNth(KRN_FAULT_OPEN, 2);
  const KrnHandle a = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  EXPECT_GE(a, 0);
  EXPECT_LT(krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ), 0);
  // The call made to fail is counted too.
  EXPECT_EQ(krnCallCount(KRN_FAULT_OPEN), 2);

  krnFailNth(KRN_FAULT_READ, 1);
  char buf[4];
  // An injected read failure looks like the end of the file, and strikes once: the next read
  // delivers.
  EXPECT_EQ(krnRead(a, buf, 4), 0);
  EXPECT_EQ(krnRead(a, buf, 4), 4);
  EXPECT_EQ(krnClose(a), 0);

  // Plain and clearing allocations share one count, so the third call of either sort fails. The
  // failed one adds no live block.
  krnFailNth(KRN_FAULT_ALLOC, 3);
  void* p1 = krnAlloc(10);
  void* p2 = krnAllocClear(10, 1);
  void* p3 = krnAlloc(10);
  EXPECT_NE(p1, nullptr);
  EXPECT_NE(p2, nullptr);
  EXPECT_EQ(p3, nullptr);
  EXPECT_EQ(krnLiveBlocks(), 2);
  krnFree(p1);
  krnFree(p2);
  krnFree(nullptr);

  krnFailNth(KRN_FAULT_WRITE, 1);
  const KrnHandle w = krnOpen(dir.path("w").c_str(), KRN_OPEN_CREATE, KRN_PERM_WRITE);
  // The three bytes reported really are written, and the next write follows them: "abc" then
  // "abcd".
  EXPECT_EQ(krnWrite(w, "abcd", 4), 3);  // one byte short
  EXPECT_EQ(krnWrite(w, "abcd", 4), 4);
  EXPECT_EQ(krnClose(w), 0);
  EXPECT_EQ(toText(readFile(dir.path("w"))), "abcabcd");
}

TEST_F(KernelTest, FaultsStrikeOnlyTheThreadThatArmedThem) {
  krnFailNth(KRN_FAULT_ALLOC, 1);
  void* other = nullptr;
  int32_t otherCount = -1;
  std::thread([&] {
    other = krnAlloc(8);
    otherCount = krnCallCount(KRN_FAULT_ALLOC);
  }).join();
  EXPECT_NE(other, nullptr);
  // Counts are per thread as well: the other thread's allocation is its own first and leaves this
  // thread's count at 0, with the fault still armed.
  EXPECT_EQ(otherCount, 1);
  EXPECT_EQ(krnCallCount(KRN_FAULT_ALLOC), 0);
  EXPECT_EQ(krnAlloc(8), nullptr);  // this thread's first call
  krnFree(other);
}

TEST_F(KernelTest, AllocClearZeroesAndRefusesAnOverflowingProduct) {
  auto* p = static_cast<uint8_t*>(krnAllocClear(64, 1));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  krnFree(p);
  // The product is 2^32, which wraps to 0 in 32 bits; unchecked, it would yield a tiny block for a
  // 4 GiB request.
  EXPECT_EQ(krnAllocClear(0x10000, 0x10000), nullptr);
}

TEST_F(KernelTest, BitmapStorageIsCheckedAndPadded) {
  struct Case {
    int32_t w, h, bits;
    bool ok;
    int32_t stride;
  };
  // Strides are whole bytes rounded up to a multiple of 4: 9 pixels of 1 bit take 2 bytes, so 4; 3
  // pixels of 24 bits take 9, so 12. The last three cases have positive sizes but are too large;
  // 65536 x 65536 at 8 bits is exactly 2^32 bytes.
  for (const Case& c : {Case{5, 3, 8, true, 8}, Case{9, 2, 1, true, 4},
                        Case{5, 1, 4, true, 4}, Case{3, 1, 24, true, 12},
                        Case{0, 5, 8, false, 0}, Case{5, -1, 8, false, 0},
                        Case{5, 5, 0, false, 0},
                        Case{0x7FFFFFFF, 0x7FFFFFFF, 32, false, 0},
                        Case{0x7FFFFFFF, 1, 32, false, 0},
                        Case{65536, 65536, 8, false, 0}}) {
    Bitmap bmp{};
    EXPECT_EQ(krnAllocBitmap(&bmp, c.w, c.h, c.bits), c.ok ? 1 : 0)
        << c.w << "x" << c.h << "x" << c.bits;
    // The description is filled in even when storage is refused.
    EXPECT_EQ(bmp.width, c.w);
    EXPECT_EQ(bmp.height, c.h);
    EXPECT_EQ((bmp.flags & BITMAP_HAS_STORAGE) != 0, c.ok);
    if (c.ok) {
      EXPECT_EQ(bitmapStorage(&bmp).stride, c.stride);
      EXPECT_NE(krnBitmapRow(&bmp, c.h - 1), nullptr);
      EXPECT_EQ(krnBitmapRow(&bmp, c.h), nullptr);
      EXPECT_EQ(krnBitmapRow(&bmp, -1), nullptr);
      // Rows are counted by the storage, whatever the height says later.
      bmp.height = c.h + 100;
      EXPECT_EQ(krnBitmapRow(&bmp, c.h), nullptr);
    } else {
      EXPECT_EQ(krnBitmapRow(&bmp, 0), nullptr);
    }
    // Freeing is also allowed after a refused allocation, and the storage flag is clear either
    // way.
    krnFreeBitmap(&bmp);
    EXPECT_EQ(bmp.flags & BITMAP_HAS_STORAGE, 0u);
  }
}

TEST_F(KernelTest, PalettesCopyTheirEntries) {
  uint8_t entries[16 * 4];
  for (int i = 0; i < 64; ++i) entries[i] = static_cast<uint8_t>(i);
  KrnPalette pal = krnCreatePalette(entries, 16);
  ASSERT_NE(pal, nullptr);
  // Changing the caller's array now must not reach the palette, whose first byte stays 0.
  entries[0] = 99;
  int32_t count = 0;
  const uint8_t* got = krnPaletteEntries(pal, &count);
  EXPECT_EQ(count, 16);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[63], 63);
  krnFreePalette(pal);
  // Counts just outside the range are refused: none, and one more than the 256 that an 8-bit index
  // can address.
  EXPECT_EQ(krnCreatePalette(entries, 0), nullptr);
  EXPECT_EQ(krnCreatePalette(entries, 257), nullptr);
  EXPECT_EQ(krnCreatePalette(nullptr, 2), nullptr);
  EXPECT_EQ(krnPaletteEntries(nullptr, &count), nullptr);
  // The count held 16 from the earlier call, so the null palette must have set it to 0.
  EXPECT_EQ(count, 0);
}

}  // namespace
