// The sibling TIFF filter: what it describes and loads from TIFF files that
// libtiff writes here, how it meets damaged files, and, through the EPS
// filter module, the DOS EPS files whose previews Debian's epstool attaches
// (rendered by Ghostscript from EPS files our writer makes).
#include <dlfcn.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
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

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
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

// A TIFF opened for writing (mode "w", or "wb"/"wl" for a byte order) with
// the fields every kind sets.
TIFF* createTiff(const std::string& path, const char* mode, uint32_t width, uint32_t height,
                 uint16_t bits, uint16_t samples, uint16_t photometric, uint16_t compression,
                 uint16_t planar) {
  TIFF* t = TIFFOpen(path.c_str(), mode);
  if (!t) return nullptr;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar);
  return t;
}

bool writeTiff(const std::string& path, const TiffKind& k, const std::vector<Bytes>& rows,
               uint16_t orientation = ORIENTATION_TOPLEFT) {
  TIFF* t = createTiff(path, "w", k.width, k.height, k.bits, k.samples, k.photometric,
                       k.compression, PLANARCONFIG_CONTIG);
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
  // Maps for palettes only: a 32-bit grey kind has no 1 << 32 entries.
  const int entries = k.photometric == PHOTOMETRIC_PALETTE ? 1 << k.bits : 0;
  std::vector<uint16_t> r = mapOf(entries, 0), g = mapOf(entries, 1), b = mapOf(entries, 2);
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
  // Kinds neither the sibling nor libtiff's RGBA reader takes: 12 and 32
  // bits, 4-bit RGB, 2-bit grey with alpha, 16-bit palette indices.
  const TiffKind unread[] = {
      {"grey12", PHOTOMETRIC_MINISBLACK, 12, 1, COMPRESSION_NONE, false, 8, 4},
      {"grey32", PHOTOMETRIC_MINISBLACK, 32, 1, COMPRESSION_LZW, false, 8, 4},
      {"rgb4", PHOTOMETRIC_RGB, 4, 3, COMPRESSION_NONE, false, 8, 4},
      {"grey2-alpha", PHOTOMETRIC_MINISBLACK, 2, 2, COMPRESSION_NONE, false, 8, 4},
      {"palette16", PHOTOMETRIC_PALETTE, 16, 1, COMPRESSION_NONE, false, 8, 4},
  };
  for (const TiffKind& k : unread) {
    ASSERT_TRUE(writeTiff(dir.path("u.tif"), k, randomRows(k, 1)));
    files.emplace_back(k.name, testhost::readFile(dir.path("u.tif")));
  }
  // A compression libtiff has no codec for (JPEG 2000's number), written
  // into the directory of a valid file.
  {
    Bytes other = valid;
    const uint32_t ifd = le32(other, 4);
    const uint32_t entries = other[ifd] | other[ifd + 1] << 8;
    for (uint32_t e = 0; e < entries; ++e) {
      const size_t at = ifd + 2 + 12 * e;
      if ((other[at] | other[at + 1] << 8) == TIFFTAG_COMPRESSION) {
        other[at + 8] = 34712 & 0xFF;
        other[at + 9] = 34712 >> 8;
      }
    }
    files.emplace_back("no codec", other);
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
  LoadHost setup;
  setup.rowBytes = rowBytesOf(k);
  EXPECT_EQ(runLoad(sibling.load, dir.path("absent.tif"), setup).result, RC_OPEN_ERROR);
  // Every kernel allocation of the load in turn: the first three go to the
  // Bitmap, its palette and the band, then a mirror's row or a transposed
  // picture's image; a failure of any buffer is RC_NO_MEMORY, and nothing
  // is left either way.
  for (const int orientation : {ORIENTATION_TOPLEFT, ORIENTATION_BOTRIGHT, ORIENTATION_RIGHTTOP}) {
    SCOPED_TRACE(orientation);
    ASSERT_TRUE(writeTiff(path, k, randomRows(k, 3), static_cast<uint16_t>(orientation)));
    for (int n = 1;; ++n) {
      krnResetFaults();
      krnFailNth(KRN_FAULT_ALLOC, n);
      const Loaded l = runLoad(sibling.load, path, setup);
      const bool reached = krnCallCount(KRN_FAULT_ALLOC) >= n;
      krnResetFaults();
      EXPECT_TRUE(testhost::kernelClean()) << n;
      if (!reached) {
        EXPECT_EQ(l.result, RC_SUCCESS);
        EXPECT_EQ(l.rows.size(), orientation == ORIENTATION_RIGHTTOP ? k.width : k.height);
        break;
      }
      EXPECT_TRUE(l.result == RC_NO_MEMORY || l.result == RC_SUCCESS) << n;
      ASSERT_LT(n, 20);
    }
  }
}

// ---- Samples the sibling converts ------------------------------------------

// An image described by its samples, each below 1 << bits, written by
// libtiff in any arrangement: contiguous or one plane per sample, strips or
// tiles, either byte order.
struct SampleKind {
  const char* name;
  uint16_t photometric;
  uint16_t bits;
  uint16_t samples;
  uint16_t extra;  // type of the first extra sample; 0xFFFF: none
  uint16_t planar;
  uint16_t compression;
  bool tiled;
  bool bigEndian;
  int32_t delivered;  // bits per pixel the sibling delivers
};

constexpr uint16_t NO_EXTRA = 0xFFFF;
constexpr uint16_t SEP = PLANARCONFIG_SEPARATE;
constexpr uint16_t CON = PLANARCONFIG_CONTIG;

using Samples = std::vector<std::vector<uint32_t>>;  // [row][x * samples + s]

uint32_t colourChannels(uint16_t photometric) {
  return photometric == PHOTOMETRIC_RGB ? 3 : photometric == PHOTOMETRIC_SEPARATED ? 4 : 1;
}

Samples sampleValues(const SampleKind& k, uint32_t width, uint32_t height, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint32_t max = (1u << k.bits) - 1;
  Samples v(height, std::vector<uint32_t>(size_t{width} * k.samples));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t i = 0; i < v[y].size(); ++i) {
      // Every fourth row repeats, so that the coders have runs; alpha and
      // the other samples visit both ends of their range.
      const auto r = static_cast<uint32_t>(rng());
      v[y][i] = y % 4 == 3 ? v[y - 1][i] : (r % 5 == 0 ? max : r % 5 == 1 ? 0 : r & max);
    }
  return v;
}

// Packs samples of `bits` each, most significant bit first; 16-bit samples
// in the machine's order, as libtiff takes them.
Bytes packSamples(const std::vector<uint32_t>& values, uint16_t bits) {
  Bytes out(bits == 16 ? values.size() * 2 : (values.size() * bits + 7) / 8, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (bits == 16) {
      const auto v = static_cast<uint16_t>(values[i]);
      std::memcpy(&out[2 * i], &v, 2);
    } else {
      for (uint16_t b = 0; b < bits; ++b)
        if (values[i] >> (bits - 1 - b) & 1) {
          const size_t bit = i * bits + b;
          out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        }
    }
  }
  return out;
}

bool writeSamples(const std::string& path, const SampleKind& k, uint32_t width,
                  uint32_t height, const Samples& values) {
  TIFF* t = createTiff(path, k.bigEndian ? "wb" : "wl", width, height, k.bits, k.samples,
                       k.photometric, k.compression, k.planar);
  if (!t) return false;
  if (k.compression == COMPRESSION_CCITTFAX3)
    TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS);
  if (k.extra != NO_EXTRA) {
    std::vector<uint16_t> types(k.samples - colourChannels(k.photometric), EXTRASAMPLE_UNSPECIFIED);
    types[0] = k.extra;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(types.size()), types.data());
  }
  std::vector<uint16_t> r = mapOf(1 << k.bits, 0), g = mapOf(1 << k.bits, 1),
                        b = mapOf(1 << k.bits, 2);
  if (k.photometric == PHOTOMETRIC_PALETTE)
    TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  // The stored rows of each plane.
  const uint32_t planes = k.planar == SEP ? k.samples : 1;
  auto planeRow = [&](uint32_t y, uint32_t p) {
    if (planes == 1) return packSamples(values[y], k.bits);
    std::vector<uint32_t> one(width);
    for (uint32_t x = 0; x < width; ++x) one[x] = values[y][size_t{x} * k.samples + p];
    return packSamples(one, k.bits);
  };
  bool ok = true;
  if (k.tiled) {
    const uint32_t tw = 16, tl = 16;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(t, TIFFTAG_TILELENGTH, tl);
    const uint32_t pixelBits = k.bits * (planes == 1 ? k.samples : 1u);
    const uint32_t tileRow = tw * pixelBits / 8;
    for (uint32_t p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < height; y += tl)
        for (uint32_t x = 0; x < width; x += tw) {
          Bytes tile(size_t{tileRow} * tl, 0);
          for (uint32_t ty = 0; ty < tl && y + ty < height; ++ty) {
            const Bytes row = planeRow(y + ty, p);
            const size_t from = size_t{x} * pixelBits / 8;
            for (uint32_t i = 0; i < tileRow && from + i < row.size(); ++i)
              tile[size_t{ty} * tileRow + i] = row[from + i];
          }
          ok = ok && TIFFWriteTile(t, tile.data(), x, y, 0, static_cast<uint16_t>(p)) >= 0;
        }
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5u);
    for (uint32_t p = 0; p < planes; ++p)
      for (uint32_t y = 0; y < height; ++y) {
        Bytes row = planeRow(y, p);
        ok = ok && TIFFWriteScanline(t, row.data(), y, static_cast<uint16_t>(p)) >= 0;
      }
  }
  TIFFClose(t);
  return ok;
}

// What the sibling should deliver, computed in floating point: samples
// scaled to 8 bits and rounded, alpha composited over white paper (ink
// thinned for min-is-white grey and CMYK, colour lifted towards white for
// the others), 2-bit grey levels spread to 0 .. 255, palette indices kept.
Bytes expectedRow(const SampleKind& k, const std::vector<uint32_t>& v, uint32_t width) {
  const uint32_t channels = colourChannels(k.photometric);
  if (k.delivered < 8 || (k.delivered == 8 && k.bits == 8 && k.samples == 1))
    return packSamples(v, k.bits);
  const double max = (1u << k.bits) - 1;
  const bool ink = k.photometric == PHOTOMETRIC_MINISWHITE || k.photometric == PHOTOMETRIC_SEPARATED;
  const bool index = k.photometric == PHOTOMETRIC_PALETTE;
  Bytes out;
  for (uint32_t x = 0; x < width; ++x) {
    const uint32_t* px = &v[size_t{x} * k.samples];
    const double a =
        k.samples > channels ? static_cast<double>(std::lround(px[channels] / max * 255)) : 255;
    const bool alpha = k.extra == EXTRASAMPLE_ASSOCALPHA || k.extra == EXTRASAMPLE_UNASSALPHA;
    for (uint32_t c = 0; c < channels; ++c) {
      double s = index ? px[c] : static_cast<double>(std::lround(px[c] / max * 255));
      if (alpha && k.extra == EXTRASAMPLE_UNASSALPHA)
        s = ink ? s * a / 255 : (s * a + 255 * (255 - a)) / 255;
      if (alpha && k.extra == EXTRASAMPLE_ASSOCALPHA && !ink) s = std::min(255.0, s + 255 - a);
      out.push_back(static_cast<uint8_t>(std::lround(s)));
    }
  }
  return out;
}

constexpr SampleKind SAMPLE_KINDS[] = {
    // 2 bits become 8; 16 bits become 8, either byte order.
    {"grey2-none", PHOTOMETRIC_MINISBLACK, 2, 1, NO_EXTRA, CON, COMPRESSION_NONE, false, false, 8},
    {"white2-lzw-tiled", PHOTOMETRIC_MINISWHITE, 2, 1, NO_EXTRA, CON, COMPRESSION_LZW, true, false, 8},
    {"palette2-packbits", PHOTOMETRIC_PALETTE, 2, 1, NO_EXTRA, CON, COMPRESSION_PACKBITS, false, true, 8},
    {"grey16-none", PHOTOMETRIC_MINISBLACK, 16, 1, NO_EXTRA, CON, COMPRESSION_NONE, false, false, 8},
    {"grey16-deflate-big-endian", PHOTOMETRIC_MINISBLACK, 16, 1, NO_EXTRA, CON, COMPRESSION_ADOBE_DEFLATE, false, true, 8},
    {"white16-lzw-tiled-big-endian", PHOTOMETRIC_MINISWHITE, 16, 1, NO_EXTRA, CON, COMPRESSION_LZW, true, true, 8},
    {"white8-deflate", PHOTOMETRIC_MINISWHITE, 8, 1, NO_EXTRA, CON, COMPRESSION_DEFLATE, false, false, 8},
    // Fax coders on 1-bit images.
    {"white1-g3-2d", PHOTOMETRIC_MINISWHITE, 1, 1, NO_EXTRA, CON, COMPRESSION_CCITTFAX3, false, false, 1},
    {"white1-g4-tiled", PHOTOMETRIC_MINISWHITE, 1, 1, NO_EXTRA, CON, COMPRESSION_CCITTFAX4, true, false, 1},
    {"black1-g4", PHOTOMETRIC_MINISBLACK, 1, 1, NO_EXTRA, CON, COMPRESSION_CCITTFAX4, false, true, 1},
    // Extra samples: alpha composited, others dropped.
    {"grey8-unassoc-alpha", PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_UNASSALPHA, CON, COMPRESSION_LZW, false, false, 8},
    {"grey8-assoc-alpha-separate", PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_ASSOCALPHA, SEP, COMPRESSION_NONE, false, false, 8},
    {"white16-unassoc-alpha-tiled", PHOTOMETRIC_MINISWHITE, 16, 2, EXTRASAMPLE_UNASSALPHA, CON, COMPRESSION_NONE, true, true, 8},
    {"grey8-two-unspecified", PHOTOMETRIC_MINISBLACK, 8, 3, EXTRASAMPLE_UNSPECIFIED, CON, COMPRESSION_NONE, false, false, 8},
    // RGB.
    {"rgb16-none", PHOTOMETRIC_RGB, 16, 3, NO_EXTRA, CON, COMPRESSION_NONE, false, false, 24},
    {"rgb16-lzw-tiled-big-endian", PHOTOMETRIC_RGB, 16, 3, NO_EXTRA, CON, COMPRESSION_LZW, true, true, 24},
    {"rgb8-separate-deflate", PHOTOMETRIC_RGB, 8, 3, NO_EXTRA, SEP, COMPRESSION_ADOBE_DEFLATE, false, false, 24},
    {"rgb8-separate-packbits-tiled", PHOTOMETRIC_RGB, 8, 3, NO_EXTRA, SEP, COMPRESSION_PACKBITS, true, false, 24},
    {"rgba8-unassoc", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA, CON, COMPRESSION_LZW, false, false, 24},
    {"rgba8-assoc-separate-tiled", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_ASSOCALPHA, SEP, COMPRESSION_NONE, true, false, 24},
    {"rgba16-unassoc-separate", PHOTOMETRIC_RGB, 16, 4, EXTRASAMPLE_UNASSALPHA, SEP, COMPRESSION_ADOBE_DEFLATE, false, true, 24},
    {"rgbx8-unspecified", PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNSPECIFIED, CON, COMPRESSION_NONE, false, false, 24},
    // CMYK, as 32 bits of ink.
    {"cmyk8-none", PHOTOMETRIC_SEPARATED, 8, 4, NO_EXTRA, CON, COMPRESSION_NONE, false, false, 32},
    {"cmyk8-lzw-tiled", PHOTOMETRIC_SEPARATED, 8, 4, NO_EXTRA, CON, COMPRESSION_LZW, true, false, 32},
    {"cmyk16-packbits-big-endian", PHOTOMETRIC_SEPARATED, 16, 4, NO_EXTRA, CON, COMPRESSION_PACKBITS, false, true, 32},
    {"cmyk8-separate-deflate", PHOTOMETRIC_SEPARATED, 8, 4, NO_EXTRA, SEP, COMPRESSION_ADOBE_DEFLATE, false, false, 32},
    {"cmyk8-unassoc-alpha-separate-tiled", PHOTOMETRIC_SEPARATED, 8, 5, EXTRASAMPLE_UNASSALPHA, SEP, COMPRESSION_NONE, true, false, 32},
    {"cmyk8-assoc-alpha", PHOTOMETRIC_SEPARATED, 8, 5, EXTRASAMPLE_ASSOCALPHA, CON, COMPRESSION_LZW, false, false, 32},
};

TEST_F(Sibling, ConvertsDepthsPlanesExtraSamplesAndCmyk) {
  const uint32_t width = 37, height = 21;
  for (const SampleKind& k : SAMPLE_KINDS) {
    SCOPED_TRACE(k.name);
    const std::string path = dir.path(std::string(k.name) + ".tif");
    const Samples values = sampleValues(k, width, height, 23);
    ASSERT_TRUE(writeSamples(path, k, width, height, values));

    const Described d = runInfo(sibling.info, path);
    ASSERT_EQ(d.result, RC_SUCCESS);
    EXPECT_EQ(d.info.bitsPerPixel, k.delivered);
    EXPECT_EQ(d.info.imageSize, (width * k.delivered + 31) / 32 * 4 * height);
    EXPECT_STREQ(d.info.compression, TIFFFindCODEC(k.compression)->name);

    LoadHost setup;
    setup.rowBytes = (width * static_cast<uint32_t>(k.delivered) + 7) / 8;
    const Loaded l = runLoad(sibling.load, path, setup);
    ASSERT_EQ(l.result, RC_SUCCESS);
    ASSERT_EQ(l.rows.size(), height);
    for (uint32_t y = 0; y < height; ++y)
      ASSERT_EQ(l.rows[y], expectedRow(k, values[y], width)) << "row " << y;
    // Grey keeps its ramp (inverted for min-is-white) at the delivered
    // depth; 2-bit palettes keep their four entries; colour has none.
    if (k.photometric == PHOTOMETRIC_PALETTE) {
      TiffKind asKind{k.name, k.photometric, k.bits, 1, k.compression, false, width, height};
      EXPECT_EQ(l.palette, expectedPalette(asKind));
    } else if (k.delivered <= 8) {
      TiffKind asKind{k.name, k.photometric, static_cast<uint16_t>(k.delivered), 1, 0, false, 1, 1};
      EXPECT_EQ(l.palette, expectedPalette(asKind));
    } else {
      EXPECT_EQ(l.colorCount, 0);
    }
    EXPECT_TRUE(testhost::kernelClean());
  }
}

// ---- What libtiff's RGBA reader takes --------------------------------------

// The pixels libtiff's RGBA reader makes of the whole file at once, top row
// first as the picture is shown (it turns orientations 1 to 4), composited
// over white: what the sibling's band by band reading must reproduce.
bool rgbaReference(const std::string& path, std::vector<Bytes>* rows) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return false;
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> raster(size_t{w} * h);
  const bool ok =
      TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 1) == 1;
  TIFFClose(t);
  rows->assign(h, Bytes());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t p = raster[size_t{y} * w + x];
      for (const uint32_t c : {TIFFGetR(p), TIFFGetG(p), TIFFGetB(p)})
        (*rows)[y].push_back(static_cast<uint8_t>(std::min(255u, c + 255 - TIFFGetA(p))));
    }
  return ok;
}

struct RgbaKind {
  const char* name;
  uint16_t photometric;
  uint16_t bits, samples;
  uint16_t subsampling;  // YCbCr: 1 or 2, both ways
  uint16_t compression;
  bool tiled;
  uint16_t orientation;
};

// Writes the kind from byte patterns; YCbCr subsampled data is packed in
// its blocks (the luma of each block, then Cb and Cr), as stored.
bool writeRgbaKind(const std::string& path, const RgbaKind& k, uint32_t width, uint32_t height) {
  TIFF* t = createTiff(path, "w", width, height, k.bits, k.samples, k.photometric,
                       k.compression, PLANARCONFIG_CONTIG);
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_ORIENTATION, k.orientation);
  if (k.photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, k.subsampling, k.subsampling);
  if (k.photometric == PHOTOMETRIC_PALETTE) {
    std::vector<uint16_t> r = mapOf(256, 0), g = mapOf(256, 1), b = mapOf(256, 2);
    TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha);
  }
  if (k.photometric == PHOTOMETRIC_LOGLUV) {
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
  }
  if (k.tiled) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(t, TIFFTAG_TILELENGTH, 16u);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8u);
  }
  const tmsize_t size = k.tiled ? TIFFTileSize(t) : TIFFStripSize(t);
  const uint32_t count = k.tiled ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
  bool ok = size > 0;
  std::mt19937 rng(41);
  for (uint32_t i = 0; ok && i < count; ++i) {
    Bytes data(static_cast<size_t>(size));
    if (k.photometric == PHOTOMETRIC_LOGLUV) {
      // X, Y, Z of a smooth field, so that the encoding stays in range.
      std::vector<float> xyz(data.size() / 4);
      for (size_t j = 0; j < xyz.size(); ++j)
        xyz[j] = 0.05f + 0.9f * static_cast<float>((j * 7 + i * 13) % 97) / 97.0f;
      std::memcpy(data.data(), xyz.data(), data.size());
    } else {
      for (size_t j = 0; j < data.size(); ++j)
        data[j] = static_cast<uint8_t>(j % 7 == 0 ? rng() : (j * 5 + i * 17) & 0xFF);
    }
    ok = (k.tiled ? TIFFWriteEncodedTile(t, i, data.data(), size)
                  : TIFFWriteEncodedStrip(t, i, data.data(), size)) >= 0;
  }
  TIFFClose(t);
  return ok;
}

constexpr RgbaKind RGBA_KINDS[] = {
    {"ycbcr-1x1-none", PHOTOMETRIC_YCBCR, 8, 3, 1, COMPRESSION_NONE, false, ORIENTATION_TOPLEFT},
    {"ycbcr-2x2-lzw", PHOTOMETRIC_YCBCR, 8, 3, 2, COMPRESSION_LZW, false, ORIENTATION_TOPLEFT},
    {"ycbcr-2x2-deflate-tiled", PHOTOMETRIC_YCBCR, 8, 3, 2, COMPRESSION_ADOBE_DEFLATE, true, ORIENTATION_TOPLEFT},
    {"ycbcr-2x2-bottom-up", PHOTOMETRIC_YCBCR, 8, 3, 2, COMPRESSION_NONE, false, ORIENTATION_BOTLEFT},
    {"cielab8-packbits", PHOTOMETRIC_CIELAB, 8, 3, 1, COMPRESSION_PACKBITS, false, ORIENTATION_TOPLEFT},
    {"logluv-sgilog", PHOTOMETRIC_LOGLUV, 32, 3, 1, COMPRESSION_SGILOG, false, ORIENTATION_TOPLEFT},
    {"palette8-alpha", PHOTOMETRIC_PALETTE, 8, 2, 1, COMPRESSION_NONE, false, ORIENTATION_TOPLEFT},
    // Uncompressed tiles of 512 and 768 bytes, which libtiff 4.5's RGBA
    // reader refuses in a file that is not memory-mapped unless it is given
    // a raw buffer of one tile (rows.cpp); the reference here is mapped.
    {"palette8-alpha-tiled", PHOTOMETRIC_PALETTE, 8, 2, 1, COMPRESSION_NONE, true, ORIENTATION_TOPLEFT},
    {"ycbcr-1x1-none-tiled", PHOTOMETRIC_YCBCR, 8, 3, 1, COMPRESSION_NONE, true, ORIENTATION_TOPLEFT},
    {"cielab8-none-tiled-upside-down", PHOTOMETRIC_CIELAB, 8, 3, 1, COMPRESSION_NONE, true, ORIENTATION_BOTRIGHT},
    {"palette8-alpha-lzw-tiled", PHOTOMETRIC_PALETTE, 8, 2, 1, COMPRESSION_LZW, true, ORIENTATION_TOPLEFT},
};

TEST_F(Sibling, WhatItCannotMapGoesThroughTheRgbaReaderAs24Bits) {
  const uint32_t width = 38, height = 27;  // partial last band and tile column
  for (const RgbaKind& k : RGBA_KINDS) {
    SCOPED_TRACE(k.name);
    const std::string path = dir.path(std::string(k.name) + ".tif");
    ASSERT_TRUE(writeRgbaKind(path, k, width, height));
    std::vector<Bytes> expected;
    ASSERT_TRUE(rgbaReference(path, &expected));

    const Described d = runInfo(sibling.info, path);
    ASSERT_EQ(d.result, RC_SUCCESS);
    EXPECT_EQ(d.info.bitsPerPixel, 24);
    EXPECT_STREQ(d.info.compression, TIFFFindCODEC(k.compression)->name);
    LoadHost setup;
    setup.rowBytes = width * 3;
    const Loaded l = runLoad(sibling.load, path, setup);
    ASSERT_EQ(l.result, RC_SUCCESS);
    ASSERT_EQ(l.rows.size(), height);
    bool varied = false;
    for (uint32_t y = 0; y < height; ++y) {
      EXPECT_EQ(l.rows[y], expected[y]) << "row " << y;
      varied = varied || l.rows[y] != l.rows[0];
    }
    EXPECT_TRUE(varied);
    EXPECT_EQ(l.colorCount, 0);
    EXPECT_TRUE(testhost::kernelClean());
  }
}

// A raw strip of the kind written once, to be repeated.
Bytes oneRawStrip(const std::string& path, const RgbaKind& k, uint32_t width, uint32_t rows) {
  if (!writeRgbaKind(path, k, width, rows)) return {};
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return {};
  Bytes raw(static_cast<size_t>(TIFFRawStripSize(t, 0)));
  TIFFReadRawStrip(t, 0, raw.data(), static_cast<tmsize_t>(raw.size()));
  TIFFClose(t);
  return raw;
}

// A file of the kind, `height` rows in strips of `rowsPerStrip` that all
// hold the same raw data.
bool writeRepeatedStrips(const std::string& path, const RgbaKind& k, uint32_t width,
                         uint32_t height, uint32_t rowsPerStrip, const Bytes& raw) {
  TIFF* t = createTiff(path, "w", width, height, k.bits, k.samples, k.photometric,
                       k.compression, PLANARCONFIG_CONTIG);
  if (!t) return false;
  if (k.photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, k.subsampling, k.subsampling);
  TIFFSetField(t, TIFFTAG_ORIENTATION, k.orientation);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  bool ok = true;
  for (uint32_t s = 0; ok && s < height / rowsPerStrip; ++s)
    ok = TIFFWriteRawStrip(t, s, const_cast<uint8_t*>(raw.data()),
                           static_cast<tmsize_t>(raw.size())) >= 0;
  TIFFClose(t);
  return ok;
}

// The first `rows` rows the sibling loads of a file of `height` rows, the
// host stopping the load after them; checked to be described and loaded
// so, or, if `refused`, refused by both entries (and then none).
std::vector<Bytes> firstRows(const Module& sibling, const std::string& path, uint32_t rowBytes,
                             uint32_t rows, uint32_t height, bool refused) {
  const Described d = runInfo(sibling.info, path);
  LoadHost setup;
  setup.rowBytes = rowBytes;
  setup.stopAtRow = static_cast<int32_t>(rows) - 1;
  setup.stopValue = 0;
  const Loaded l = runLoad(sibling.load, path, setup);
  if (refused) {
    EXPECT_EQ(d.result, RC_NOT_MINE);
    EXPECT_EQ(l.result, RC_BAD_FORMAT);
    return {};
  }
  EXPECT_EQ(d.result, RC_SUCCESS);
  EXPECT_EQ(d.info.height, static_cast<int32_t>(height));
  EXPECT_EQ(l.result, 0);
  EXPECT_EQ(l.rows.size(), rows);
  return l.rows;
}

// A YCbCr image far taller than its whole RGBA raster could be held for:
// 512 × 262,144 pixels, 512 MiB as 32-bit pixels, in strips of 8 rows that
// all hold the same data.  Read band by band, the first rows come at once.
TEST_F(Sibling, TheRgbaReaderHoldsOneBandNotTheImage) {
  const RgbaKind k = {"ycbcr", PHOTOMETRIC_YCBCR, 8, 3, 2, COMPRESSION_ADOBE_DEFLATE, false,
                      ORIENTATION_TOPLEFT};
  const uint32_t width = 512, band = 8, height = 262144;
  const Bytes raw = oneRawStrip(dir.path("strip.tif"), k, width, band);
  ASSERT_FALSE(raw.empty());
  std::vector<Bytes> firstBand;
  ASSERT_TRUE(rgbaReference(dir.path("strip.tif"), &firstBand));

  for (const uint32_t rowsPerStrip : {band, height}) {
    SCOPED_TRACE(rowsPerStrip);
    const std::string path = dir.path("tall.tif");
    // One strip of all the rows is the same short data: it decodes to
    // fewer rows than the strip claims, but the size alone is refused.
    ASSERT_TRUE(writeRepeatedStrips(path, k, width, height, rowsPerStrip, raw));
    // A band of 512 MiB of pixels is past the sibling's ceiling.
    const std::vector<Bytes> rows =
        firstRows(sibling, path, width * 3, 2 * band + 4, height, rowsPerStrip == height);
    for (size_t y = 0; y < rows.size(); ++y)
      EXPECT_EQ(rows[y], firstBand[y % band]) << "row " << y;
  }
}

// A grey image of 4096 × 69,632 pixels, 272 MiB, in strips of 8 rows that
// all hold the same data.  Turned half round it is read band by band from
// the last one up, and its first rows come at once; transposed it would
// have to be held whole, and it is past the ceiling on that.
TEST_F(Sibling, TurnedPicturesHoldOneBandTransposedOnesAreBounded) {
  const uint32_t width = 4096, band = 8, height = 69632;
  RgbaKind k = {"grey", PHOTOMETRIC_MINISBLACK, 8, 1, 1, COMPRESSION_ADOBE_DEFLATE, false,
                ORIENTATION_TOPLEFT};
  const std::string strip = dir.path("strip.tif");
  const Bytes raw = oneRawStrip(strip, k, width, band);
  ASSERT_FALSE(raw.empty());
  std::vector<Bytes> bandRows(band, Bytes(width));
  {
    TIFF* t = TIFFOpen(strip.c_str(), "r");
    ASSERT_NE(t, nullptr);
    for (uint32_t y = 0; y < band; ++y) ASSERT_GE(TIFFReadScanline(t, bandRows[y].data(), y, 0), 0);
    TIFFClose(t);
  }
  for (const int orientation : {ORIENTATION_BOTRIGHT, ORIENTATION_LEFTTOP}) {
    SCOPED_TRACE(orientation);
    k.orientation = static_cast<uint16_t>(orientation);
    const std::string path = dir.path("tall.tif");
    ASSERT_TRUE(writeRepeatedStrips(path, k, width, height, band, raw));
    const std::vector<Bytes> rows = firstRows(sibling, path, width, 2 * band + 4, height,
                                              orientation == ORIENTATION_LEFTTOP);
    // Shown row y is stored row height - 1 - y, mirrored.
    for (size_t y = 0; y < rows.size(); ++y) {
      Bytes mirrored = bandRows[band - 1 - y % band];
      std::reverse(mirrored.begin(), mirrored.end());
      EXPECT_EQ(rows[y], mirrored) << "row " << y;
    }
  }
}

// ---- DOS EPS previews from epstool, through the EPS filter -----------------

bool haveTool(const char* name) {
  const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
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
