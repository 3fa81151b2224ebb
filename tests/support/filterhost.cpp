/*
 * Drives a filter's describe and load entries on a file and turns what comes back into plain
 * values that tests can compare. A load runs through a LoadHost set up from LoadSetup, whose
 * callbacks gather the rows; these records are moved out before the host goes and frees what the
 * Bitmap holds. The sibling library is opened once per process, so its entries can be passed to
 * the same two functions. The makers build TIFF and DOS EPS input as bytes.
 */
#include "filterhost.h"

#include <dlfcn.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "frame/kernel.h"
#include "frame/lifecycle.h"

namespace testhost {

bool Described::operator==(const Described& o) const {
  return result == o.result && std::memcmp(&info, &o.info, sizeof info) == 0;
}

// describeResult and gotStorage take no part, so loads that differ in these two alone compare
// equal.
bool Loaded::operator==(const Loaded& o) const {
  return result == o.result && rows == o.rows && flags == o.flags &&
         badRowCall == o.badRowCall && colorCount == o.colorCount &&
         gotPalette == o.gotPalette;
}

Described describeFile(const std::string& path, FltInfoFn describe) {
  Described d;
  const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  // -1000 marks a failed open; info is then still all zero.
  if (h < 0) {
    d.result = -1000;
    return d;
  }
  InfoCall call{};
  call.fileHandle = h;
  call.info = &d.info;
  d.result = describe(&call);
  krnClose(h);
  return d;
}

Loaded loadFile(const std::string& path, const LoadSetup& setup) {
  LoadHost host(path);
  host.loadEntry = setup.load;
  host.describe = setup.describe;
  host.call.readBufferSize = setup.readBufferSize;
  host.rowBytes = static_cast<int32_t>(setup.rowBytes);
  // With 0, LoadHost's getFileInfo sets rowBytes from the description; a filter that never calls
  // it gets empty rows recorded.
  host.rowBytesFromInfo = setup.rowBytes == 0;
  host.maxRowBytes = MAX_KEPT_ROW;
  host.maxRows = setup.maxRows;
  if (setup.hostStorage) host.bitmap.flags = BITMAP_HAS_STORAGE;
  // The storage flag was set here and not by the load, so release() must not hand this Bitmap to
  // krnFreeBitmap.
  host.keepStorage = setup.hostStorage;

  Loaded out;
  out.result = host.load();
  // A file that cannot be opened counts as one not described.
  out.describeResult =
      host.describeResult == RC_OPEN_ERROR ? 0 : host.describeResult;
  out.rows = std::move(host.rows);
  out.flags = std::move(host.flags);
  out.badRowCall = !host.rowsInOrder;
  out.colorCount = host.bitmap.colorCount;
  out.gotPalette = host.bitmap.palette != nullptr;
  out.gotStorage = host.bitmap.storage.pixels != nullptr;
  return out;  // the host gives back the palette and the storage it holds
}

namespace {

struct Sibling {
  void* library = nullptr;
  FltInfoFn info = nullptr;
  FltLoadFn load = nullptr;
  bool bound = false;
};

// A failed dlopen leaves both entries null and bound false, and call_once does not try again.
Sibling& sibling() {
  static Sibling s;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string path = std::string(EPS_FILTER_DIR) + "/QPTIF70N.DLL";
    s.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!s.library) return;
    s.info = reinterpret_cast<FltInfoFn>(dlsym(s.library, "fltInfo"));
    s.load = reinterpret_cast<FltLoadFn>(dlsym(s.library, "fltLoad"));
    // The filter binds the sibling that lies in its own module's folder:
    // any address inside the built sibling names that folder.
    auto* anchor = reinterpret_cast<HINSTANCE>(dlsym(s.library, "fltInfo"));
    s.bound = DllMain(anchor, DLL_PROCESS_ATTACH, nullptr) == TRUE &&
              moduleState.previewInfo != nullptr &&
              moduleState.previewLoad != nullptr;
  });
  return s;
}

}  // namespace

bool bindRealSibling() { return sibling().bound; }
FltInfoFn siblingInfo() { return sibling().info; }
FltLoadFn siblingLoad() { return sibling().load; }

Bytes makeTiff(uint32_t width, uint32_t height, uint16_t samples, uint32_t seed,
               uint32_t rowsPerStrip) {
  TempDir dir;
  const std::string path = dir.path("t.tif");
  // libtiff keeps these handlers process-wide, so its messages stay off after this call too.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return {};
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
               samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  Bytes row(size_t{width} * samples);
  bool ok = true;
  for (uint32_t y = 0; y < height && ok; ++y) {
    // Seed 1, row 2, byte 3 gives 31 + 14 + 39 = 84; larger sums wrap at 256.
    for (size_t i = 0; i < row.size(); ++i)
      row[i] = static_cast<uint8_t>(seed * 31 + y * 7 + i * 13);
    ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  }
  // Closing writes the TIFF directory, so the file is read only afterwards, while dir still holds
  // it.
  TIFFClose(tif);
  return ok ? readFile(path) : Bytes{};
}

Bytes makeDosEps(const Bytes& tiff, uint32_t psLength) {
  Bytes b(30, 0);
  const auto put32 = [&b](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const uint8_t magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
  std::memcpy(b.data(), magic, 4);
  put32(4, 30);
  put32(8, psLength);
  // With psLength 64 the preview starts at byte 94, stored low byte first as 5E 00 00 00. Bytes 12
  // to 19 stay zero, as there is no metafile preview.
  put32(20, 30 + psLength);
  put32(24, static_cast<uint32_t>(tiff.size()));
  // FFFF in the checksum field means that there is no checksum.
  b[28] = b[29] = 0xFF;
  const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n";
  for (uint32_t i = 0; i < psLength; ++i)
    b.push_back(static_cast<uint8_t>(i < ps.size() ? ps[i] : '%'));
  b.insert(b.end(), tiff.begin(), tiff.end());
  return b;
}

}  // namespace testhost
