// libFuzzer target: image capture with parameters and data from the input.
//
// The first 40 bytes choose the parameters, wide of what the evaluator
// checks (any bits, space, component count, Decode with NaN and infinities,
// Indexed base, hival and lookup length, matrices of every orientation and
// none, a budget); the rest is the data, fed in chunks whose sizes come
// from the data too, to one or several sources.  Checked: every delivered
// row is read whole (the sanitizers see a short buffer), rows come in
// order, a finished image delivers exactly its height, and the kernel and
// the budget get back all they gave.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "frame/kernel.h"
#include "kernel/kernel_testing.h"
#include "ps/image.h"

namespace {

struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint32_t u16() { return byte() | static_cast<uint32_t>(byte()) << 8; }
};

struct Sink {
  size_t rowBytes;
  int32_t next = 0;
  int32_t stopAt;
  uint32_t sum = 0;
};

int32_t row(void* arg, const uint8_t* bytes, int32_t index) {
  auto* s = static_cast<Sink*>(arg);
  if (index != s->next) std::abort();
  ++s->next;
  for (size_t i = 0; i < s->rowBytes; ++i) s->sum += bytes[i];
  return index == s->stopAt ? 5 : 1;
}

double decodeValue(uint8_t b) {
  static const double values[] = {0, 1, 0.5, -1, 2, 255, 4095, 100, -128, 127,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  1e300, -3.25, 65535};
  return values[b & 15];
}

void matrices(uint8_t b, double w, double h, double* im, double* ctm) {
  const double upright[6] = {w, 0, 0, -h, 0, h};
  std::memcpy(im, upright, sizeof upright);
  static const double ctms[][6] = {
      {1, 0, 0, 1, 0, 0},   {-1, 0, 0, 1, 0, 0}, {1, 0, 0, -1, 0, 0},
      {-1, 0, 0, -1, 0, 0}, {0, 1, -1, 0, 0, 0}, {0, -1, 1, 0, 0, 0},
      {0, 1, 1, 0, 0, 0},   {0, -1, -1, 0, 0, 0}, {1, 0, 0.5, 1, 0, 0},
      {0, 0, 0, 0, 0, 0},   {1e308, 0, 0, 1e308, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0, 1, 0, 0}};
  std::memcpy(ctm, ctms[b % 12], sizeof ctms[0]);
  if (b & 0x80) im[0] = im[3] = 0;  // degenerate
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in{data, size};
  PsImageParams p{};
  static const int32_t bitsChoice[] = {1, 2, 4, 8, 12, 16, 3, 0};
  static const int32_t spaces[] = {1, 3, 4, 5, 6, 7, 2, 0};
  const uint8_t shape = in.byte();
  // Mostly small; now and then a width or height near the 32-bit limit
  // (refused or short of budget, never delivered row by row).
  p.width = static_cast<int32_t>(in.u16() % 300) - 2;
  p.height = static_cast<int32_t>(in.u16() % 300) - 2;
  if (shape & 1) p.width = std::numeric_limits<int32_t>::max() - (in.byte() & 3);
  if (shape & 2) p.width = static_cast<int32_t>(in.u16()) << 12;
  const bool tall = (shape & 4) != 0;
  if (tall) p.height = static_cast<int32_t>(in.u16()) << 14;
  p.bitsPerComponent = bitsChoice[in.byte() & 7];
  p.space = spaces[in.byte() & 7];
  const uint8_t flags = in.byte();
  p.components = flags & 8 ? (flags & 7) : (p.space == 3 || p.space == 5 ? 3 : p.space == 4 ? 4 : 1);
  p.multipleSources = (flags & 16) != 0;
  p.hasDecode = (flags & 32) != 0;
  p.maskPaintsOnes = (flags & 64) != 0;
  for (double& d : p.decode) d = decodeValue(in.byte());
  p.baseSpace = spaces[in.byte() & 7];
  p.hival = static_cast<int32_t>(in.u16() % 4200) - 50;
  std::vector<uint8_t> lookup(in.u16() % 13000);
  for (size_t i = 0; i < lookup.size(); ++i) lookup[i] = static_cast<uint8_t>(i * 31);
  p.lookup = lookup.empty() && (flags & 128) ? nullptr : lookup.data();
  p.lookupLength = lookup.size();
  for (double& v : p.whitePoint) v = 0.9 + decodeValue(in.byte()) * 0.01;
  for (double& v : p.range) v = decodeValue(in.byte());
  matrices(in.byte(), p.width, p.height, p.imageMatrix, p.ctm);
  const uint64_t budgetBytes = static_cast<uint64_t>(in.u16()) << 10;  // to 64 MiB
  const int32_t stopAt = static_cast<int32_t>(in.byte()) - 10;
  const uint8_t chunking = in.byte();

  PsImageFormat format{};
  if (!psImageFormat(&p, &format)) {
    PsBudget budget{budgetBytes, 0};
    int32_t error = 0;
    Sink sink{0, 0, -1};
    if (psImageBegin(&p, &format, PsImageSink{row, &sink, nullptr, 0}, &budget, &error)) std::abort();
    if (error != -9 || budget.bytesLeft != budgetBytes) std::abort();
    return 0;
  }
  if (format.width <= 0 || format.height <= 0 || format.paletteCount < 0 ||
      format.paletteCount > 256)
    std::abort();
  // A streamed image with rows the data never held is filled to its
  // height; keep that within a fuzz run's time (the evaluator bounds the
  // area before it begins).
  if (static_cast<uint64_t>(format.width) * static_cast<uint64_t>(format.height) > (1u << 22) &&
      !format.wholeImage)
    return 0;
  // A held image is turned pixel by pixel at the end: up to the budget's
  // 64 MiB, 512 million 1-bit pixels, seconds under the fuzzer's
  // instrumentation.  Larger held images are the tests' and benchmarks'.
  if (static_cast<uint64_t>(format.width) * static_cast<uint64_t>(format.height) > (1u << 25))
    return 0;

  Sink sink{(static_cast<size_t>(format.width) * static_cast<size_t>(format.bitsPerPixel) + 7) / 8,
            0, stopAt};
  PsBudget budget{budgetBytes, 0};
  int32_t error = 0;
  PsImageReader* reader = psImageBegin(&p, &format, PsImageSink{row, &sink, nullptr, 0}, &budget, &error);
  if (!reader) {
    if (error != -1 || budget.bytesLeft != budgetBytes || krnLiveBlocks() != 0) std::abort();
    return 0;
  }
  const int32_t sources = p.multipleSources ? 4 : 1;  // one more than any space has
  int32_t result = 1;
  int32_t component = 0;
  while (in.at < in.size && (result == 1 || result == -9)) {
    const size_t chunk = chunking & 1 ? 1 + (in.byte() % 64) : 1 + in.u16() * (chunking >> 1);
    const size_t n = in.size - in.at < chunk ? in.size - in.at : chunk;
    result = psImageFeed(reader, component, data + in.at, n);
    in.at += n;
    component = (component + 1) % sources;
  }
  int32_t fed = -1;
  const int32_t finished = psImageFinish(reader, &fed);
  if (fed < 0 || fed > p.height) std::abort();
  if (finished == 1 && sink.next != format.height) std::abort();
  if (finished == 1 && stopAt >= 0 && stopAt < format.height) std::abort();
  psImageDestroy(reader, &budget);
  if (budget.bytesLeft != budgetBytes || krnLiveBlocks() != 0) std::abort();
  return 0;
}
