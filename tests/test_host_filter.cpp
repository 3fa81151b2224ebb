// The host library driving the real filter module, loaded with dlopen:
// saves through beginConvert/getRow/endConvert, streamed loads through
// getFileInfo and the row callback, and every failure path of the host's
// own functions.
#include <gtest/gtest.h>

#include <vector>

#include "frame/kernel.h"
#include "host/load.h"
#include "host/messages.h"
#include "host/module.h"
#include "host/save.h"
#include "kernel/bitmapview.h"
#include "support/testhost.h"

using host::ColorModel;
using host::PixelFormat;
using testhost::Bytes;

namespace {

class HostFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(host::openFilterModule(std::string(EPS_FILTER_DIR) + "/epsfilter.so",
                                       &module_, &error))
        << error;
    krnResetFaults();
    // The module keeps a block of its own while loaded (the loading
    // thread's preview window); everything else must be released.
    baseBlocks_ = krnLiveBlocks();
  }
  bool kernelClean() const {
    return krnLiveBlocks() == baseBlocks_ && krnOpenHandles() == 0;
  }
  int32_t baseBlocks_ = 0;
  void TearDown() override { host::closeFilterModule(&module_); }
  host::FilterModule module_;
  testhost::TempDir dir_;
};

// A source of rows held in memory; fails at row `failAt` if set.
struct MemorySource {
  PixelFormat format;
  int32_t width = 0;
  std::vector<Bytes> rows;
  int32_t failAt = -1;
};

bool memoryRow(host::RowSource* s, int32_t index, uint8_t* row, std::string* error) {
  auto* m = static_cast<MemorySource*>(s->state);
  if (index == m->failAt) {
    *error = "source broke at row " + std::to_string(index);
    return false;
  }
  std::copy(m->rows[static_cast<size_t>(index)].begin(),
            m->rows[static_cast<size_t>(index)].end(), row);
  return true;
}

host::RowSource sourceOf(MemorySource* m) {
  host::RowSource s;
  s.width = m->width;
  s.height = static_cast<int32_t>(m->rows.size());
  s.format = m->format;
  s.readRow = memoryRow;
  s.state = m;
  return s;
}

// Collects the rows of a load; stops at row `stopAt` if set.
struct Collector {
  PixelFormat format;
  FileInfo info{};
  std::vector<Bytes> rows;
  int32_t begins = 0;
  int32_t stopAt = -1;
  int32_t liveBlocksDuringRows = 0;
};

bool collectBegin(host::RowSink* s, const FileInfo& info, const PixelFormat& f, std::string*) {
  auto* c = static_cast<Collector*>(s->state);
  c->format = f;
  c->info = info;
  ++c->begins;
  return true;
}

bool collectRow(host::RowSink* s, const uint8_t* row, int32_t index, std::string* error) {
  auto* c = static_cast<Collector*>(s->state);
  if (index == c->stopAt) {
    *error = "sink full";
    return false;
  }
  c->liveBlocksDuringRows = krnLiveBlocks();
  c->rows.emplace_back(row, row + host::rowBytes(c->format, c->info.width));
  return true;
}

bool load(const host::FilterModule& m, const std::string& path, Collector* c,
          host::LoadOutcome* outcome, uint64_t maxPixels = 1u << 30) {
  host::RowSink sink;
  sink.begin = collectBegin;
  sink.row = collectRow;
  sink.state = c;
  host::LoadOptions options;
  options.maxPixels = maxPixels;
  options.readBufferSize = 4096;
  return host::loadThroughFilter(m, path, options, &sink, outcome);
}

}  // namespace

// RGB rows are saved as their grey and load back as 8-bit grey rows.
TEST_F(HostFilter, SavedColourLoadsBackAsItsGrey) {
  MemorySource src{{ColorModel::Rgb, 8, {}}, 70, {}, -1};
  for (int y = 0; y < 5; ++y) {
    Bytes row;
    for (int x = 0; x < 70; ++x)
      for (int c = 0; c < 3; ++c) row.push_back(static_cast<uint8_t>(x * 3 + y * 40 + c * 70));
    src.rows.push_back(row);
  }
  host::RowSource source = sourceOf(&src);
  host::SaveOutcome saved;
  const std::string eps = dir_.path("rgb.eps");
  ASSERT_TRUE(host::saveThroughFilter(module_, eps, &source, &saved)) << saved.error;
  EXPECT_EQ(saved.result, RC_SUCCESS);
  EXPECT_EQ(saved.rowsGiven, 5);
  EXPECT_EQ(saved.endConvertCalls, 1);

  Collector got;
  host::LoadOutcome loaded;
  ASSERT_TRUE(load(module_, eps, &got, &loaded)) << loaded.error;
  EXPECT_EQ(got.begins, 1);
  EXPECT_EQ(got.format.model, ColorModel::Grey);
  EXPECT_EQ(got.format.bitsPerSample, 8);
  EXPECT_EQ(loaded.info.format, EPS_FORMAT_RASTER);
  ASSERT_EQ(got.rows.size(), 5u);
  for (size_t y = 0; y < 5; ++y)
    for (size_t x = 0; x < 70; ++x) {
      const uint8_t* p = src.rows[y].data() + 3 * x;
      ASSERT_EQ(got.rows[y][x], host::lumaOf(p[0], p[1], p[2])) << x << "," << y;
    }
  // Streaming: while rows arrive the filter holds its two buffers and the
  // grey palette, and no pixel storage.
  EXPECT_LE(got.liveBlocksDuringRows - baseBlocks_, 3);
  EXPECT_TRUE(kernelClean());
}

// A Bitmap in kernel storage, 4-bit with a palette, as another host holds
// its images: saved through the palette's grey.
TEST_F(HostFilter, SavesABitmapThroughItsPalette) {
  Bitmap bitmap{};
  ASSERT_EQ(krnAllocBitmap(&bitmap, 3, 2, 4), 1);
  krnBitmapRow(&bitmap, 0)[0] = 0x01;  // indices 0, 1, 2 / 2, 1, 0
  krnBitmapRow(&bitmap, 0)[1] = 0x20;
  krnBitmapRow(&bitmap, 1)[0] = 0x21;
  krnBitmapRow(&bitmap, 1)[1] = 0x00;
  const uint8_t entries[] = {0, 0, 255, 0, /* red */ 255, 255, 255, 0, /* white */
                             10, 10, 10, 0};
  bitmap.palette = krnCreatePalette(entries, 3);
  bitmap.colorCount = 3;
  host::RowSource source;
  std::string error;
  ASSERT_TRUE(host::rowSourceFromBitmap(&bitmap, &source, &error)) << error;
  EXPECT_EQ(source.format.model, ColorModel::Indexed);
  host::SaveOutcome saved;
  const std::string eps = dir_.path("pal.eps");
  ASSERT_TRUE(host::saveThroughFilter(module_, eps, &source, &saved, &bitmap)) << saved.error;
  Collector got;
  host::LoadOutcome loaded;
  ASSERT_TRUE(load(module_, eps, &got, &loaded)) << loaded.error;
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0], (Bytes{76, 255, 10}));
  EXPECT_EQ(got.rows[1], (Bytes{10, 255, 76}));
  krnFreePalette(bitmap.palette);
  krnFreeBitmap(&bitmap);
  EXPECT_TRUE(kernelClean());
}

// A Bitmap whose width or depth was changed after its storage was given
// describes rows longer than the storage's: it is refused as a source, not
// read past its rows.
TEST_F(HostFilter, RefusesABitmapWhoseRowsOutgrowItsStorage) {
  struct Case {
    const char* name;
    int32_t width;
    int32_t storedBits;
  };
  const Case cases[] = {
      {"widened", 4000, 8},
      {"deepened", 3, 32},
      {"negative width", -3, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap bitmap{};
    ASSERT_EQ(krnAllocBitmap(&bitmap, 3, 2, 8), 1);  // rows of 4 bytes
    bitmap.width = c.width;
    BitmapStorage storage = bitmapStorage(&bitmap);
    storage.storedBits = c.storedBits;
    setBitmapStorage(&bitmap, storage);
    host::RowSource source;
    std::string error;
    EXPECT_FALSE(host::rowSourceFromBitmap(&bitmap, &source, &error));
    EXPECT_NE(error.find("storage"), std::string::npos) << error;
    krnFreeBitmap(&bitmap);
    EXPECT_TRUE(kernelClean());
  }
}

// Every failure of a save: the words say what, endConvert runs once, and
// the kernel is left clean.
TEST_F(HostFilter, SaveFailuresAreReportedInWords) {
  MemorySource src{{ColorModel::Grey, 8, {}}, 4, {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 9, 9, 9}}, -1};
  struct Case {
    const char* name;
    std::string path;
    int32_t failAt;
    int32_t result;
    const char* words;
  };
  const Case cases[] = {
      {"source breaks", dir_.path("a.eps"), 1, host::HOST_STOPPED, "source broke at row 1"},
      {"cannot create", dir_.path("missing/a.eps"), -1, RC_CREATE_ERROR, "cannot create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    src.failAt = c.failAt;
    host::RowSource source = sourceOf(&src);
    host::SaveOutcome saved;
    EXPECT_FALSE(host::saveThroughFilter(module_, c.path, &source, &saved));
    EXPECT_EQ(saved.result, c.result);
    EXPECT_NE(saved.error.find(c.words), std::string::npos) << saved.error;
    EXPECT_EQ(saved.endConvertCalls, 1);
    EXPECT_TRUE(kernelClean());
  }
  // A source that can only go forward refuses a row asked out of order.
  host::ImageReader reader;
  reader.width = 4;
  reader.height = 3;
  host::RowSource forward = host::rowSourceFromReader(&reader);
  forward.nextRow = 1;
  Bytes row(4);
  std::string error;
  EXPECT_FALSE(forward.readRow(&forward, 0, row.data(), &error));
  EXPECT_NE(error.find("top to bottom"), std::string::npos);
}

TEST_F(HostFilter, LoadRefusesPastThePixelLimitBeforeDecoding) {
  MemorySource src{{ColorModel::Grey, 8, {}}, 10, std::vector<Bytes>(10, Bytes(10, 7)), -1};
  host::RowSource source = sourceOf(&src);
  host::SaveOutcome saved;
  const std::string eps = dir_.path("ten.eps");
  ASSERT_TRUE(host::saveThroughFilter(module_, eps, &source, &saved)) << saved.error;

  for (const uint64_t limit : {uint64_t{99}, uint64_t{100}}) {
    Collector got;
    host::LoadOutcome loaded;
    const bool ok = load(module_, eps, &got, &loaded, limit);
    EXPECT_EQ(ok, limit == 100) << loaded.error;
    if (limit == 99) {
      EXPECT_EQ(got.begins, 0);
      EXPECT_NE(loaded.error.find("more than the limit of 99"), std::string::npos)
          << loaded.error;
    } else {
      EXPECT_EQ(got.rows.size(), 10u);
    }
    EXPECT_TRUE(kernelClean());
  }
}

TEST_F(HostFilter, LoadFailuresAreReportedInWords) {
  MemorySource src{{ColorModel::Grey, 8, {}}, 3, std::vector<Bytes>(5, Bytes{1, 2, 3}), -1};
  host::RowSource source = sourceOf(&src);
  host::SaveOutcome saved;
  const std::string eps = dir_.path("five.eps");
  ASSERT_TRUE(host::saveThroughFilter(module_, eps, &source, &saved)) << saved.error;
  testhost::writeFile(dir_.path("text.eps"), std::string("%!PS-Adobe-3.0\nno image here\n"));

  // The sink stops at row 2: rows 0 and 1 arrived, its words come back.
  Collector stopped;
  stopped.stopAt = 2;
  host::LoadOutcome loaded;
  EXPECT_FALSE(load(module_, eps, &stopped, &loaded));
  EXPECT_EQ(loaded.result, host::HOST_STOPPED);
  EXPECT_EQ(loaded.rowsDelivered, 2);
  EXPECT_EQ(loaded.error, "sink full");
  EXPECT_TRUE(kernelClean());

  for (const char* name : {"text.eps", "missing.eps"}) {
    Collector got;
    EXPECT_FALSE(load(module_, dir_.path(name), &got, &loaded));
    EXPECT_EQ(got.begins, 0);
    EXPECT_FALSE(loaded.error.empty());
    EXPECT_TRUE(kernelClean());
  }
  FileInfo info{};
  EXPECT_EQ(host::describeFile(module_, dir_.path("missing.eps").c_str(), &info),
            RC_OPEN_ERROR);
  EXPECT_EQ(host::describeFile(module_, dir_.path("text.eps").c_str(), &info), RC_NOT_MINE);
  EXPECT_EQ(host::describeFile(module_, eps.c_str(), &info), RC_SUCCESS);
  EXPECT_EQ(info.width, 3);
  EXPECT_EQ(info.height, 5);
  EXPECT_TRUE(kernelClean());
}

TEST(HostModule, ReportsModulesThatCannotServe) {
  host::FilterModule m;
  std::string error;
  EXPECT_FALSE(host::openFilterModule("/nonexistent/epsfilter.so", &m, &error));
  EXPECT_NE(error.find("cannot load the filter module"), std::string::npos);
  // The kernel is a shared object but no filter.
  EXPECT_FALSE(host::openFilterModule(std::string(EPS_BINARY_DIR) + "/lib/libZEVIR70A.so",
                                      &m, &error));
  EXPECT_NE(error.find("not a filter module"), std::string::npos) << error;
  EXPECT_EQ(m.handle, nullptr);
}

// The classic load into kernel storage, and one whose storage the kernel
// cannot give: the rows still arrive, and the host stops with words.
TEST_F(HostFilter, LoadsIntoKernelStorageAndCopesWithoutIt) {
  MemorySource src{{ColorModel::Grey, 8, {}}, 5, {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}, -1};
  host::RowSource source = sourceOf(&src);
  host::SaveOutcome saved;
  const std::string eps = dir_.path("small.eps");
  ASSERT_TRUE(host::saveThroughFilter(module_, eps, &source, &saved)) << saved.error;

  Bitmap bitmap{};
  host::LoadOptions options;
  host::LoadOutcome loaded;
  ASSERT_TRUE(host::loadIntoBitmap(module_, eps, options, &bitmap, &loaded)) << loaded.error;
  ASSERT_NE(krnBitmapRow(&bitmap, 1), nullptr);
  EXPECT_EQ(Bytes(krnBitmapRow(&bitmap, 1), krnBitmapRow(&bitmap, 1) + 5), src.rows[1]);
  EXPECT_EQ(bitmap.colorCount, 256);
  // The Bitmap, loaded, is a source for a save again.
  host::RowSource again;
  std::string error;
  ASSERT_TRUE(host::rowSourceFromBitmap(&bitmap, &again, &error)) << error;
  ASSERT_TRUE(host::saveThroughFilter(module_, dir_.path("again.eps"), &again, &saved, &bitmap))
      << saved.error;
  EXPECT_EQ(testhost::readFile(dir_.path("again.eps")), testhost::readFile(eps));
  krnFreePalette(bitmap.palette);
  krnFreeBitmap(&bitmap);
  EXPECT_TRUE(kernelClean());

  // 50000 x 50000 bytes is past the kernel's 2 GiB: no storage.  The hex
  // data end at once, so the host would refuse the file before any row;
  // kept, the loader still delivers rows, and the first stops it.
  testhost::writeFile(dir_.path("vast.eps"),
                      std::string("%!PS-Adobe-3.0 EPSF-3.0\n/picstr 1 string def\n"
                                  "50000 50000 8 [1 0 0 1 0 0] "
                                  "{currentfile picstr readhexstring pop} image\n00\n"));
  Bitmap vast{};
  options.maxPixels = uint64_t{3} << 30;
  options.keepTruncated = true;
  EXPECT_FALSE(host::loadIntoBitmap(module_, dir_.path("vast.eps"), options, &vast, &loaded));
  EXPECT_EQ(loaded.result, host::HOST_STOPPED);
  EXPECT_EQ(loaded.rowsDelivered, 0);
  EXPECT_NE(loaded.error.find("could not give storage for the 50000 x 50000 image"),
            std::string::npos)
      << loaded.error;
  krnFreePalette(vast.palette);
  krnFreeBitmap(&vast);
  EXPECT_TRUE(kernelClean());
}

// A Bitmap loaded into again: the storage and palette of the first load are
// replaced, not lost, so one krnFreeBitmap and krnFreePalette release all.
TEST_F(HostFilter, LoadingIntoALoadedBitmapReleasesWhatItHeld) {
  MemorySource src{{ColorModel::Grey, 8, {}}, 5, {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}, -1};
  host::RowSource source = sourceOf(&src);
  host::SaveOutcome saved;
  const std::string eps = dir_.path("twice.eps");
  ASSERT_TRUE(host::saveThroughFilter(module_, eps, &source, &saved)) << saved.error;

  Bitmap bitmap{};
  host::LoadOptions options;
  host::LoadOutcome loaded;
  for (int pass = 0; pass < 2; ++pass)
    ASSERT_TRUE(host::loadIntoBitmap(module_, eps, options, &bitmap, &loaded)) << loaded.error;
  ASSERT_NE(krnBitmapRow(&bitmap, 1), nullptr);
  EXPECT_EQ(Bytes(krnBitmapRow(&bitmap, 1), krnBitmapRow(&bitmap, 1) + 5), src.rows[1]);
  krnFreePalette(bitmap.palette);
  krnFreeBitmap(&bitmap);
  EXPECT_TRUE(kernelClean());
}
