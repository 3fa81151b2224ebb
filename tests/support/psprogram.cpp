/*
 * Runs PostScript held in a string by writing it to a temporary file and handing that to the
 * interpreter, the describer or the image loader. Results are copied into plain strings and
 * vectors before the interpreter or palette that held them is given back. In a load, rowCallback
 * finds its host through userData, keeps each row and also stores it in the Bitmap when that has a
 * row to write to. The remaining functions make sample data and encode it as hex or ASCII85 for a
 * program's data section.
 */
#include "psprogram.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "frame/kernel.h"
#include "kernel/bitmapview.h"
#include "kernel/kernel_testing.h"
#include "ps/bounds.h"
#include "ps/capture.h"
#include "ps/interp.h"
#include "testhost.h"

namespace psprogram {

namespace {

void render(PsInterp* in, const PsObject& o, std::string* out, int depth) {
  char buffer[64];
  switch (o.type) {
    case PS_INTEGER:
      std::snprintf(buffer, sizeof buffer, "%d", o.integer);
      *out += buffer;
      break;
    case PS_REAL:
      // Whole values keep one decimal, so the real 3 renders as "3.0" and not like the integer 3;
      // from 1e9 up %g keeps the text short.
      if (o.real == std::floor(o.real) && std::fabs(o.real) < 1e9)
        std::snprintf(buffer, sizeof buffer, "%.1f", o.real);
      else
        std::snprintf(buffer, sizeof buffer, "%g", o.real);
      *out += buffer;
      break;
    case PS_BOOLEAN: *out += o.boolean ? "true" : "false"; break;
    case PS_NULL: *out += "null"; break;
    case PS_MARK: *out += "mark"; break;
    case PS_NAME: {
      const PsNameEntry& n = vmNameText(&in->vm, o.name);
      if (!psIsExec(o)) *out += "/";
      out->append(reinterpret_cast<const char*>(n.text), n.length);
      break;
    }
    case PS_STRING:
      *out += "(";
      out->append(reinterpret_cast<const char*>(o.bytes), o.length);
      *out += ")";
      break;
    case PS_ARRAY: {
      // The cut also ends the walk of an array that contains itself: depths 0 to 3 are written
      // out, and an array one deeper becomes "...".
      if (depth > 3) {
        *out += "...";
        break;
      }
      *out += psIsExec(o) ? "{" : "[";
      for (uint32_t i = 0; i < o.length; ++i) {
        if (i) *out += " ";
        render(in, o.elements[i], out, depth + 1);
      }
      *out += psIsExec(o) ? "}" : "]";
      break;
    }
    case PS_DICT: *out += "-dict-"; break;
    case PS_FILE: *out += "-file-"; break;
    case PS_SAVE: *out += "-save-"; break;
    case PS_OPERATOR:
      *out += "--";
      *out += psOperatorAt(o.op).name;
      *out += "--";
      break;
    default: *out += "-other-"; break;
  }
}

}  // namespace

std::string stackAfter(const std::string& program, int32_t* result) {
  testhost::TempDir dir;
  const std::string path = dir.path("p.ps");
  testhost::writeFile(path, program);
  const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  PsBudget budget{psbounds::MEMORY, psbounds::STEPS};
  auto* in = new PsInterp;
  PsCapture capture{};
  capture.mode = PS_CAPTURE_FIRST;
  int32_t r = psInterpInit(in, &budget, h);
  std::string out;
  if (r == PS_OK) {
    in->capture = &capture;
    r = psInterpRun(in);
    // The stack is rendered even when the run ended in an error, and before psInterpRelease, since
    // names are looked up in the interpreter's vm.
    for (uint32_t i = 0; i < in->osCount; ++i) {
      if (i) out += " ";
      render(in, in->os[i], &out, 0);
    }
  }
  psInterpRelease(in);
  delete in;
  krnClose(h);
  if (result) *result = r;
  return out;
}

Described describe(const std::string& program, bool list) {
  testhost::TempDir dir;
  const std::string path = dir.path("p.eps");
  testhost::writeFile(path, program);
  Described d;
  // The filler makes a field that psDescribeFile leaves unwritten show as A5 bytes instead of a
  // plausible zero.
  std::memset(&d.info, 0xA5, sizeof d.info);
  const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  // Placed after the host's own open, so that opens covers just the calls made inside
  // psDescribeFile.
  krnFailNth(KRN_FAULT_OPEN, 0);
  d.result = psDescribeFile(h, &d.info, list ? &d.list : nullptr);
  d.opens = krnCallCount(KRN_FAULT_OPEN);
  krnClose(h);
  return d;
}

namespace {

// Lives on load()'s stack, so its address in userData is good for that one psLoadFile call.
struct Host {
  Loaded* loaded;
  int32_t stopRow;
  int32_t stopResult;
};

int32_t HOSTAPI rowCallback(FltValue userData, Bitmap* bitmap, uint8_t* row, int32_t rowFlags,
                            int32_t rowIndex, int32_t rowCount, FltValue arg) {
  auto* host = reinterpret_cast<Host*>(userData);
  EXPECT_EQ(rowCount, 1);
  EXPECT_EQ(arg, static_cast<FltValue>(77));
  EXPECT_EQ(bitmap, &host->loaded->bitmap);
  // psLoadFile fills this through the pointer load() gave it, and width and bitsPerPixel must be
  // set before the first row arrives. The length rounds up: 10 pixels of 1 bit take 2 bytes.
  const FileInfo& info = host->loaded->info;
  const size_t length =
      (static_cast<size_t>(info.width) * static_cast<size_t>(info.bitsPerPixel) + 7) / 8;
  host->loaded->rows.emplace_back(row, row + length);
  // Store it as a host does: the whole padded row of the Bitmap's storage,
  // which may be longer than the image's row.
  if (uint8_t* to = krnBitmapRow(bitmap, rowIndex))
    std::memcpy(to, row, static_cast<size_t>(bitmapStorage(bitmap).stride));
  host->loaded->flags.push_back(rowFlags);
  host->loaded->indices.push_back(rowIndex);
  return rowIndex == host->stopRow ? host->stopResult : 1;
}

}  // namespace

Loaded load(const std::string& program, int32_t index, int32_t stopRow, int32_t stopResult,
            const FileInfo* described) {
  testhost::TempDir dir;
  const std::string path = dir.path("p.eps");
  testhost::writeFile(path, program);
  Loaded l;
  Host host{&l, stopRow, stopResult};
  LoadCall call{};
  call.fileName = path.c_str();
  call.bitmap = &l.bitmap;
  call.rowCallback = rowCallback;
  call.rowCallbackArg = 77;
  call.userData = reinterpret_cast<FltValue>(&host);
  call.readBufferSize = 4096;
  l.result = psLoadFile(&call, &l.info, index, &l.rowsHeld, nullptr, described);
  if (l.bitmap.palette) {
    int32_t count = 0;
    // Each entry takes four bytes; they are copied before krnFreePalette gives them back.
    const uint8_t* entries = krnPaletteEntries(l.bitmap.palette, &count);
    l.palette.assign(entries, entries + 4 * count);
    krnFreePalette(l.bitmap.palette);
  }
  // The Bitmap started out zeroed, so the flag means that the load gave it storage.
  if (l.bitmap.flags & BITMAP_HAS_STORAGE) krnFreeBitmap(&l.bitmap);
  return l;
}

std::vector<std::vector<uint8_t>> pattern(int32_t width, int32_t height, int32_t components,
                                          uint32_t seed) {
  std::vector<std::vector<uint8_t>> rows;
  uint32_t s = seed;
  for (int32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row;
    for (int32_t x = 0; x < width * components; ++x) {
      // The generator wraps at 2^32. Seed 7 first gives 3429651764, whose bits 16 to 23 are 108;
      // the xor with 0 at row 0, sample 0 leaves 108.
      s = s * 1103515245u + 12345u;
      row.push_back(static_cast<uint8_t>((s >> 16) ^ static_cast<uint32_t>(y * 31 + x)));
    }
    rows.push_back(row);
  }
  return rows;
}

std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& rows) {
  std::vector<uint8_t> all;
  for (const auto& r : rows) all.insert(all.end(), r.begin(), r.end());
  return all;
}

std::string hex(const std::vector<uint8_t>& bytes, size_t lineLength) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 15];
    // lineLength counts digits: 64 breaks after every 32 bytes, 0 never. It must be 0 or at least
    // 2, as half of it is the divisor.
    if (lineLength && (i + 1) % (lineLength / 2) == 0) out += '\n';
  }
  // The text ends in a line end in every case, so empty input gives one newline.
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

std::string ascii85(const std::vector<uint8_t>& all) {
  std::string a85;
  for (size_t i = 0; i < all.size(); i += 4) {
    uint32_t v = 0;
    const size_t n = all.size() - i < 4 ? all.size() - i : 4;
    // A short last group is filled up with zero bytes on the right.
    for (size_t k = 0; k < 4; ++k) v = v * 256 + (k < n ? all[i + k] : 0);
    char group[5];
    // Division yields the last digit first, so the group is filled from its end: "Man " becomes
    // "9jqo^".
    for (int k = 4; k >= 0; --k) {
      group[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    // n bytes need n + 1 characters: a lone FF gives "rr". A full group of zeros stays "!!!!!",
    // without the short form "z".
    a85.append(group, n + 1);
    // Full groups add five characters, so each multiple of 60 is passed with a remainder below 5
    // just once. The first break comes after 12 groups; newlines count in the size too.
    if (a85.size() % 60 < 5) a85 += "\n";
  }
  return a85;
}

}  // namespace psprogram
