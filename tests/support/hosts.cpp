/*
 * Makes test folders, files and images, and plays the host for a filter's save and load. save()
 * and load() put their object into a thread-local pointer before calling the entry, and the
 * callbacks find their host there, so they must run on the thread that made the call. beginConvert
 * and getRow answer a wrong argument with a negative value, while the load callbacks note it in a
 * flag and go on. The call records hold addresses of the host's own members, so a host has to stay
 * in place once built.
 */
#include "hosts.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "host/load.h"

namespace testhost {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a string it may write to.
  std::string tmpl = (fs::temp_directory_path() / "epsfilter-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string TempDir::path(const std::string& name) const {
  return (fs::path(root_) / name).string();
}

// A file that cannot be opened reads as empty.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void writeFile(const std::string& path, const std::string& text) {
  writeFile(path, Bytes(text.begin(), text.end()));
}

bool fileExists(const std::string& path) { return fs::exists(path); }

std::string toText(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

Image makeImage(int32_t width, int32_t height, uint32_t seed) {
  Image img;
  img.width = width;
  img.height = height;
  std::mt19937 rng(seed);
  for (int32_t y = 0; y < height; ++y) {
    // A negative width gives empty rows instead of a huge size after the cast.
    Bytes row(static_cast<size_t>(width > 0 ? width : 0));
    for (auto& b : row) b = static_cast<uint8_t>(rng());
    img.rows.push_back(std::move(row));
  }
  return img;
}

namespace {

// The host whose save is running on this thread.
thread_local SaveHost* current = nullptr;

// What beginConvert puts in convContext, so that getRow and endConvert can
// check the writer hands it back unchanged.
constexpr FltValue CONTEXT_MARK = 0x5A5A1234u;

int32_t HOSTAPI beginConvert(Bitmap* source, Bitmap** conv, int32_t bits,
                             uint32_t* saveFlags, uint8_t** rowBuffer,
                             int32_t one, FltValue opt1, FltValue opt2,
                             FltValue* context) {
  SaveHost* host = current;
  ++host->beginCalls;
  if (source != &host->source || bits != 8 || one != 1 ||
      saveFlags != &host->call.saveFlags || opt1 != host->call.saveOption1 ||
      opt2 != host->call.saveOption2)
    return -98;
  // Below 1 the outputs stay untouched, as for a conversion that did not start.
  if (host->beginResult >= 1) {
    *conv = &host->conv;
    *rowBuffer = host->rowBuffer.data();
    *context = CONTEXT_MARK;
  }
  return host->beginResult;
}

int32_t HOSTAPI getRow(Bitmap* source, Bitmap* conv, uint8_t* rowBuffer,
                       int32_t y, int32_t one, uint32_t saveFlags,
                       FltValue opt1, FltValue opt2, FltValue context) {
  SaveHost* host = current;
  // Recorded before the checks, so a refused call shows in the list too; the list's size is also
  // the 1-based call number that failRowCall is compared with.
  host->rowsAsked.push_back(y);
  host->flagsSeen.push_back(saveFlags);
  if (source != &host->source || conv != &host->conv ||
      rowBuffer != host->rowBuffer.data() || one != 1 ||
      opt1 != host->call.saveOption1 || opt2 != host->call.saveOption2 ||
      context != CONTEXT_MARK)
    return -98;
  if (host->failRowCall > 0 &&
      static_cast<int32_t>(host->rowsAsked.size()) == host->failRowCall)
    return host->failRowResult;
  if (y < 0 || y >= host->image.height) return -99;
  const Bytes& row = host->image.rows[static_cast<size_t>(y)];
  std::copy(row.begin(), row.end(), rowBuffer);
  return 1;
}

int32_t HOSTAPI endConvert(Bitmap* source, Bitmap**, uint32_t* saveFlags,
                           uint8_t**, FltValue*) {
  SaveHost* host = current;
  // A call with another Bitmap or flags pointer is not counted, so endCalls shows it as missing.
  if (source == &host->source && saveFlags == &host->call.saveFlags)
    ++host->endCalls;
  return 1;
}

}  // namespace

SaveHost::SaveHost(Image img, const std::string& fileName, int32_t rowOrder)
    : image(std::move(img)), fileName_(fileName) {
  // The sizes come from image, since img has been moved from by now.
  source.width = image.width;
  source.height = image.height;
  source.rowOrder = rowOrder;
  conv.width = image.width;
  conv.height = image.height;
  rowBuffer.assign(static_cast<size_t>(image.width > 0 ? image.width : 0) + 16, 0);
  call.fileName = fileName_.c_str();
  call.bitmap = &source;
  call.bitsPerPixel = 8;
  call.saveOption1 = 0x11110001u;
  call.saveOption2 = 0x22220002u;
  call.beginConvert = beginConvert;
  call.getRow = getRow;
  call.endConvert = endConvert;
}

int32_t SaveHost::save() {
  current = this;
  const int32_t r = fltSave(&call);
  current = nullptr;
  return r;
}

// ---- LoadHost --------------------------------------------------------------

namespace {

// The host whose load is running on this thread.
thread_local LoadHost* currentLoad = nullptr;

int32_t HOSTAPI getFileInfo(const char* name, FileInfo* out) {
  LoadHost* host = currentLoad;
  ++host->getInfoCalls;
  // Compares pointers, not text: the filter has to pass on the very fileName it was given.
  if (name != host->call.fileName) host->argumentsOk = false;
  if (host->fixedInfo) {
    *out = host->info;
    return host->infoResult;
  }
  const int32_t r = host::describeFile(host->describe, name, out);
  host->describeResult = r;
  if (host->rowBytesFromInfo && out->width > 0 && out->bitsPerPixel > 0) {
    // Rounds up to whole bytes: 10 pixels of 1 bit make 17 / 8 = 2. The product is taken in 64
    // bits so that a huge width cannot wrap to a small length.
    const uint64_t bytes = (uint64_t{static_cast<uint32_t>(out->width)} *
                                static_cast<uint32_t>(out->bitsPerPixel) +
                            7) / 8;
    host->rowBytes = static_cast<int32_t>(
        bytes < host->maxRowBytes ? bytes : host->maxRowBytes);
  }
  return r;
}

int32_t HOSTAPI rowCallback(FltValue userData, Bitmap* bitmap, uint8_t* row,
                            int32_t rowFlags, int32_t rowIndex,
                            int32_t rowCount, FltValue arg) {
  LoadHost* host = currentLoad;
  if (userData != LoadHost::USER_DATA || arg != LoadHost::ROW_ARG ||
      bitmap != &host->bitmap || rowCount != 1)
    host->argumentsOk = false;
  // The number of rows held equals the index due next, so a gap, a repeat or a swap clears the
  // flag.
  if (rowCount != 1 || rowIndex != static_cast<int32_t>(host->rows.size()))
    host->rowsInOrder = false;
  // rowBytes must not exceed the row the filter passes, as that many bytes are read from it.
  host->rows.emplace_back(row, row + host->rowBytes);
  host->flags.push_back(rowFlags);
  host->indices.push_back(rowIndex);
  // This limit goes first: with maxRows 3 the third row returns 0 whatever stopAtRow says.
  if (host->maxRows >= 0 &&
      static_cast<int32_t>(host->rows.size()) >= host->maxRows)
    return 0;
  return rowIndex == host->stopAtRow ? host->stopValue : 1;
}

}  // namespace

LoadHost::LoadHost(std::string name) : fileName(std::move(name)) {
  call.fileName = fileName.c_str();
  call.bitmap = &bitmap;
  call.rowCallback = rowCallback;
  call.rowCallbackArg = ROW_ARG;
  call.getFileInfo = getFileInfo;
  call.readBufferSize = 65536;
  call.userData = USER_DATA;
}

int32_t LoadHost::load() {
  // Restoring the outer host lets a load started inside another load's callback finish without
  // taking the host from the outer one.
  LoadHost* const outer = currentLoad;
  currentLoad = this;
  const int32_t r = loadEntry(&call);
  currentLoad = outer;
  return r;
}

// The palette pointer is cleared so that the destructor's call after an explicit release does not
// free the palette twice.
void LoadHost::release() {
  krnFreePalette(bitmap.palette);
  bitmap.palette = nullptr;
  if (!keepStorage) krnFreeBitmap(&bitmap);
}

Bytes LoadHost::paletteBytes() const {
  int32_t count = 0;
  const uint8_t* entries = krnPaletteEntries(bitmap.palette, &count);
  return entries ? Bytes(entries, entries + 4 * count) : Bytes{};
}

}  // namespace testhost
