// Resource accounting on every path.  Each entry point (fltInfo, fltLoad,
// fltSave, and the sibling TIFF filter's fltInfo and fltLoad, directly and
// through the DOS EPS delegation) runs with the 1st, 2nd, 3rd ... kernel call
// of one kind failing, until a run no longer reaches the armed call.  Each
// run must end with the result that failure calls for, and leave no block
// and no handle behind once the host has given back what is its own (the
// Bitmap's storage and palette, its describe handle).
//
// Where a call's failure is absorbed by design (a read failing inside the
// first statement, which is skipped anyway; a bitmap the kernel cannot give
// storage or a palette), the run must give exactly the result of a run
// without fault.  A short write of a save is never absorbed.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ps/reader.h"
#include "support/faultwalk.h"
#include "support/filterhost.h"
#include "support/testhost.h"

namespace {

using testhost::Bytes;
using testhost::Described;
using testhost::Loaded;
using testhost::LoadSetup;
using testhost::TempDir;
using testhost::walkFaults;

const char* kindName(KrnFaultKind kind) {
  switch (kind) {
    case KRN_FAULT_ALLOC: return "alloc";
    case KRN_FAULT_OPEN: return "open";
    case KRN_FAULT_READ: return "read";
    default: return "write";
  }
}

constexpr KrnFaultKind ALL_KINDS[] = {KRN_FAULT_ALLOC, KRN_FAULT_OPEN,
                                      KRN_FAULT_READ, KRN_FAULT_WRITE};

// How many calls of each kind `run` makes without any fault.
std::vector<int32_t> countCalls(const std::function<void()>& run) {
  krnResetFaults();
  run();
  std::vector<int32_t> counts;
  for (KrnFaultKind kind : ALL_KINDS) counts.push_back(krnCallCount(kind));
  krnResetFaults();
  return counts;
}

bool sameRows(const Loaded& a, const Loaded& b) {
  return a.result == b.result && a.rows == b.rows && a.flags == b.flags &&
         !a.badRowCall;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testhost::bindRealSibling());
    krnResetFaults();
    // The module keeps one block while it is attached: this thread's
    // preview window.  Everything else must come back.
    residentBlocks = krnLiveBlocks();
    ASSERT_LE(residentBlocks, 1);
    ASSERT_EQ(krnOpenHandles(), 0);

    // A text EPS file as the writer makes it: definitions (each one a copy
    // the analysis allocates), a procedure, rows of 122 hex digits over two
    // lines each.
    textEps = dir.path("text.eps");
    testhost::SaveHost save(testhost::makeImage(61, 3, 7), textEps);
    ASSERT_EQ(save.save(), RC_SUCCESS);
    const Bytes text = testhost::readFile(textEps);
    firstLineReads = static_cast<int32_t>(
        std::find(text.begin(), text.end(), '\n') - text.begin() + 1);

    const Bytes tiff = testhost::makeTiff(5, 4, 1, 3);
    ASSERT_FALSE(tiff.empty());
    plainTiff = dir.path("plain.tif");
    testhost::writeFile(plainTiff, tiff);
    dosEps = dir.path("dos.eps");
    testhost::writeFile(dosEps, testhost::makeDosEps(tiff));
  }
  void TearDown() override {
    krnResetFaults();
    EXPECT_EQ(krnLiveBlocks(), residentBlocks);
    EXPECT_EQ(krnOpenHandles(), 0);
  }

  // Walks every kind over `operation`, checking the kernel after each run
  // and handing the run's number and result to `expect`.
  void walkAll(const std::function<int32_t()>& operation,
               const std::function<void(KrnFaultKind, int32_t, int32_t)>& expect,
               std::vector<int32_t> strikes) {
    for (KrnFaultKind kind : ALL_KINDS) {
      const int32_t struck = walkFaults(
          kind, operation, [&](int32_t n, int32_t result) {
            SCOPED_TRACE(std::string(kindName(kind)) + " call " + std::to_string(n));
            EXPECT_EQ(krnLiveBlocks(), residentBlocks);
            EXPECT_EQ(krnOpenHandles(), 0);
            expect(kind, n, result);
          },
          2000);
      EXPECT_EQ(struck, strikes[kind]) << kindName(kind);
    }
  }

  TempDir dir;
  std::string textEps, plainTiff, dosEps;
  int32_t firstLineReads = 0;  // reads of the first line, its line feed too
  int32_t residentBlocks = 0;
};

// The PostScript evaluator alone, as fltInfo asks it behind the analysis.
int32_t FLTAPI describeByEvaluator(InfoCall* call) {
  return psDescribeFile(call->fileHandle, call->info, nullptr);
}

// Text path of fltInfo: a failed allocation is RC_NO_MEMORY; a failed read
// ends the statements, except inside the first statement, which is skipped
// whatever becomes of it, and the evaluator then reads the file.  It opens
// and writes nothing.
TEST_F(Faults, InfoOnTextEps) {
  const Described clean = testhost::describeFile(textEps);
  ASSERT_EQ(clean.result, RC_SUCCESS);
  ASSERT_EQ(clean.info.width, 61);
  const Described evaluated = testhost::describeFile(textEps, describeByEvaluator);
  ASSERT_EQ(evaluated.result, RC_SUCCESS);
  ASSERT_EQ(evaluated.info.width, 61);
  const auto counts = countCalls([&] { testhost::describeFile(textEps); });
  // The host's own open is the one open.
  ASSERT_EQ(counts[KRN_FAULT_OPEN], 1);

  Described last;
  walkAll(
      [&] {
        last = testhost::describeFile(textEps);
        return last.result;
      },
      [&](KrnFaultKind kind, int32_t n, int32_t result) {
        if (n == 0) {
          EXPECT_TRUE(last == clean);
        } else if (kind == KRN_FAULT_ALLOC) {
          EXPECT_EQ(result, RC_NO_MEMORY);
        } else if (kind == KRN_FAULT_OPEN) {
          EXPECT_EQ(result, -1000);  // the host could not open the file
        } else if (n >= 2 && n <= 1 + firstLineReads) {
          EXPECT_TRUE(last == clean);
        } else if (n == 1) {
          // The probe: no text path at all.
          EXPECT_EQ(result, RC_NOT_MINE);
          EXPECT_EQ(last.info.format, 0);
        } else {
          // The analysis lost a read and declined the file; the evaluator,
          // which reads it afresh, describes it.
          EXPECT_EQ(result, RC_SUCCESS);
          EXPECT_TRUE(last == evaluated);
        }
      },
      {counts[KRN_FAULT_ALLOC], 1, counts[KRN_FAULT_READ], 0});
  // The statement buffer and a copy of each of the writer's definitions.
  EXPECT_GT(counts[KRN_FAULT_ALLOC], 2);
}

// fltLoad of a text EPS.  Calls come in this order: getFileInfo (the host's
// open, fltInfo, close), the loader's open, its own fltInfo, the Bitmap's
// storage and palette, the read buffer and the row buffer, then the reads of
// the hex data.  Only the two buffers and the open are failures of the load;
// the analysis's result is not examined and the Bitmap's storage and palette
// are the host's concern, so those faults still deliver every row.
TEST_F(Faults, LoadTextEps) {
  const Loaded clean = testhost::loadFile(textEps);
  ASSERT_EQ(clean.result, RC_SUCCESS);
  ASSERT_EQ(clean.rows.size(), 3u);
  ASSERT_TRUE(clean.gotPalette);
  const auto inDescribe = countCalls([&] { testhost::describeFile(textEps); });
  const auto counts = countCalls([&] { testhost::loadFile(textEps); });
  const int32_t allocs = counts[KRN_FAULT_ALLOC];

  Loaded last;
  walkAll(
      [&] {
        last = testhost::loadFile(textEps);
        return last.result;
      },
      [&](KrnFaultKind kind, int32_t n, int32_t result) {
        const bool describing = n >= 1 && n <= inDescribe[kind];
        if (n == 0) {
          EXPECT_TRUE(last == clean);
        } else if (kind == KRN_FAULT_OPEN) {
          EXPECT_EQ(result, n == 1 ? RC_BAD_FORMAT : RC_OPEN_ERROR);
          EXPECT_TRUE(last.rows.empty());
        } else if (kind == KRN_FAULT_READ && n >= 2 && n <= 1 + firstLineReads) {
          EXPECT_TRUE(last == clean);  // the skipped first statement
        } else if (describing && kind == KRN_FAULT_READ && n >= 2) {
          // getFileInfo's analysis lost a read; the evaluator described the
          // file, and the load's own analysis reads it whole.
          EXPECT_EQ(result, RC_SUCCESS);
          EXPECT_TRUE(sameRows(last, clean));
        } else if (describing) {
          EXPECT_EQ(result, RC_BAD_FORMAT);
          EXPECT_TRUE(last.rows.empty());
        } else if (kind == KRN_FAULT_ALLOC && n >= allocs - 1) {
          EXPECT_EQ(result, RC_NO_MEMORY);  // read buffer, row buffer
          EXPECT_TRUE(last.rows.empty());
        } else if (kind == KRN_FAULT_ALLOC && n >= allocs - 3) {
          // Storage, then palette: rows as ever, without the one missing.
          EXPECT_TRUE(sameRows(last, clean));
          EXPECT_EQ(last.gotStorage, n != allocs - 3);
          EXPECT_EQ(last.gotPalette, n != allocs - 2);
        } else {
          // The loader's own analysis or a read of the hex data: every row
          // is still delivered, with the flags of its place.
          EXPECT_EQ(result, RC_SUCCESS);
          EXPECT_EQ(last.flags, clean.flags);
          EXPECT_FALSE(last.badRowCall);
        }
      },
      {allocs, 2, counts[KRN_FAULT_READ], 0});
}

// fltSave.  A failed open is RC_CREATE_ERROR, a failed line buffer
// RC_NO_MEMORY with line 1 in the file.  Every short write is an error
// (RC_WRITE_ERROR): a header line, a line inside a row and a trailer line
// as much as the write that ends a row, since a file missing a byte is not
// the image it claims to be.  No row is asked for after it, and the trailer
// is still written.  endConvert is called exactly once on every path.
thread_local GetRowFn hostGetRow = nullptr;
thread_local std::vector<int32_t>* writesAtRow = nullptr;

int32_t HOSTAPI countingGetRow(Bitmap* source, Bitmap* conv, uint8_t* buffer,
                               int32_t y, int32_t one, uint32_t flags,
                               FltValue o1, FltValue o2, FltValue context) {
  writesAtRow->push_back(krnCallCount(KRN_FAULT_WRITE));
  return hostGetRow(source, conv, buffer, y, one, flags, o1, o2, context);
}

TEST_F(Faults, Save) {
  const std::string out = dir.path("out.eps");
  const testhost::Image image = testhost::makeImage(61, 3, 9);
  std::vector<int32_t> writes;
  int32_t rowsAsked = 0, endCalls = 0;
  const auto save = [&] {
    testhost::SaveHost host(image, out);
    hostGetRow = host.call.getRow;
    host.call.getRow = countingGetRow;
    writes.clear();
    writesAtRow = &writes;
    const int32_t r = host.save();
    rowsAsked = static_cast<int32_t>(host.rowsAsked.size());
    endCalls = host.endCalls;
    return r;
  };
  krnResetFaults();
  ASSERT_EQ(save(), RC_SUCCESS);
  const Bytes clean = testhost::readFile(out);
  const std::vector<int32_t> rowStarts = writes;
  const int32_t totalWrites = krnCallCount(KRN_FAULT_WRITE);
  ASSERT_EQ(rowStarts.size(), 3u);
  // Each row of 61 pixels is written as two lines, 120 digits and 2.
  ASSERT_EQ(rowStarts[1] - rowStarts[0], 2);
  const std::string tail = "%%Trailer\r\nshowpage\r\n";
  // How many rows had been asked for when write n fell short.
  const auto rowsBefore = [&](int32_t n) {
    int32_t rows = 0;
    while (rows < 3 && rowStarts[static_cast<size_t>(rows)] < n) ++rows;
    return rows;
  };

  walkAll(
      [&] {
        std::remove(out.c_str());
        return save();
      },
      [&](KrnFaultKind kind, int32_t n, int32_t result) {
        EXPECT_EQ(endCalls, 1);
        const Bytes file = testhost::fileExists(out) ? testhost::readFile(out) : Bytes{};
        const std::string text = testhost::toText(file);
        if (n == 0) {
          EXPECT_EQ(result, RC_SUCCESS);
          EXPECT_EQ(file, clean);
        } else if (kind == KRN_FAULT_OPEN) {
          EXPECT_EQ(result, RC_CREATE_ERROR);
          EXPECT_FALSE(testhost::fileExists(out));
        } else if (kind == KRN_FAULT_ALLOC) {
          EXPECT_EQ(result, RC_NO_MEMORY);
          EXPECT_EQ(text, "%!PS-Adobe-3.0 EPSF-3.0\r\n");
        } else {
          EXPECT_EQ(result, RC_WRITE_ERROR);
          EXPECT_EQ(rowsAsked, rowsBefore(n));
          EXPECT_LT(file.size(), clean.size());
          if (n < totalWrites - 1) {
            ASSERT_GE(text.size(), tail.size());
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
          }
        }
      },
      {1, 1, 0, totalWrites});
}

// The DOS EPS branch of fltInfo with the real sibling: the statement buffer
// failing is RC_NO_MEMORY; anything failing inside the sibling makes it not
// describe the file (RC_NOT_MINE) or, if the sibling copes, the very same
// description.  Afterwards the hooks are back: the clean run matches.
TEST_F(Faults, InfoOnDosEps) {
  const Described clean = testhost::describeFile(dosEps);
  ASSERT_EQ(clean.result, RC_SUCCESS);
  ASSERT_EQ(clean.info.format, EPS_FORMAT_PREVIEW);
  const auto counts = countCalls([&] { testhost::describeFile(dosEps); });
  Described last;
  walkAll(
      [&] {
        last = testhost::describeFile(dosEps);
        return last.result;
      },
      [&](KrnFaultKind kind, int32_t n, int32_t result) {
        if (n == 0) {
          EXPECT_TRUE(last == clean);
        } else if (kind == KRN_FAULT_OPEN && n == 1) {
          EXPECT_EQ(result, -1000);
        } else if (kind == KRN_FAULT_ALLOC && n == 1) {
          EXPECT_EQ(result, RC_NO_MEMORY);
        } else if (kind == KRN_FAULT_READ && n == 1) {
          EXPECT_EQ(result, RC_NOT_MINE);  // the header probe
        } else {
          EXPECT_TRUE(result == RC_NOT_MINE || last == clean) << result;
          if (result == RC_NOT_MINE) {
            EXPECT_NE(last.info.format, EPS_FORMAT_PREVIEW);
          }
        }
      },
      {counts[KRN_FAULT_ALLOC], counts[KRN_FAULT_OPEN], counts[KRN_FAULT_READ], 0});
}

// fltLoad of a DOS EPS file: getFileInfo's describe (failing: RC_BAD_FORMAT),
// the delegation's own open (RC_OPEN_ERROR) and header read (RC_READ_ERROR),
// then the sibling's load under the window, whose failures are its own
// codes; a failure the sibling absorbs gives the same rows.
TEST_F(Faults, LoadDosEps) {
  const Loaded clean = testhost::loadFile(dosEps);
  ASSERT_EQ(clean.result, RC_SUCCESS);
  ASSERT_EQ(clean.rows.size(), 4u);
  const auto inDescribe = countCalls([&] { testhost::describeFile(dosEps); });
  const auto counts = countCalls([&] { testhost::loadFile(dosEps); });
  Loaded last;
  walkAll(
      [&] {
        last = testhost::loadFile(dosEps);
        return last.result;
      },
      [&](KrnFaultKind kind, int32_t n, int32_t result) {
        if (n == 0) {
          EXPECT_TRUE(last == clean);
          return;
        }
        if (n <= inDescribe[kind]) {
          EXPECT_TRUE(result == RC_BAD_FORMAT || sameRows(last, clean)) << result;
          return;
        }
        if (kind == KRN_FAULT_OPEN && n == inDescribe[kind] + 1) {
          EXPECT_EQ(result, RC_OPEN_ERROR);
        } else if (kind == KRN_FAULT_READ && n == inDescribe[kind] + 1) {
          EXPECT_EQ(result, RC_READ_ERROR);  // the 30-byte header
        } else if (!sameRows(last, clean)) {
          EXPECT_TRUE(result == RC_NO_MEMORY || result == RC_BAD_FORMAT ||
                      result == RC_READ_ERROR || result == RC_OPEN_ERROR)
              << result;
        }
      },
      {counts[KRN_FAULT_ALLOC], counts[KRN_FAULT_OPEN], counts[KRN_FAULT_READ], 0});
}

// The sibling's own entries on a plain TIFF file.
TEST_F(Faults, SiblingEntries) {
  const FltInfoFn info = testhost::siblingInfo();
  const FltLoadFn load = testhost::siblingLoad();
  ASSERT_NE(info, nullptr);
  ASSERT_NE(load, nullptr);
  const Described cleanInfo = testhost::describeFile(plainTiff, info);
  ASSERT_EQ(cleanInfo.result, RC_SUCCESS);
  const auto infoCounts = countCalls([&] { testhost::describeFile(plainTiff, info); });
  Described lastInfo;
  walkAll(
      [&] {
        lastInfo = testhost::describeFile(plainTiff, info);
        return lastInfo.result;
      },
      [&](KrnFaultKind kind, int32_t n, int32_t result) {
        if (n == 0) {
          EXPECT_TRUE(lastInfo == cleanInfo);
        } else if (kind == KRN_FAULT_OPEN) {
          EXPECT_EQ(result, -1000);
        } else {
          EXPECT_TRUE(result == RC_NOT_MINE || lastInfo == cleanInfo) << result;
        }
      },
      {infoCounts[KRN_FAULT_ALLOC], 1, infoCounts[KRN_FAULT_READ], 0});

  LoadSetup setup;
  setup.load = load;
  setup.rowBytes = 5;  // 5 grey pixels; the sibling calls no getFileInfo
  const Loaded clean = testhost::loadFile(plainTiff, setup);
  ASSERT_EQ(clean.result, RC_SUCCESS);
  ASSERT_EQ(clean.rows.size(), 4u);
  const auto counts = countCalls([&] { testhost::loadFile(plainTiff, setup); });
  Loaded last;
  walkAll(
      [&] {
        last = testhost::loadFile(plainTiff, setup);
        return last.result;
      },
      [&](KrnFaultKind kind, int32_t n, int32_t result) {
        if (n == 0) {
          EXPECT_TRUE(last == clean);
        } else if (kind == KRN_FAULT_OPEN) {
          EXPECT_EQ(result, RC_OPEN_ERROR);
        } else if (kind == KRN_FAULT_ALLOC) {
          EXPECT_TRUE(result == RC_NO_MEMORY || sameRows(last, clean)) << result;
        } else {
          EXPECT_TRUE(result == RC_BAD_FORMAT || result == RC_READ_ERROR ||
                      sameRows(last, clean))
              << result;
        }
      },
      {counts[KRN_FAULT_ALLOC], 1, counts[KRN_FAULT_READ], 0});
}

}  // namespace
