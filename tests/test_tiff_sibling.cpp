// The sibling TIFF filter: what it describes and loads from TIFF files that
// libtiff writes here, how it meets damaged files, and, through the EPS
// filter module, the DOS EPS files whose previews Debian's epstool attaches
// (rendered by Ghostscript from EPS files our writer makes).
#include <dlfcn.h>
#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/load.h"
#include "support/testhost.h"

namespace {

using testhost::Bytes;
using testhost::TempDir;

struct Module {
  void* library = nullptr;
  FltInfoFn info = nullptr;
  FltLoadFn load = nullptr;
  explicit Module(const std::string& path) {
    library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    info = reinterpret_cast<FltInfoFn>(dlsym(library, "fltInfo"));
    load = reinterpret_cast<FltLoadFn>(dlsym(library, "fltLoad"));
  }
  ~Module() {
    if (library) dlclose(library);
  }
};

const std::string SIBLING = std::string(EPS_FILTER_DIR) + "/QPTIF70N.DLL";
const std::string EPS_FILTER = std::string(EPS_FILTER_DIR) + "/epsfilter.so";

// ---- A host for the sibling's and the filter's loads ----------------------

struct Loaded {
  int32_t result = 0;
  std::vector<Bytes> rows;
  std::vector<int32_t> flags;
  std::vector<uint8_t> palette;  // entries as the Bitmap's palette holds them
  int32_t colorCount = 0;
  bool gotStorage = false;  // the load gave the Bitmap pixel storage
  Bitmap bitmap{};          // as the load left it, storage and palette freed
};

struct LoadHost {
  uint32_t rowBytes = 0;
  int32_t stopAtRow = -1;  // return stopValue on this row
  int32_t stopValue = 1;
  FltInfoFn describe = nullptr;  // getFileInfo's own fltInfo, for the filter
  Loaded* out = nullptr;
};
thread_local LoadHost* host = nullptr;

int32_t HOSTAPI collectRow(FltValue, Bitmap*, uint8_t* row, int32_t flags,
                           int32_t index, int32_t count, FltValue) {
  EXPECT_EQ(count, 1);
  EXPECT_EQ(index, static_cast<int32_t>(host->out->rows.size()));
  host->out->rows.emplace_back(row, row + host->rowBytes);
  host->out->flags.push_back(flags);
  return index == host->stopAtRow ? host->stopValue : 1;
}

int32_t HOSTAPI describeByName(const char* name, FileInfo* info) {
  const int32_t r = host::describeFile(host->describe, name, info);
  return r == RC_OPEN_ERROR ? 0 : r;
}

Loaded runLoad(FltLoadFn load, const std::string& path, LoadHost setup,
               Bitmap bitmap = Bitmap{}) {
  Loaded out;
  out.bitmap = bitmap;
  setup.out = &out;
  host = &setup;
  LoadCall call{};
  call.fileName = path.c_str();
  call.bitmap = &out.bitmap;
  call.rowCallback = collectRow;
  call.getFileInfo = describeByName;
  call.readBufferSize = 4096;
  out.result = load(&call);
  host = nullptr;
  int32_t n = 0;
  const uint8_t* entries = krnPaletteEntries(out.bitmap.palette, &n);
  out.colorCount = out.bitmap.colorCount;
  if (entries) out.palette.assign(entries, entries + 4 * n);
  krnFreePalette(out.bitmap.palette);
  out.gotStorage = out.bitmap.storage.pixels != nullptr;
  krnFreeBitmap(&out.bitmap);
  return out;
}

struct Described {
  int32_t result = 0;
  FileInfo info{};
};

Described runInfo(FltInfoFn fn, const std::string& path) {
  Described d;
  const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  EXPECT_GE(h, 0);
  InfoCall call{};
  call.fileHandle = h;
  call.info = &d.info;
  d.result = fn(&call);
  // The host's handle is neither closed nor lost.
  EXPECT_GE(krnSeek(h, 0, KRN_SEEK_SET), 0);
  EXPECT_EQ(krnClose(h), 0);
  return d;
}

int32_t expectedFlags(size_t y, size_t height) {
  return 3 | (y == 0 ? 4 : 0) | (y + 1 == height ? 8 : 0);
}

// ---- TIFF files written with libtiff --------------------------------------

struct TiffKind {
  const char* name;
  uint16_t photometric;
  uint16_t bits;
  uint16_t samples;
  uint16_t compression;
  bool tiled;
  uint32_t width, height;
};

uint32_t rowBytesOf(const TiffKind& k) {
  return (k.width * k.bits * k.samples + 7) / 8;
}

// Rows of random bytes, the padding bits of the last byte zero.
std::vector<Bytes> randomRows(const TiffKind& k, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> rows(k.height, Bytes(rowBytesOf(k)));
  const uint32_t usedBits = k.width * k.bits * k.samples % 8;
  for (auto& row : rows) {
    for (auto& b : row) b = static_cast<uint8_t>(rng());
    if (usedBits) row.back() &= static_cast<uint8_t>(0xFF << (8 - usedBits));
  }
  // Runs, so that PackBits and LZW have something to pack.
  for (size_t y = 1; y < rows.size(); y += 3) rows[y] = rows[y - 1];
  return rows;
}

std::vector<uint16_t> mapOf(int count, int channel) {
  std::vector<uint16_t> m(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    m[static_cast<size_t>(i)] = static_cast<uint16_t>(((i * 37 + channel * 91) % 256) * 257);
  return m;
}

bool writeTiff(const std::string& path, const TiffKind& k, const std::vector<Bytes>& rows) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, k.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, k.height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, k.bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, k.samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, k.photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, k.compression);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  std::vector<uint16_t> r = mapOf(1 << k.bits, 0), g = mapOf(1 << k.bits, 1),
                        b = mapOf(1 << k.bits, 2);
  if (k.photometric == PHOTOMETRIC_PALETTE)
    TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  bool ok = true;
  const uint32_t rowBytes = rowBytesOf(k);
  if (k.tiled) {
    const uint32_t tw = 16, tl = 16;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tl);
    const uint32_t tileRow = (tw * k.bits * k.samples + 7) / 8;
    Bytes tile(static_cast<size_t>(tileRow) * tl);
    for (uint32_t y = 0; y < k.height; y += tl)
      for (uint32_t x = 0; x < k.width; x += tw) {
        std::fill(tile.begin(), tile.end(), 0);
        const uint32_t from = x * k.bits * k.samples / 8;
        for (uint32_t r2 = 0; r2 < tl && y + r2 < k.height; ++r2)
          for (uint32_t i = 0; i < tileRow && from + i < rowBytes; ++i)
            tile[r2 * tileRow + i] = rows[y + r2][from + i];
        ok = ok && TIFFWriteTile(t, tile.data(), x, y, 0, 0) >= 0;
      }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 3u);
    for (uint32_t y = 0; y < k.height; ++y) {
      Bytes row = rows[y];
      ok = ok && TIFFWriteScanline(t, row.data(), y, 0) >= 0;
    }
  }
  TIFFClose(t);
  return ok;
}

// The palette the sibling should give a kind, entries blue, green, red, 0.
Bytes expectedPalette(const TiffKind& k) {
  Bytes p;
  if (k.photometric == PHOTOMETRIC_RGB) return p;
  const int count = 1 << k.bits;
  std::vector<uint16_t> r = mapOf(count, 0), g = mapOf(count, 1), b = mapOf(count, 2);
  for (int i = 0; i < count; ++i) {
    uint8_t level = static_cast<uint8_t>(i * 255 / (count - 1));
    if (k.photometric == PHOTOMETRIC_MINISWHITE) level = static_cast<uint8_t>(255 - level);
    if (k.photometric == PHOTOMETRIC_PALETTE)
      p.insert(p.end(), {static_cast<uint8_t>(b[i] >> 8), static_cast<uint8_t>(g[i] >> 8),
                         static_cast<uint8_t>(r[i] >> 8), 0});
    else
      p.insert(p.end(), {level, level, level, 0});
  }
  return p;
}

constexpr TiffKind KINDS[] = {
    {"grey1-none", PHOTOMETRIC_MINISBLACK, 1, 1, COMPRESSION_NONE, false, 37, 11},
    {"white1-packbits", PHOTOMETRIC_MINISWHITE, 1, 1, COMPRESSION_PACKBITS, false, 19, 7},
    {"grey4-lzw", PHOTOMETRIC_MINISBLACK, 4, 1, COMPRESSION_LZW, false, 21, 9},
    {"grey8-packbits-tiled", PHOTOMETRIC_MINISBLACK, 8, 1, COMPRESSION_PACKBITS, true, 37, 19},
    {"palette1-lzw-tiled", PHOTOMETRIC_PALETTE, 1, 1, COMPRESSION_LZW, true, 45, 10},
    {"palette4-none", PHOTOMETRIC_PALETTE, 4, 1, COMPRESSION_NONE, false, 13, 5},
    {"palette8-lzw-tiled", PHOTOMETRIC_PALETTE, 8, 1, COMPRESSION_LZW, true, 33, 17},
    {"rgb-none", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_NONE, false, 25, 8},
    {"rgb-packbits", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_PACKBITS, false, 30, 4},
    {"rgb-lzw-tiled", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_LZW, true, 17, 9},
    {"one-pixel", PHOTOMETRIC_MINISBLACK, 8, 1, COMPRESSION_NONE, false, 1, 1},
};

const char* compressionText(uint16_t c) {
  return c == COMPRESSION_NONE ? "None" : c == COMPRESSION_PACKBITS ? "PackBits" : "LZW";
}

class Sibling : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(sibling.info, nullptr) << SIBLING;
    ASSERT_NE(sibling.load, nullptr);
  }
  void TearDown() override {
    krnResetFaults();
    EXPECT_TRUE(testhost::kernelClean());
  }
  Module sibling{SIBLING};
  TempDir dir;
};

TEST_F(Sibling, DescribesAndLoadsEveryKindItReads) {
  for (const TiffKind& k : KINDS) {
    SCOPED_TRACE(k.name);
    const std::string path = dir.path(std::string(k.name) + ".tif");
    const auto rows = randomRows(k, 17);
    ASSERT_TRUE(writeTiff(path, k, rows));

    const Described d = runInfo(sibling.info, path);
    ASSERT_EQ(d.result, RC_SUCCESS);
    const int32_t bits = k.bits * k.samples;
    EXPECT_EQ(d.info.width, static_cast<int32_t>(k.width));
    EXPECT_EQ(d.info.height, static_cast<int32_t>(k.height));
    EXPECT_EQ(d.info.bitsPerPixel, bits);
    EXPECT_EQ(d.info.imageSize, (k.width * bits + 31) / 32 * 4 * k.height);
    EXPECT_STREQ(d.info.compression, compressionText(k.compression));

    LoadHost setup;
    setup.rowBytes = rowBytesOf(k);
    Bitmap bitmap{};
    bitmap.modeFlag = 1;
    const Loaded l = runLoad(sibling.load, path, setup, bitmap);
    ASSERT_EQ(l.result, RC_SUCCESS);
    ASSERT_EQ(l.rows.size(), rows.size());
    for (size_t y = 0; y < rows.size(); ++y) {
      EXPECT_EQ(l.rows[y], rows[y]) << "row " << y;
      EXPECT_EQ(l.flags[y], expectedFlags(y, rows.size()));
    }
    EXPECT_EQ(l.palette, expectedPalette(k));
    EXPECT_EQ(l.colorCount, k.photometric == PHOTOMETRIC_RGB ? 0 : 1 << k.bits);
    EXPECT_EQ(l.bitmap.rowOrder, 0);
    EXPECT_EQ(l.bitmap.modeFlag, 1);
    EXPECT_TRUE(testhost::kernelClean());
  }
}

TEST_F(Sibling, BitmapConventionsAndStopValues) {
  const TiffKind k = {"grey8", PHOTOMETRIC_MINISBLACK, 8, 1, COMPRESSION_LZW, false, 12, 6};
  const std::string path = dir.path("g.tif");
  ASSERT_TRUE(writeTiff(path, k, randomRows(k, 3)));
  // A callback's stop value comes back unchanged, the rows after it unread.
  for (const int32_t stop : {0, 2, -3, int32_t{RC_BAD_FORMAT}}) {
    LoadHost setup;
    setup.rowBytes = rowBytesOf(k);
    setup.stopAtRow = 2;
    setup.stopValue = stop;
    const Loaded l = runLoad(sibling.load, path, setup);
    EXPECT_EQ(l.result, stop);
    EXPECT_EQ(l.rows.size(), 3u);
  }
  // modeFlag kept when 0 or 1, else 0; a Bitmap with storage gets none
  // allocated; grey 8-bit gets the 256 grey levels.
  const struct {
    int32_t modeIn, modeOut;
    bool hasStorage;
  } cases[] = {{0, 0, false}, {1, 1, true}, {2, 0, false}, {-1, 0, true}};
  for (const auto& c : cases) {
    Bitmap bitmap{};
    bitmap.modeFlag = c.modeIn;
    bitmap.rowOrder = 2;
    bitmap.flags = c.hasStorage ? BITMAP_HAS_STORAGE : 0;
    bitmap.width = 100;  // the host's own, kept when it has storage
    LoadHost setup;
    setup.rowBytes = rowBytesOf(k);
    const Loaded l = runLoad(sibling.load, path, setup, bitmap);
    EXPECT_EQ(l.result, RC_SUCCESS);
    EXPECT_EQ(l.bitmap.modeFlag, c.modeOut);
    EXPECT_EQ(l.bitmap.rowOrder, 0);
    EXPECT_EQ(l.bitmap.width, c.hasStorage ? 100 : 12);
    EXPECT_EQ(l.gotStorage, !c.hasStorage);
    ASSERT_EQ(l.colorCount, 256);
    ASSERT_EQ(l.palette.size(), 4u * 256);
    EXPECT_EQ(l.palette[4 * 200], 200);
    EXPECT_EQ(l.palette[4 * 200 + 3], 0);
  }
}

TEST_F(Sibling, DamagedOrUnreadFilesGetCleanResultsAndNoMessages) {
  const TiffKind good = {"rgb", PHOTOMETRIC_RGB, 8, 3, COMPRESSION_LZW, false, 20, 12};
  ASSERT_TRUE(writeTiff(dir.path("good.tif"), good, randomRows(good, 5)));
  const Bytes valid = testhost::readFile(dir.path("good.tif"));
  std::vector<std::pair<std::string, Bytes>> files = {
      {"empty", {}},
      {"header only", Bytes{'I', 'I', 42, 0}},
      {"text", Bytes{'%', '!', 'P', 'S', '-', 'A', 'd', 'o', 'b', 'e'}},
      {"directory past the end", Bytes{'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0x7F}},
      {"cut in half", Bytes(valid.begin(), valid.begin() + static_cast<long>(valid.size() / 2))},
      {"cut before the last bytes", Bytes(valid.begin(), valid.end() - 40)},
  };
  // Kinds this filter does not read: 16 bits, two samples, CMYK, Deflate.
  const TiffKind unread[] = {
      {"grey16", PHOTOMETRIC_MINISBLACK, 16, 1, COMPRESSION_NONE, false, 8, 4},
      {"grey-alpha", PHOTOMETRIC_MINISBLACK, 8, 2, COMPRESSION_NONE, false, 8, 4},
      {"cmyk", PHOTOMETRIC_SEPARATED, 8, 4, COMPRESSION_NONE, false, 8, 4},
      {"deflate", PHOTOMETRIC_MINISBLACK, 8, 1, COMPRESSION_ADOBE_DEFLATE, false, 8, 4},
  };
  for (const TiffKind& k : unread) {
    ASSERT_TRUE(writeTiff(dir.path("u.tif"), k, randomRows(k, 1)));
    files.emplace_back(k.name, testhost::readFile(dir.path("u.tif")));
  }
  // Bytes flipped all over a valid file.
  std::mt19937 rng(99);
  for (int i = 0; i < 150; ++i) {
    Bytes damaged = valid;
    for (int j = 0; j < 4; ++j)
      damaged[rng() % damaged.size()] = static_cast<uint8_t>(rng());
    files.emplace_back("flipped " + std::to_string(i), damaged);
  }
  for (const auto& [name, bytes] : files) {
    const std::string path = dir.path("bad.tif");
    testhost::writeFile(path, bytes);
    testing::internal::CaptureStderr();
    const Described d = runInfo(sibling.info, path);
    LoadHost setup;
    setup.rowBytes = 1;
    const Loaded l = runLoad(sibling.load, path, setup);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "") << name;
    const bool flipped = name.rfind("flipped", 0) == 0;
    if (!flipped && name != "cut before the last bytes") {
      EXPECT_EQ(d.result, RC_NOT_MINE) << name;
    }
    if (!flipped) {
      EXPECT_LT(l.result, 0) << name;
    }
    if (d.result != RC_SUCCESS) {
      EXPECT_NE(l.result, RC_SUCCESS) << name;
    }
    EXPECT_TRUE(testhost::kernelClean()) << name;
  }
}

TEST_F(Sibling, ShortMemoryAndAMissingFile) {
  const TiffKind k = {"g", PHOTOMETRIC_MINISBLACK, 8, 1, COMPRESSION_NONE, true, 40, 20};
  const std::string path = dir.path("g.tif");
  ASSERT_TRUE(writeTiff(path, k, randomRows(k, 3)));
  LoadHost setup;
  setup.rowBytes = rowBytesOf(k);
  EXPECT_EQ(runLoad(sibling.load, dir.path("absent.tif"), setup).result, RC_OPEN_ERROR);
  // Every kernel allocation of the load in turn: the first three go to the
  // Bitmap, its palette and the band; a failure of either buffer is
  // RC_NO_MEMORY, and nothing is left either way.
  for (int n = 1;; ++n) {
    krnResetFaults();
    krnFailNth(KRN_FAULT_ALLOC, n);
    const Loaded l = runLoad(sibling.load, path, setup);
    const bool reached = krnCallCount(KRN_FAULT_ALLOC) >= n;
    krnResetFaults();
    EXPECT_TRUE(testhost::kernelClean()) << n;
    if (!reached) {
      EXPECT_EQ(l.result, RC_SUCCESS);
      break;
    }
    EXPECT_TRUE(l.result == RC_NO_MEMORY || l.result == RC_SUCCESS) << n;
    ASSERT_LT(n, 20);
  }
}

// ---- DOS EPS previews from epstool, through the EPS filter -----------------

bool haveTool(const char* name) {
  const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The TIFF section decoded by libtiff on its own, row by row.
struct Decoded {
  uint32_t width = 0, height = 0;
  uint16_t bits = 0, samples = 0;
  std::vector<Bytes> rows;
};

bool decodeAlone(const std::string& path, Decoded* d) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &d->width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &d->height);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &d->bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &d->samples);
  const auto size = static_cast<size_t>(TIFFScanlineSize(t));
  for (uint32_t y = 0; y < d->height; ++y) {
    Bytes row(size);
    if (TIFFReadScanline(t, row.data(), y, 0) < 0) {
      TIFFClose(t);
      return false;
    }
    d->rows.push_back(row);
  }
  TIFFClose(t);
  return true;
}

TEST(DosEpsPreview, EpstoolPreviewsLoadToThePixelsLibtiffDecodes) {
  if (!haveTool("epstool") || !haveTool("gs")) GTEST_SKIP() << "needs epstool and gs";
  TempDir dir;
  // An 8-bit ramp with a bright square: something for every preview to show.
  testhost::Image image = testhost::makeImage(48, 32);
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x)
      image.rows[y][x] = (x > 10 && x < 30 && y > 8 && y < 20)
                             ? 255 : static_cast<uint8_t>(x * 5);
  const std::string eps = dir.path("source.eps");
  testhost::SaveHost save(image, eps);
  ASSERT_EQ(save.save(), RC_SUCCESS);
  ASSERT_TRUE(testhost::kernelClean());

  const struct {
    const char* option;
    int32_t bits;
  } previews[] = {{"--add-tiff4-preview", 1}, {"--add-tiff6u-preview", 24},
                  {"--add-tiff6p-preview", 24}};
  for (const auto& p : previews) {
    SCOPED_TRACE(p.option);
    const std::string dos = dir.path(std::string(p.option + 6) + ".eps");
    const std::string command = std::string("epstool ") + p.option + " '" + eps +
                                "' '" + dos + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Bytes file = testhost::readFile(dos);
    ASSERT_GE(file.size(), 30u);
    ASSERT_EQ(le32(file, 0), 0xC6D3D0C5u);
    const uint32_t offset = le32(file, 20), length = le32(file, 24);
    ASSERT_LE(uint64_t{offset} + length, file.size());
    const std::string section = dir.path("section.tif");
    testhost::writeFile(section, Bytes(file.begin() + offset, file.begin() + offset + length));
    Decoded expected;
    ASSERT_TRUE(decodeAlone(section, &expected));
    ASSERT_GT(expected.height, 1u);
    // The preview shows the picture, not a blank page.
    bool varied = false;
    for (const Bytes& row : expected.rows) varied = varied || row != expected.rows[0];
    EXPECT_TRUE(varied);

    {
      Module filter(EPS_FILTER);
      ASSERT_NE(filter.info, nullptr) << dlerror();
      ASSERT_NE(filter.load, nullptr);
      const Described d = runInfo(filter.info, dos);
      ASSERT_EQ(d.result, RC_SUCCESS);
      EXPECT_EQ(d.info.format, EPS_FORMAT_PREVIEW);
      EXPECT_EQ(d.info.width, static_cast<int32_t>(expected.width));
      EXPECT_EQ(d.info.height, static_cast<int32_t>(expected.height));
      EXPECT_EQ(d.info.bitsPerPixel, expected.bits * expected.samples);
      EXPECT_EQ(d.info.bitsPerPixel, p.bits);

      LoadHost setup;
      setup.rowBytes = static_cast<uint32_t>(expected.rows[0].size());
      setup.describe = filter.info;
      const Loaded l = runLoad(filter.load, dos, setup);
      ASSERT_EQ(l.result, RC_SUCCESS);
      ASSERT_EQ(l.rows.size(), expected.rows.size());
      for (size_t y = 0; y < l.rows.size(); ++y) {
        EXPECT_EQ(l.rows[y], expected.rows[y]) << "row " << y;
        EXPECT_EQ(l.flags[y], expectedFlags(y, l.rows.size()));
      }
      EXPECT_EQ(l.colorCount, p.bits == 1 ? 2 : 0);
    }
    // Unloading the filter released its window and the sibling.
    EXPECT_TRUE(testhost::kernelClean());
  }
}

}  // namespace
