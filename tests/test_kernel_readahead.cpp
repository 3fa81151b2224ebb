// The kernel's read-ahead (kernel/readahead.cpp): a handle that reads a
// large file in large sequential pieces is served by a background thread,
// and every call must still answer what a plain pread of the file gives at
// the time of the call.  Each sequence below is run call by call against
// pread on a second descriptor of the same file, with the file changed
// under the handle where a row says so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/testhost.h"

using namespace testhost;

namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * KiB;
constexpr size_t PAGE = 4096;

// Bytes that differ from one position to the next without a short period,
// so that a piece served from the wrong offset cannot match.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

struct Op {
  enum Kind { READ, SEEK, TRUNCATE, APPEND, OVERWRITE } kind;
  int64_t a = 0;  // READ: count; SEEK: offset; TRUNCATE: size past the
                  // position; APPEND: count; OVERWRITE: offset past the
                  // position
  int64_t b = 0;  // READ: the buffer's distance past a page; SEEK: origin;
                  // OVERWRITE: count
};

Op readOf(int64_t count, int64_t skew = PAGE / 2) { return {Op::READ, count, skew}; }
Op seekTo(int64_t offset, int64_t origin) { return {Op::SEEK, offset, origin}; }
std::vector<Op> reads(int times, int64_t count) {
  return std::vector<Op>(static_cast<size_t>(times), readOf(count));
}
std::vector<Op> join(std::initializer_list<std::vector<Op>> parts) {
  std::vector<Op> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// pread until `count` bytes or the end, as the kernel's own reads do.
std::string preadAll(int fd, int64_t at, int64_t count) {
  std::string s(static_cast<size_t>(count), '\0');
  int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd, s.data() + done, static_cast<size_t>(count - done), at + done);
    if (n <= 0) break;
    done += n;
  }
  s.resize(static_cast<size_t>(done));
  return s;
}

// The kernel gives a ring only while the reading handles are no more than
// half the cores: with one core there is none to give.
int usableCores() {
  cpu_set_t set;
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

int64_t sizeOf(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Runs `ops` on the handle h of `path` and checks every answer against
// pread.
void drive(const std::string& path, KrnHandle h, const std::vector<Op>& ops) {
  const int ref = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(ref, 0);
  std::vector<char> area(8 * MiB + 2 * PAGE);
  char* const page = area.data() + (PAGE - reinterpret_cast<uintptr_t>(area.data()) % PAGE);
  int64_t pos = 0;
  uint32_t seed = 100;
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    SCOPED_TRACE("op " + std::to_string(i) + " at " + std::to_string(pos));
    switch (op.kind) {
      case Op::READ: {
        char* to = page + op.b;
        const std::string want = preadAll(ref, pos, op.a);
        std::memset(to, 0x5a, static_cast<size_t>(op.a));
        const int32_t got = krnRead(h, to, static_cast<uint32_t>(op.a));
        ASSERT_EQ(got, static_cast<int32_t>(want.size()));
        ASSERT_TRUE(std::memcmp(to, want.data(), want.size()) == 0);
        pos += got;
        break;
      }
      case Op::SEEK: {
        const int64_t base = op.b == KRN_SEEK_SET ? 0 : op.b == KRN_SEEK_CUR ? pos : sizeOf(ref);
        const int64_t target = base + op.a;
        const int32_t got = krnSeek(h, static_cast<int32_t>(op.a), static_cast<int32_t>(op.b));
        if (target < 0) {
          ASSERT_LT(got, 0);
        } else {
          ASSERT_EQ(got, target);
          pos = target;
        }
        break;
      }
      case Op::TRUNCATE:
        // As for OVERWRITE below: a cut that is grown back to the same size
        // shows only in the times.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(::ftruncate(ref, pos + op.a), 0);
        break;
      case Op::APPEND: {
        const std::string more = noise(static_cast<size_t>(op.a), seed++);
        ASSERT_EQ(::pwrite(ref, more.data(), more.size(), sizeOf(ref)),
                  static_cast<ssize_t>(more.size()));
        break;
      }
      case Op::OVERWRITE: {
        // A change that leaves the size alone shows only in the file's
        // times: let a coarse clock tick past the thread's last look.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::string other = noise(static_cast<size_t>(op.b), seed++);
        ASSERT_EQ(::pwrite(ref, other.data(), other.size(), pos + op.a),
                  static_cast<ssize_t>(other.size()));
        break;
      }
    }
  }
  ::close(ref);
}

class ReadAheadTest : public KernelCleanTest {
 protected:
  // Rings here must not depend on what else the machine runs.
  void SetUp() override {
    KernelCleanTest::SetUp();
    krnReadAheadMindLoad(0);
  }
  void TearDown() override {
    krnReadAheadMindLoad(1);
    EXPECT_EQ(krnReadAheadThreads(), 0) << "a read-ahead thread outlived its handle";
    KernelCleanTest::TearDown();
  }
  std::string bigFile(int64_t size, uint32_t seed = 1) {
    const std::string path = dir.path("big" + std::to_string(seed));
    writeFile(path, noise(static_cast<size_t>(size), seed));
    return path;
  }
};

constexpr int64_t R = 256 * KiB;  // the evaluator's read
constexpr int64_t SIZE = 8 * MiB + 12345;

struct Sequence {
  const char* name;
  std::vector<Op> ops;
  bool served;  // the read-ahead must have served some of it
};

// Reads, seeks and changes of the file, each against pread.
TEST_F(ReadAheadTest, EveryCallAnswersWhatPreadGives) {
  const Sequence sequences[] = {
      {"to the end and past it",
       join({reads(40, R), {readOf(1), readOf(R), readOf(1)}}), true},
      {"sizes that cross the slots",
       join({{readOf(64 * KiB), readOf(64 * KiB + 1), readOf(100000), readOf(300001),
              readOf(R - 7), readOf(3 * R + 11), readOf(1), readOf(4096), readOf(R)},
             reads(30, 77777)}),
       true},
      {"buffers at every distance from the slots",
       join({reads(3, R), {readOf(R, 0), readOf(R, 5), readOf(R, 31), readOf(R + 3, 1),
                           readOf(R, 4095), readOf(R, 32)}}),
       true},
      {"byte reads and small reads between large ones",
       join({reads(3, R), {readOf(1), readOf(1), readOf(100), readOf(R), readOf(5000)},
             reads(3, R), {readOf(1)}, reads(2, R)}),
       true},
      {"seeks into, behind and past the ring",
       join({reads(3, R),
             {seekTo(50000, KRN_SEEK_CUR), readOf(R), seekTo(-300000, KRN_SEEK_CUR), readOf(R),
              readOf(R), seekTo(5 * MiB, KRN_SEEK_SET), readOf(R), readOf(R), readOf(R),
              seekTo(R, KRN_SEEK_CUR), readOf(R), seekTo(-1000, KRN_SEEK_END), readOf(R),
              readOf(R), seekTo(-SIZE - 1, KRN_SEEK_CUR), readOf(R), seekTo(0, KRN_SEEK_SET)},
             reads(4, R)}),
       true},
      {"truncated inside the ring, then appended to",
       join({reads(3, R), {{Op::TRUNCATE, 300000}, readOf(R), readOf(R), readOf(R),
                           {Op::APPEND, 6 * MiB}},
             reads(30, R)}),
       true},
      {"cut and grown back to the same size",
       join({reads(3, R), {{Op::TRUNCATE, 100000}, {Op::APPEND, SIZE - 3 * R - 100000}},
             reads(6, R)}),
       true},
      {"grown after the end was read",
       join({reads(40, R), {{Op::APPEND, 3 * MiB}}, reads(16, R)}), true},
      {"overwritten ahead of the reader",
       join({reads(3, R), {{Op::OVERWRITE, 1000, 50000}, readOf(R), {Op::OVERWRITE, 400000, 10}},
             reads(4, R)}),
       true},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.name);
    const std::string path = bigFile(SIZE);
    const int64_t servedBefore = krnReadAheadServed();
    const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
    ASSERT_GE(h, 0);
    drive(path, h, s.ops);
    EXPECT_EQ(krnClose(h), 0);
    if (s.served && usableCores() >= 2) {
      EXPECT_GT(krnReadAheadServed(), servedBefore) << "the read-ahead never served";
    }
  }
}

// No read-ahead where it cannot pay or may not be: small files, small or
// scattered reads, handles that write.
TEST_F(ReadAheadTest, StartsOnlyForLargeSequentialReadsOfALargeFile) {
  struct Case {
    const char* name;
    int64_t size;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"a file under the threshold", 3 * MiB, reads(20, R)},
      {"reads under the trigger", SIZE, reads(200, 60 * KiB)},
      {"the two windows a description reads", SIZE, reads(2, R)},
      {"large reads that never follow on",
       SIZE, join({{readOf(R), seekTo(R, KRN_SEEK_CUR), readOf(R), seekTo(R, KRN_SEEK_CUR),
                    readOf(R), seekTo(-3 * R, KRN_SEEK_CUR), readOf(R)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = bigFile(c.size);
    const int64_t servedBefore = krnReadAheadServed();
    const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
    ASSERT_GE(h, 0);
    drive(path, h, c.ops);
    EXPECT_EQ(krnReadAheadThreads(), 0);
    EXPECT_EQ(krnClose(h), 0);
    EXPECT_EQ(krnReadAheadServed(), servedBefore);
  }

  // A handle made for writing reads back what it wrote, by itself.
  const std::string path = dir.path("written");
  const std::string data = noise(static_cast<size_t>(SIZE), 9);
  const int64_t servedBefore = krnReadAheadServed();
  const KrnHandle w = krnOpen(path.c_str(), KRN_OPEN_CREATE, KRN_PERM_WRITE);
  ASSERT_GE(w, 0);
  ASSERT_EQ(krnWrite(w, data.data(), static_cast<uint32_t>(data.size())),
            static_cast<int32_t>(data.size()));
  ASSERT_EQ(krnSeek(w, 0, KRN_SEEK_SET), 0);
  std::string back(data.size(), '\0');
  for (size_t at = 0; at < back.size(); at += R) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(R, back.size() - at));
    ASSERT_EQ(krnRead(w, back.data() + at, n), static_cast<int32_t>(n));
  }
  EXPECT_TRUE(back == data);
  EXPECT_EQ(krnReadAheadThreads(), 0);
  EXPECT_EQ(krnClose(w), 0);
  EXPECT_EQ(krnReadAheadServed(), servedBefore);
}

// A background read that fails never shows: the caller reads that piece
// itself.  The caller's own fault seam still strikes exactly the call it
// names, and counts only the caller's calls.
TEST_F(ReadAheadTest, FaultsOfTheThreadAreInvisibleAndTheCallersStayExact) {
  const std::string path = bigFile(SIZE);
  for (int32_t n : {1, 2, 3, 7, 20}) {
    SCOPED_TRACE("background read " + std::to_string(n) + " fails");
    krnFailReadAheadNth(n);
    const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
    ASSERT_GE(h, 0);
    drive(path, h, join({reads(12, R), {readOf(1), readOf(R + 9)}, reads(30, R)}));
    EXPECT_EQ(krnClose(h), 0);
    krnResetFaults();
  }

  const std::string data = toText(readFile(path));
  for (int32_t n : {3, 4, 6}) {
    SCOPED_TRACE("the caller's read " + std::to_string(n) + " fails");
    const int64_t servedBefore = krnReadAheadServed();
    const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
    ASSERT_GE(h, 0);
    krnFailNth(KRN_FAULT_READ, n);
    std::string got;
    std::vector<char> buf(R);
    for (int32_t call = 1; call <= 10; ++call) {
      const int32_t r = krnRead(h, buf.data(), R);
      if (call == n) {
        EXPECT_EQ(r, 0);
        continue;
      }
      ASSERT_EQ(r, R);
      got.append(buf.data(), R);
    }
    EXPECT_EQ(krnCallCount(KRN_FAULT_READ), 10);
    EXPECT_TRUE(got == data.substr(0, got.size()));
    EXPECT_EQ(krnClose(h), 0);
    if (usableCores() >= 2) {
      EXPECT_GT(krnReadAheadServed(), servedBefore);
    }
  }
}

// More handles than the process gives read-ahead threads: a ring a handle
// while the reading handles are no more than half the cores (and at most
// 16 rings), then none; every handle reads its file whole.  Then the same
// from a thread per handle, as a batch does.
TEST_F(ReadAheadTest, ManyHandlesShareABoundedNumberOfThreads) {
  constexpr int HANDLES = 20;
  const int rings = std::min({HANDLES, 16, usableCores() / 2});
  const std::string path = bigFile(5 * MiB + 777);
  const std::string data = toText(readFile(path));
  std::vector<KrnHandle> handles;
  std::vector<std::string> got(HANDLES);
  std::vector<char> buf(R);
  for (int i = 0; i < HANDLES; ++i) {
    handles.push_back(krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ));
    ASSERT_GE(handles.back(), 0);
    for (int r = 0; r < 3; ++r) {  // enough to start a ring
      ASSERT_EQ(krnRead(handles[i], buf.data(), R), R);
      got[i].append(buf.data(), R);
    }
    EXPECT_EQ(krnReadAheadThreads(), std::min(i + 1, rings)) << "handle " << i;
  }
  for (bool more = true; more;) {
    more = false;
    for (int i = 0; i < HANDLES; ++i) {
      const int32_t n = krnRead(handles[i], buf.data(), R);
      ASSERT_GE(n, 0);
      got[i].append(buf.data(), static_cast<size_t>(n));
      more = more || n > 0;
    }
  }
  for (int i = 0; i < HANDLES; ++i) {
    EXPECT_TRUE(got[i] == data) << "handle " << i;
    EXPECT_EQ(krnClose(handles[i]), 0);
  }

  constexpr int JOBS = 15;
  std::atomic<int> wrong{0};
  std::vector<std::thread> jobs;
  for (int j = 0; j < JOBS; ++j) {
    jobs.emplace_back([&, j] {
      for (int round = 0; round < 3; ++round) {
        const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
        if (h < 0) {
          ++wrong;
          return;
        }
        std::vector<char> piece(R + j);
        std::string mine;
        int32_t n;
        // Each job closes at another point: some threads are stopped
        // while they read.
        const size_t stopAt = round == 2 ? static_cast<size_t>(j) * 200000 : data.size();
        while (mine.size() < stopAt && (n = krnRead(h, piece.data(), static_cast<uint32_t>(R + j))) > 0)
          mine.append(piece.data(), static_cast<size_t>(n));
        if (mine != data.substr(0, mine.size()) || (round < 2 && mine.size() != data.size()))
          ++wrong;
        if (krnClose(h) != 0) ++wrong;
      }
    });
  }
  for (auto& t : jobs) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
