// Cases of the save path and the module's exports: the example file byte
// for byte, and saves that load back unchanged.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "suite.h"

namespace winhost {

namespace {
// Drives fltSave and reads the results back, and checks the module's export table by number and by
// name. Saved files are judged in two ways: one small image against a fixed text, and several
// sizes by describing and loading them again. In both, rowOrder decides which image row becomes
// the file's first, so the expected rows are reversed for order 2 before comparing.
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
}  // namespace

// A host may bind by number or by name, so both lookups must give the same address. A missing name
// gives null and fails the second check, as the number was found.
void caseExports() {
  const HMODULE m = filter.module;
  const struct { int number; const char* name; } entries[] = {
      {1, "DllMain"},   {100, "fltInfo"},     {101, "fltLoad"},
      {102, "fltSave"}, {103, "epsDescribe"}, {104, "epsLoad"}};
  for (const auto& e : entries) {
    const FARPROC byNumber = GetProcAddress(m, MAKEINTRESOURCEA(e.number));
    const FARPROC byName = GetProcAddress(m, e.name);
    expect(byNumber != nullptr, "export %d missing", e.number);
    expect(byNumber == byName, "export %d is not %s", e.number, e.name);
  }
  // The numbers between DllMain and fltInfo must stay unassigned, and 105 bounds the table from
  // above.
  for (int n = 2; n <= 99; ++n)
    expect(GetProcAddress(m, MAKEINTRESOURCEA(n)) == nullptr,
           "export %d should be empty", n);
  expect(GetProcAddress(m, MAKEINTRESOURCEA(105)) == nullptr,
         "export 105 should not exist");
}

void caseExample4x2() {
  KernelBalance balance;
  const Image image = example4x2Image();
  const std::string expected = example4x2File();
  expect(expected.size() == 384, "example text is %u bytes",
         static_cast<unsigned>(expected.size()));
  // rowOrder 2 takes the rows from the last up: the same lines, rows swapped.
  std::string swapped = expected;
  // Each data line is eight hex digits and CR LF, ten bytes, so the pair is 20 bytes and the swap
  // keeps the file's length. The pair must occur in the example text exactly so: replace throws if
  // find gives npos.
  const size_t at = swapped.find("0010A0FF\r\n7F80090A\r\n");
  swapped.replace(at, 20, "7F80090A\r\n0010A0FF\r\n");
  // Each run holds the order asked for, the image rows the filter should request in turn, and the
  // whole file expected.
  const struct { int32_t rowOrder; std::vector<int32_t> asked; std::string file; }
      runs[] = {{0, {0, 1}, expected}, {2, {1, 0}, swapped}};
  for (const auto& r : runs) {
    const std::string path = work("example.eps");
    const SaveRun run = saveImage(filter, path, image, r.rowOrder);
    expect(run.result == RC_SUCCESS, "rowOrder %d: fltSave gave %d",
           static_cast<int>(r.rowOrder), static_cast<int>(run.result));
    expect(run.beginCalls == 1 && run.endCalls == 1,
           "rowOrder %d: beginConvert %d, endConvert %d calls",
           static_cast<int>(r.rowOrder), run.beginCalls, run.endCalls);
    expect(run.saveFlags == SAVE_FLAG_EPS, "saveFlags %#x",
           static_cast<unsigned>(run.saveFlags));
    expect(run.rowsAsked == r.asked, "rowOrder %d: rows asked in wrong order",
           static_cast<int>(r.rowOrder));
    Bytes written;
    expect(readFile(path, written), "cannot read %s", path.c_str());
    // Compared as exact bytes, CR LF included; on a difference the written text is printed so that
    // it can be held against the example.
    if (!expect(text(written) == r.file, "rowOrder %d: file differs (%u bytes)",
                static_cast<int>(r.rowOrder),
                static_cast<unsigned>(written.size())))
      std::printf("--- written ---\n%s--- end ---\n", text(written).c_str());
  }
}

void caseRoundTrip() {
  KernelBalance balance;
  const struct { int32_t width, height, rowOrder; } sizes[] = {
      {4, 2, 0}, {1, 1, 0}, {60, 2, 0}, {61, 3, 2}, {150, 4, 0}, {333, 7, 1}};
  // Each size gets its own seed, and so its own call of patternImage, as all of them are saved
  // under the same path.
  uint32_t seed = 1;
  for (const auto& s : sizes) {
    const Image image = patternImage(s.width, s.height, seed++);
    const std::string path = work("round.eps");
    const SaveRun save = saveImage(filter, path, image, s.rowOrder);
    // A failed save leaves nothing worth loading, so only this size is given up and the others
    // still run.
    if (!expect(save.result == RC_SUCCESS, "%dx%d: fltSave gave %d",
                static_cast<int>(s.width), static_cast<int>(s.height),
                static_cast<int>(save.result)))
      continue;
    // rowOrder 2 writes the last row first: that is the file's row 0.
    std::vector<Bytes> fileRows = image.rows;
    // Only order 2 reverses; the 333x7 image saved with order 1 must load in its original order.
    if (s.rowOrder == 2) fileRows.assign(image.rows.rbegin(), image.rows.rend());

    FileInfo info{};
    info.format = -1;
    const int32_t described = describeFile(filter, path, info);
    // Rows of the described bitmap are padded to 4 bytes: a width of 61 gives (488 + 31) / 32 * 4
    // = 64, so three rows make an imageSize of 192.
    const uint32_t rowBytes = (static_cast<uint32_t>(s.width) * 8 + 31) / 32 * 4;
    expect(described == RC_SUCCESS && info.format == EPS_FORMAT_RASTER &&
               info.width == s.width && info.height == s.height &&
               info.bitsPerPixel == 8 &&
               info.imageSize == rowBytes * static_cast<uint32_t>(s.height) &&
               std::strcmp(info.compression, "None") == 0,
           "%dx%d: fltInfo %d format %d size %dx%d bits %d imageSize %u",
           static_cast<int>(s.width), static_cast<int>(s.height),
           static_cast<int>(described), static_cast<int>(info.format),
           static_cast<int>(info.width), static_cast<int>(info.height),
           static_cast<int>(info.bitsPerPixel),
           static_cast<unsigned>(info.imageSize));

    LoadRun load = loadFile(filter, path, s.width);
    expect(load.result == RC_SUCCESS, "%dx%d: fltLoad gave %d",
           static_cast<int>(s.width), static_cast<int>(s.height),
           static_cast<int>(load.result));
    expect(load.rows == fileRows, "%dx%d: loaded rows differ from saved ones",
           static_cast<int>(s.width), static_cast<int>(s.height));
    // The count is checked first, so a load that delivered too few or too many rows fails without
    // the loop being entered.
    bool flagsRight = load.indices.size() == static_cast<size_t>(s.height);
    for (size_t y = 0; flagsRight && y < load.indices.size(); ++y) {
      // The first and last marks are added to the row flag independently: the only row of the 1x1
      // image must carry both, and a middle row neither.
      const int32_t want = ROW_FLAG_ROW | (y == 0 ? ROW_FLAG_FIRST : 0) |
                           (y + 1 == load.indices.size() ? ROW_FLAG_LAST : 0);
      flagsRight = load.indices[y] == static_cast<int32_t>(y) &&
                   load.flags[y] == want;
    }
    expect(flagsRight, "%dx%d: row indices or flags wrong",
           static_cast<int>(s.width), static_cast<int>(s.height));
    // Looked at before releaseBitmap, while the load's storage and palette are still held.
    expect(load.bitmap.width == s.width && load.bitmap.height == s.height &&
               (load.bitmap.flags & BITMAP_HAS_STORAGE) && load.bitmap.palette,
           "%dx%d: bitmap not prepared", static_cast<int>(s.width),
           static_cast<int>(s.height));
    releaseBitmap(load.bitmap);
  }
}

// Describes and loads one DOS EPS file; the failures are returned as text

}  // namespace winhost
