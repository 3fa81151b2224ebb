// Host functions of the Windows test host and the loading of a filter.
#include "hostcalls.h"

#include <cstring>

namespace winhost {

// A module that filter already holds is overwritten, not freed, so call closeFilter on it first.
// After success the module stays loaded until closeFilter.
bool openFilter(const std::string& path, Filter& filter) {
  filter = Filter{};
  const HMODULE module = LoadLibraryA(path.c_str());
  if (!module) return false;
  // The entries are taken by their export numbers, as the host does.
  filter.info = reinterpret_cast<FltInfoFn>(
      reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(100))));
  filter.load = reinterpret_cast<FltLoadFn>(
      reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(101))));
  filter.save = reinterpret_cast<FltSaveFn>(
      reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(102))));
  // All or nothing: with one entry missing the module is unloaded and the pointers into it are
  // cleared.
  if (!filter.info || !filter.load || !filter.save) {
    FreeLibrary(module);
    filter = Filter{};
    return false;
  }
  filter.module = module;
  return true;
}

void closeFilter(Filter& filter) {
  if (filter.module) FreeLibrary(filter.module);
  // Clears the entries, which would point into unloaded code, and makes a second close do nothing.
  filter = Filter{};
}

// Fills the rows from a linear congruential generator in wrapping 32-bit arithmetic, so the same
// size and seed give the same bytes on every run.
Image patternImage(int32_t width, int32_t height, uint32_t seed) {
  Image image;
  image.width = width;
  image.height = height;
  uint32_t state = seed * 2654435761u + 1;
  for (int32_t y = 0; y < height; ++y) {
    Bytes row(static_cast<size_t>(width));
    for (uint8_t& b : row) {
      state = state * 1103515245u + 12345u;
      // Takes bits 16 to 23, because the low bits of such a generator repeat after short periods.
      // Seed 0 starts at state 1, steps to 1103527590, and gives 198 as the first byte.
      b = static_cast<uint8_t>(state >> 16);
    }
    image.rows.push_back(row);
  }
  return image;
}

namespace {

// What travels in convContext during a save.
struct SaveState {
  // image and run are borrowed from saveImage and its caller, so this state is valid only until
  // filter.save returns.
  const Image* image;
  Bitmap conv;
  Bytes rowBuffer;
  SaveRun* run;
};

int32_t HOSTAPI beginConvert(Bitmap*, Bitmap** convBitmap, int32_t,
                             uint32_t*, uint8_t** rowBuffer, int32_t,
                             FltValue saveOption1, FltValue,
                             FltValue* convContext) {
  // saveImage put the state's address in saveOption1; from here on it travels in convContext,
  // where getRow and endConvert find it.
  auto* state = reinterpret_cast<SaveState*>(saveOption1);
  ++state->run->beginCalls;
  *convBitmap = &state->conv;
  *rowBuffer = state->rowBuffer.data();
  *convContext = reinterpret_cast<FltValue>(state);
  return 1;
}

int32_t HOSTAPI getRow(Bitmap*, Bitmap*, uint8_t* rowBuffer, int32_t rowIndex,
                       int32_t, uint32_t, FltValue, FltValue,
                       FltValue convContext) {
  auto* state = reinterpret_cast<SaveState*>(convContext);
  // Noted before the range check, so a request for a row that does not exist shows up in rowsAsked
  // too.
  state->run->rowsAsked.push_back(rowIndex);
  if (rowIndex < 0 || rowIndex >= state->image->height) return RC_BAD_FORMAT;
  const Bytes& row = state->image->rows[static_cast<size_t>(rowIndex)];
  // Copies the whole stored row, so a row must not be longer than the width + 1 bytes of the
  // buffer that beginConvert hands out.
  if (!row.empty()) std::memcpy(rowBuffer, row.data(), row.size());
  return 1;
}

int32_t HOSTAPI endConvert(Bitmap*, Bitmap**, uint32_t*, uint8_t**,
                           FltValue* convContext) {
  auto* state = reinterpret_cast<SaveState*>(*convContext);
  // The context is null if no conversion set it, and such a call is not counted. Nothing is freed
  // here, since the state and its buffers belong to saveImage.
  if (state) ++state->run->endCalls;
  return 1;
}

// The host's description of a named file, for fltLoad; the filter to ask
// is the one whose load is running on this thread.
thread_local const Filter* describingFilter = nullptr;

// The signature has no room for a context, so the filter comes from describingFilter. It is per
// thread, which lets loads on several threads each find their own; outside a load the answer is 0.
int32_t HOSTAPI getFileInfo(const char* fileName, FileInfo* info) {
  if (!describingFilter || !fileName) return 0;
  return describeFile(*describingFilter, fileName, *info);
}

int32_t HOSTAPI rowCallback(FltValue userData, Bitmap*, uint8_t* row,
                            int32_t rowFlags, int32_t rowIndex, int32_t,
                            FltValue rowCallbackArg) {
  auto* run = reinterpret_cast<LoadRun*>(userData);
  const auto rowBytes = static_cast<size_t>(rowCallbackArg);
  // Copied at once, because a filter may reuse one row buffer for the whole image, as the
  // sibling's deliverRows does. The row must have at least rowBytes readable bytes. Entry k of
  // rows, flags and indices comes from the same call.
  run->rows.emplace_back(row, row + rowBytes);
  run->flags.push_back(rowFlags);
  run->indices.push_back(rowIndex);
  return 1;
}

}  // namespace

SaveRun saveImage(const Filter& filter, const std::string& fileName,
                  const Image& image, int32_t rowOrder) {
  SaveRun run;
  // The extra byte keeps the row buffer from being empty even at width 0.
  SaveState state{&image, Bitmap{}, Bytes(static_cast<size_t>(image.width) + 1),
                  &run};
  state.conv.width = image.width;
  state.conv.height = image.height;
  Bitmap source{};
  source.width = image.width;
  source.height = image.height;
  source.rowOrder = rowOrder;
  SaveCall call{};
  call.fileName = fileName.c_str();
  call.bitmap = &source;
  call.bitsPerPixel = 8;
  // The filter only carries this value through to beginConvert, the host function that reads it.
  call.saveOption1 = reinterpret_cast<FltValue>(&state);
  call.beginConvert = beginConvert;
  call.endConvert = endConvert;
  call.getRow = getRow;
  run.result = filter.save(&call);
  // Read after the save, so it shows changes the filter made to the call record.
  run.saveFlags = call.saveFlags;
  return run;
}

// The filter gets an open handle instead of a name; the handle is opened and closed here, whatever
// result the filter gives.
int32_t describeFile(const Filter& filter, const std::string& fileName,
                     FileInfo& info) {
  const KrnHandle file = krnOpen(fileName.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  if (file < 0) return RC_OPEN_ERROR;
  InfoCall call{};
  call.fileHandle = file;
  call.info = &info;
  const int32_t result = filter.info(&call);
  krnClose(file);
  return result;
}

LoadRun loadFile(const Filter& filter, const std::string& fileName,
                 int32_t rowBytes) {
  LoadRun run;
  LoadCall call{};
  call.fileName = fileName.c_str();
  call.bitmap = &run.bitmap;
  call.rowCallback = rowCallback;
  // Not a pointer but the row length itself, which rowCallback casts back to a size.
  call.rowCallbackArg = static_cast<FltValue>(rowBytes);
  call.getFileInfo = getFileInfo;
  call.readBufferSize = 4096;
  call.userData = reinterpret_cast<FltValue>(&run);
  // Must be set before the load, during which the filter may call getFileInfo, and is cleared
  // after it because the pointer is borrowed from the caller.
  describingFilter = &filter;
  run.result = filter.load(&call);
  describingFilter = nullptr;
  return run;
}

// A case that loads must call this before its KernelBalance goes, or blocks the load left in the
// Bitmap count as still live.
void releaseBitmap(Bitmap& bitmap) {
  krnFreeBitmap(&bitmap);
  if (bitmap.palette) krnFreePalette(bitmap.palette);
  // Keeps a second call from freeing the same palette again.
  bitmap.palette = nullptr;
}

}  // namespace winhost
