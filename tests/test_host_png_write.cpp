// The PNG writer's own filtering, striped deflate and IDAT chunks: the
// files it makes decode to the same pixels in libpng (the host's reader),
// in Pillow and pass pngcheck, at sizes around the stripe and band
// boundaries, for every PNG pixel format the host writes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/imageio.h"
#include "support/testhost.h"

using host::ColorModel;
using host::PixelFormat;
using testhost::Bytes;

namespace {

bool haveCommand(const std::string& test) {
  return std::system((test + " >/dev/null 2>&1").c_str()) == 0;
}

// A smooth picture with texture (most rows choose Paeth, Average or Up),
// noise (the filters gain nothing), or bands of 300 rows of each in turn,
// whose stripes are compressed and stored in turn: rows with zero padding
// bits.
enum class Picture { Smooth, Noise, Bands };

std::vector<Bytes> makeRows(const PixelFormat& f, int32_t width, int32_t height, Picture picture,
                            uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t n = host::rowBytes(f, width);
  const size_t perPixel = static_cast<size_t>(host::samplesPerPixel(f.model)) *
                          static_cast<size_t>(f.bitsPerSample);
  std::vector<Bytes> rows;
  for (int32_t y = 0; y < height; ++y) {
    const bool noise = picture == Picture::Noise || (picture == Picture::Bands && y / 300 % 2 == 1);
    Bytes row(n);
    for (size_t i = 0; i < n; ++i) {
      // Curved, so that the left, upper and upper-left neighbours differ.
      const size_t x = i / 3;
      const uint32_t smooth = static_cast<uint32_t>(
          (x * x / 64 + static_cast<size_t>(y) * static_cast<size_t>(y) / 32 + x * 3 +
           rng() % 7) & 0xFF);
      row[i] = static_cast<uint8_t>(noise ? rng() : smooth);
      if (f.model == ColorModel::Indexed && f.bitsPerSample == 8)
        row[i] = static_cast<uint8_t>(row[i] % f.palette.size());
    }
    const uint64_t used = static_cast<uint64_t>(width) * perPixel;
    if (used % 8) row[n - 1] &= static_cast<uint8_t>(0xFF00u >> (used % 8));
    rows.push_back(std::move(row));
  }
  return rows;
}

bool writePng(const std::string& path, int32_t width, const PixelFormat& f,
              const std::vector<Bytes>& rows, std::string* error) {
  host::ImageWriter w;
  if (!host::openImageWriter(path, {host::FileType::Png, 0}, width,
                             static_cast<int32_t>(rows.size()), f, &w)) {
    *error = w.error;
    return false;
  }
  bool ok = true;
  for (const Bytes& row : rows) ok = ok && w.writeRow(&w, row.data());
  ok = ok && w.finish(&w);
  if (!ok) *error = w.error;
  host::closeImageWriter(&w);
  return ok;
}

std::vector<Bytes> readPng(const std::string& path, PixelFormat* f, std::string* error) {
  host::ImageReader r;
  std::vector<Bytes> rows;
  if (!host::openImageReader(path, &r, 1u << 30)) {
    *error = r.error;
    return rows;
  }
  *f = r.format;
  const size_t n = host::rowBytes(r.format, r.width);
  for (int32_t y = 0; y < r.height; ++y) {
    Bytes row(n);
    if (!r.readRow(&r, row.data())) {
      *error = r.error;
      rows.clear();
      break;
    }
    rows.push_back(std::move(row));
  }
  host::closeImageReader(&r);
  return rows;
}

// Each row's filter type, from the IDAT chunks' zlib stream inflated by
// zlib, which must hold `rows` rows of `rowBytes` bytes exactly.
Bytes filterTypes(const std::string& path, size_t rows, size_t rowBytes) {
  const Bytes file = testhost::readFile(path);
  Bytes stream;
  for (size_t at = 8; at + 12 <= file.size();) {
    const size_t length = static_cast<size_t>(file[at]) << 24 |
                          static_cast<size_t>(file[at + 1]) << 16 |
                          static_cast<size_t>(file[at + 2]) << 8 | file[at + 3];
    if (at + 12 + length > file.size()) break;
    if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0)
      stream.insert(stream.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                    file.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
    at += 12 + length;
  }
  Bytes data(rows * (rowBytes + 1) + 1);
  uLongf size = static_cast<uLongf>(data.size());
  if (uncompress(data.data(), &size, stream.data(), static_cast<uLong>(stream.size())) != Z_OK ||
      size != rows * (rowBytes + 1))
    return {};
  Bytes types;
  for (size_t y = 0; y < rows; ++y) types.push_back(data[y * (rowBytes + 1)]);
  return types;
}

// The rows as Pillow's tobytes() gives them in `mode`: packed like ours,
// except 16-bit grey, which Pillow keeps little-endian.
Bytes asPillowBytes(const std::vector<Bytes>& rows, int32_t bits) {
  Bytes all;
  for (const Bytes& row : rows) {
    if (bits == 16) {
      for (size_t i = 0; i + 1 < row.size(); i += 2) {
        all.push_back(row[i + 1]);
        all.push_back(row[i]);
      }
    } else {
      all.insert(all.end(), row.begin(), row.end());
    }
  }
  return all;
}

const char* PILLOW_CHECK =
    "import sys, array\n"
    "from PIL import Image\n"
    "im = Image.open(sys.argv[1]); im.load()\n"
    "want = open(sys.argv[2], 'rb').read()\n"
    "mode = sys.argv[3]\n"
    "# Pillow opens 16-bit grey as 32-bit integers ('I').\n"
    "if mode == 'I;16' and im.mode == 'I':\n"
    "    got = array.array('H', im.getdata())\n"
    "    if sys.byteorder == 'big': got.byteswap()\n"
    "    got = got.tobytes()\n"
    "else:\n"
    "    got = im.tobytes() if im.mode == mode else None\n"
    "ok = got == want and im.size == (int(sys.argv[4]), int(sys.argv[5]))\n"
    "sys.exit(0 if ok else 1)\n";

}  // namespace

TEST(HostPngWrite, DecodersAgreeOnEveryFormatAndSize) {
  std::vector<host::PaletteEntry> palette;
  for (int i = 0; i < 200; ++i)
    palette.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                       static_cast<uint8_t>(i * 7), 255});
  struct Format {
    PixelFormat format;
    const char* mode;  // Pillow's
  };
  const Format formats[] = {
      {{ColorModel::Grey, 8, {}}, "L"},      {{ColorModel::Grey, 16, {}}, "I;16"},
      {{ColorModel::Grey, 1, {}}, "1"},      {{ColorModel::Rgb, 8, {}}, "RGB"},
      {{ColorModel::Rgba, 8, {}}, "RGBA"},   {{ColorModel::Indexed, 8, palette}, "P"},
      {{ColorModel::GreyAlpha, 8, {}}, "LA"},
  };
  struct Size {
    int32_t width, height;
  };
  // One pixel; one row; a width that is no multiple of the 256 KiB stripe
  // nor of any vector width; an RGB image of more stripes than the writer
  // holds at once on up to 16 cores (two a worker), in noise stored, smooth
  // compressed, or both in turn, the bands' edges within stripes; rows
  // longer than a stripe, one a stripe, each filtered by the one above it
  // in the stripe before.
  const Size sizes[] = {{1, 1}, {1000, 1}, {1, 300}, {733, 61}, {3001, 1100}, {90001, 5}};
  const bool pillow = haveCommand("/usr/bin/python3 -c 'import PIL'");
  const bool pngcheck = haveCommand("command -v pngcheck");
  if (!pillow || !pngcheck) std::fprintf(stderr, "Pillow or pngcheck missing: libpng only\n");
  testhost::TempDir dir;
  const std::string script = dir.path("check.py");
  testhost::writeFile(script, Bytes(PILLOW_CHECK, PILLOW_CHECK + std::strlen(PILLOW_CHECK)));
  uint32_t seed = 1;
  for (const Format& fm : formats) {
    for (const Size& sz : sizes) {
      // The big size only where it tells most: 8-bit RGB, and grey 16-bit.
      if (sz.width == 3001 && fm.format.model != ColorModel::Rgb &&
          fm.format.bitsPerSample != 16)
        continue;
      if (sz.width == 90001 && fm.format.model != ColorModel::Rgb) continue;
      for (Picture picture : {Picture::Smooth, Picture::Noise, Picture::Bands}) {
        if (picture == Picture::Bands && sz.width != 3001) continue;
        const char* kind = picture == Picture::Smooth  ? " smooth"
                           : picture == Picture::Noise ? " noise"
                                                       : " bands";
        const std::string name = std::string(fm.mode) + " " + std::to_string(sz.width) + "x" +
                                 std::to_string(sz.height) + kind;
        SCOPED_TRACE(name);
        const std::vector<Bytes> rows = makeRows(fm.format, sz.width, sz.height, picture, seed++);
        const std::string png = dir.path("t.png"), raw = dir.path("t.raw");
        std::string error;
        ASSERT_TRUE(writePng(png, sz.width, fm.format, rows, &error)) << error;
        // With the host's own decoder, and with libpng alone.
        for (const char* reader : {"", "libpng"}) {
          SCOPED_TRACE(std::string("reader ") + reader);
          setenv("EPSFILTER_PNG_READER", reader, 1);
          PixelFormat back;
          EXPECT_EQ(readPng(png, &back, &error), rows) << error;
          EXPECT_EQ(back.model, fm.format.model);
          EXPECT_EQ(back.bitsPerSample, fm.format.bitsPerSample);
        }
        unsetenv("EPSFILTER_PNG_READER");
        if (sz.width == 3001) {
          // Stripes of noise go out unfiltered; the smooth rows, filtered,
          // even in the stripes that hold both.
          const Bytes types = filterTypes(png, rows.size(), rows[0].size());
          ASSERT_EQ(types.size(), rows.size());
          size_t noiseRows = 0, noiseUnfiltered = 0, smoothRows = 0, smoothFiltered = 0;
          for (size_t y = 0; y < types.size(); ++y) {
            const bool noise =
                picture == Picture::Noise || (picture == Picture::Bands && y / 300 % 2 == 1);
            (noise ? noiseRows : smoothRows) += 1;
            if (noise && types[y] == 0) ++noiseUnfiltered;
            if (!noise && types[y] != 0) ++smoothFiltered;
          }
          if (picture == Picture::Noise) {
            EXPECT_EQ(noiseUnfiltered, noiseRows);
          }
          EXPECT_GE(noiseUnfiltered * 10, noiseRows * 8);
          EXPECT_GE(smoothFiltered * 10, smoothRows * 9);
        }
        if (pngcheck) {
          EXPECT_EQ(std::system(("pngcheck -q " + png).c_str()), 0);
        }
        if (pillow) {
          testhost::writeFile(raw, asPillowBytes(rows, fm.format.bitsPerSample));
          const std::string cmd = "/usr/bin/python3 " + script + " " + png + " " + raw + " '" +
                                  fm.mode + "' " + std::to_string(sz.width) + " " +
                                  std::to_string(sz.height);
          EXPECT_EQ(std::system(cmd.c_str()), 0);
        }
      }
    }
  }
}
