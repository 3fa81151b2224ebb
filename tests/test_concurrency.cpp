// Sixteen threads at once, each saving, describing and loading files of its
// own, text EPS and DOS EPS (delegated to the real sibling TIFF filter
// through the thread's own preview window), many times over.  Every result
// must equal the one the same work gives on a single thread, and when the
// threads are gone the kernel holds what it held before.  Built with
// ThreadSanitizer this is also the race check of the whole module.
#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/filterhost.h"
#include "support/testhost.h"

namespace {

using testhost::Bytes;
using testhost::Described;
using testhost::Loaded;
using testhost::TempDir;

constexpr int THREADS = 16;
constexpr int ROUNDS = 40;

// One worker's files.  Sizes differ by worker, so that a result taken from
// another thread's call would not pass for this thread's.
struct Work {
  testhost::Image image;
  std::string textEps;  // written by the worker's own saves
  std::string dosEps;   // written once, read many times
};

// What one round gives.
struct Outcome {
  int32_t saved = 0;
  Bytes savedFile;
  Described text;
  Loaded textLoad;
  Described dos;
  Loaded dosLoad;
  Loaded smallBuffer;  // the text file through a 7-byte read buffer
  bool operator==(const Outcome& o) const {
    return saved == o.saved && savedFile == o.savedFile && text == o.text &&
           textLoad == o.textLoad && dos == o.dos && dosLoad == o.dosLoad &&
           smallBuffer == o.smallBuffer;
  }
};

Outcome oneRound(const Work& w) {
  Outcome o;
  testhost::SaveHost save(w.image, w.textEps);
  o.saved = save.save();
  o.savedFile = testhost::readFile(w.textEps);
  o.text = testhost::describeFile(w.textEps);
  o.textLoad = testhost::loadFile(w.textEps);
  o.dos = testhost::describeFile(w.dosEps);
  o.dosLoad = testhost::loadFile(w.dosEps);
  testhost::LoadSetup small;
  small.readBufferSize = 7;
  o.smallBuffer = testhost::loadFile(w.textEps, small);
  return o;
}

TEST(Concurrency, SixteenThreadsGiveTheSingleThreadResults) {
  ASSERT_TRUE(testhost::bindRealSibling());
  const int32_t residentBlocks = krnLiveBlocks();
  TempDir dir;

  std::vector<Work> work(THREADS);
  std::vector<Outcome> expected(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    Work& w = work[static_cast<size_t>(t)];
    w.image = testhost::makeImage(3 + 9 * t, 2 + t % 5, static_cast<uint32_t>(t + 1));
    w.textEps = dir.path("text" + std::to_string(t) + ".eps");
    w.dosEps = dir.path("dos" + std::to_string(t) + ".eps");
    const Bytes tiff = testhost::makeTiff(static_cast<uint32_t>(2 + t),
                                          static_cast<uint32_t>(1 + t % 4),
                                          t % 2 ? 3 : 1, static_cast<uint32_t>(t));
    ASSERT_FALSE(tiff.empty());
    testhost::writeFile(w.dosEps, testhost::makeDosEps(tiff, 40 + 3 * static_cast<uint32_t>(t)));
    // The single-thread answer, and that it is a real one.
    expected[static_cast<size_t>(t)] = oneRound(w);
    const Outcome& e = expected[static_cast<size_t>(t)];
    ASSERT_EQ(e.saved, RC_SUCCESS);
    ASSERT_EQ(e.text.result, RC_SUCCESS);
    ASSERT_EQ(e.textLoad.result, RC_SUCCESS);
    ASSERT_EQ(e.textLoad.rows.size(), static_cast<size_t>(w.image.height));
    ASSERT_EQ(e.textLoad.rows[0], w.image.rows[0]);
    ASSERT_EQ(e.dos.result, RC_SUCCESS);
    ASSERT_EQ(e.dos.info.format, EPS_FORMAT_PREVIEW);
    ASSERT_EQ(e.dos.info.width, 2 + t);
    ASSERT_EQ(e.dosLoad.result, RC_SUCCESS);
    ASSERT_EQ(e.dosLoad.rows.size(), static_cast<size_t>(1 + t % 4));
    ASSERT_TRUE(e.smallBuffer == e.textLoad);
  }
  ASSERT_EQ(krnLiveBlocks(), residentBlocks);

  std::atomic<int> mismatches{0};
  std::vector<int> firstBadRound(THREADS, -1);
  std::barrier start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < ROUNDS; ++round) {
        if (!(oneRound(work[static_cast<size_t>(t)]) == expected[static_cast<size_t>(t)])) {
          if (firstBadRound[static_cast<size_t>(t)] < 0)
            firstBadRound[static_cast<size_t>(t)] = round;
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();

  for (int t = 0; t < THREADS; ++t)
    EXPECT_EQ(firstBadRound[static_cast<size_t>(t)], -1) << "thread " << t;
  EXPECT_EQ(mismatches.load(), 0);
  // Each thread's preview window went with its thread.
  EXPECT_EQ(krnLiveBlocks(), residentBlocks);
  EXPECT_EQ(krnOpenHandles(), 0);
}

}  // namespace
