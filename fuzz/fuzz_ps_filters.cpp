// libFuzzer target: the PostScript evaluator's decode filters, alone and
// in chains, on arbitrary data.
//
// Input: byte 0 gives the number of stages (1 to 3) and the read size; each
// stage then takes three bytes, the filter (low nibble of the first), its
// parameters (the rest of the first, the second) and Columns (the third);
// an end string for SubFileDecode is taken from the bytes after.  What is left is the stream, given by a source in chunks of
// a size the first byte also picks.  Every read result must be in range,
// a final result must stay, the output must keep to its limit, and after
// the stages are destroyed the budget and the kernel must be whole again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/kernel_testing.h"
#include "ps/filters.h"

namespace {

struct MemSource {
  PsStream head;
  const uint8_t* data;
  size_t size, pos, chunk;
};

int32_t memRead(PsStream* s, uint8_t* buffer, int32_t count) {
  auto* m = reinterpret_cast<MemSource*>(s);
  if (m->pos >= m->size) return PS_STREAM_END;
  size_t n = m->size - m->pos;
  if (n > static_cast<size_t>(count)) n = static_cast<size_t>(count);
  if (n > m->chunk) n = m->chunk;
  std::memcpy(buffer, m->data + m->pos, n);
  m->pos += n;
  return static_cast<int32_t>(n);
}

const PsStreamOps MEM_OPS = {memRead, nullptr, nullptr};

const char* const NAMES[] = {"ASCIIHexDecode", "ASCII85Decode",  "RunLengthDecode",
                             "LZWDecode",      "FlateDecode",    "DCTDecode",
                             "CCITTFaxDecode", "SubFileDecode",  "ReusableStreamDecode"};
constexpr size_t FILTERS = sizeof(NAMES) / sizeof(NAMES[0]);

PsFilterParams paramsFrom(uint8_t a, uint8_t b, uint8_t c) {
  PsFilterParams p{};
  // Predictors (Flate, LZW): none, TIFF, or a PNG one, of small shapes.
  static const int32_t predictors[] = {1, 2, 10, 11, 12, 13, 14, 15};
  static const int32_t bits[] = {1, 2, 4, 8, 16, 8, 8, 3};
  p.hasPredictor = a & 0x10;
  p.predictor = predictors[b & 7];
  p.hasColors = p.hasBitsPerComponent = true;
  p.colors = 1 + (b >> 3 & 3);
  p.bitsPerComponent = bits[b >> 5 & 7];
  // Columns: small ones, and the widths of faxes and scans.
  static const int32_t widths[] = {1728, 2048, 2432, 3456, 4000, 5000, 1, 8};
  p.hasColumns = true;
  p.columns = c < 200 ? 1 + c : widths[c % 8];
  p.hasEarlyChange = a & 0x20;
  p.earlyChange = (a >> 6) & 1;
  // CCITTFax.
  static const int32_t ks[] = {-1, 0, 1, 4};
  p.hasK = true;
  p.k = ks[(a >> 4) & 3];
  p.hasEndOfLine = p.hasEncodedByteAlign = p.hasEndOfBlock = p.hasBlackIs1 = true;
  p.endOfLine = a & 0x40;
  p.encodedByteAlign = a & 0x80;
  p.endOfBlock = b & 1;
  p.blackIs1 = b & 2;
  p.hasRows = b & 4;
  p.rows = b >> 3;
  p.hasDamagedRowsBeforeError = b & 8;
  p.damagedRowsBeforeError = 2;
  // DCT.
  p.hasColorTransform = a & 0x20;
  p.colorTransform = (a >> 6) & 1;
  p.subFileCount = b & 3;
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t stages = 1 + data[0] % 3;
  const int32_t readSize = (data[0] & 0x80) ? 1 + (data[0] >> 2 & 7) : 4096;
  const size_t chunk = (data[0] & 0x40) ? 1 + (data[0] >> 3 & 7) : 1 << 20;
  size_t at = 1;
  struct Stage {
    const char* name;
    PsFilterParams params;
  };
  std::vector<Stage> chain;
  for (size_t i = 0; i < stages && at + 3 <= size; ++i) {
    const uint8_t a = data[at], b = data[at + 1], c = data[at + 2];
    at += 3;
    Stage s{NAMES[(a & 15) % FILTERS], paramsFrom(a, b, c)};
    if (std::strcmp(s.name, "SubFileDecode") == 0) {
      const size_t length = b >> 4 & 7;
      if (length > 0 && at + length <= size) {
        s.params.subFileString = data + at;
        s.params.subFileStringLength = static_cast<int32_t>(length);
        at += length;
      }
    }
    chain.push_back(s);
  }

  constexpr uint64_t LIMIT = 256u << 10;
  PsBudget budget{64u << 20, 1u << 20};
  const uint64_t before = budget.bytesLeft;
  MemSource src{{&MEM_OPS, nullptr}, data + at, size - at, 0, chunk};
  std::vector<PsStream*> open;
  PsStream* top = &src.head;
  for (const Stage& s : chain) {
    int32_t error = 0;
    PsStream* f = psOpenDecodeFilter(s.name, std::strlen(s.name), &s.params, top, LIMIT,
                                     &budget, &error);
    if (!f) {
      if (error != PS_FILTER_BAD_PARAM && error != PS_FILTER_NO_MEMORY) std::abort();
      break;
    }
    open.push_back(f);
    top = f;
  }
  if (!open.empty()) {
    std::vector<uint8_t> buffer(static_cast<size_t>(readSize));
    uint64_t total = 0;
    int32_t r;
    while ((r = top->ops->read(top, buffer.data(), readSize)) > 0) {
      if (r > readSize) std::abort();
      total += static_cast<uint64_t>(r);
      if (total > LIMIT) std::abort();
    }
    if (r < PS_STREAM_LIMIT) std::abort();
    if (top->ops->read(top, buffer.data(), readSize) != r) std::abort();
    if (top->ops->reset && top->ops->reset(top) == 0 &&
        top->ops->read(top, buffer.data(), readSize) < PS_STREAM_LIMIT)
      std::abort();
    (void)psFilterUnused(top);
  }
  for (size_t i = open.size(); i-- > 0;) open[i]->ops->destroy(open[i], &budget);
  if (budget.bytesLeft != before) std::abort();
  if (krnLiveBlocks() != 0) std::abort();
  return 0;
}
