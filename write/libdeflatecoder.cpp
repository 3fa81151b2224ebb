#include "write/libdeflatecoder.h"

#include <libdeflate.h>

#include <cstring>
#include <new>

#include "write/deflatewalk.h"
#include "write/literalblock.h"

namespace epswrite {

struct LibdeflateWorker {
  libdeflate_compressor* compressor = nullptr;
  libdeflate_compressor* smooth = nullptr;  // SMOOTH_LEVEL
  libdeflate_compressor* fastest = nullptr; // level 1: the repeats test, and stripes of repeats
  std::unique_ptr<uint8_t[]> sample;        // SAMPLE_ROOM bytes
  DeflateWalker walker;
  LiteralBlock plan;
  LibdeflateCoder::Counts counts;

  ~LibdeflateWorker() {
    if (compressor) libdeflate_free_compressor(compressor);
    if (smooth) libdeflate_free_compressor(smooth);
    if (fastest) libdeflate_free_compressor(fastest);
  }
};

namespace {

constexpr size_t STORED_MAX = 65535;  // bytes a stored block
// Above this share of bits left by Huffman coding, a stripe is noisy, and
// coded as literals alone (write/literalblock.h); below SMOOTH, smooth, and
// compressed at SMOOTH_LEVEL at least.  On noisy stripes the matches that
// deflate finds are few and short: a photograph-like picture at 4096 x 4096
// (clouds with sensor-like noise of 0 to 7 levels), whose stripes lie near
// 0.375, came out 8.9% larger than libpng's default writer's at libdeflate's
// level 1 and 2.3% at level 3, but 1% smaller as literals, and noise over a
// ramp (stripes of 0.31 to 0.83) 4.4% larger at level 1, 5% smaller as
// literals, in a fraction of the time.
constexpr double NOISY = 0.3;
constexpr double SMOOTH = 0.2;
constexpr int32_t SMOOTH_LEVEL = 6;

// Bytes from the middle of a noisy stripe that libdeflate's level 1 tries,
// to find repeats that Huffman coding alone cannot use (runs of many
// values, a pattern over and over), whose bytes spread evenly all the same.
constexpr size_t SAMPLE = 16 * 1024;
constexpr size_t SAMPLE_ROOM = SAMPLE + SAMPLE / 8;

size_t storedBound(size_t n) { return n + 5 * (n / STORED_MAX + 1); }
// What writeStored writes for n bytes.
size_t storedBytes(size_t n) { return n + 5 * (n == 0 ? 1 : (n + STORED_MAX - 1) / STORED_MAX); }

// Stored blocks of in[0 .. n), from a byte boundary; the last one final if
// `last` (an empty final block for no bytes).
bool writeStored(const uint8_t* in, size_t n, bool last, uint8_t* out, size_t room,
                 size_t* written) {
  if (room < storedBound(n)) return false;
  size_t at = 0;
  do {
    const size_t len = n < STORED_MAX ? n : STORED_MAX;
    n -= len;
    out[at] = last && n == 0 ? 1 : 0;  // BFINAL, BTYPE 00, and the bits to the boundary
    out[at + 1] = static_cast<uint8_t>(len);
    out[at + 2] = static_cast<uint8_t>(len >> 8);
    out[at + 3] = static_cast<uint8_t>(~len);
    out[at + 4] = static_cast<uint8_t>(~len >> 8);
    if (len) std::memcpy(out + at + 5, in, len);
    in += len;
    at += 5 + len;
  } while (n > 0);
  *written = at;
  return true;
}

}  // namespace

LibdeflateCoder::LibdeflateCoder(int32_t level)
    : level_(level < 1 ? 1 : level > 12 ? 12 : level) {}

LibdeflateCoder::~LibdeflateCoder() = default;

bool LibdeflateCoder::start(int32_t workers) {
  if (workers < 1) return false;
  try {
    workers_.clear();
    // The compressors are made at a worker's first stripe that needs one.
    for (int32_t i = 0; i < workers; ++i) {
      auto w = std::make_unique<LibdeflateWorker>();
      if (!w->walker.ready()) return false;
      workers_.push_back(std::move(w));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

size_t LibdeflateCoder::bound(size_t n) const {
  // libdeflate's bound for any of its compressors, and the stored block
  // that joins.
  const size_t deflated = libdeflate_deflate_compress_bound(nullptr, n);
  const size_t stored = storedBound(n);
  return (deflated > stored ? deflated : stored) + 8;
}

bool LibdeflateCoder::code(int32_t worker, const uint8_t* in, size_t n, bool last, uint8_t* out,
                           size_t room, size_t* written) {
  if (worker < 0 || static_cast<size_t>(worker) >= workers_.size() || room < 8) return false;
  LibdeflateWorker* w = workers_[static_cast<size_t>(worker)].get();
  uint32_t counts[256];
  countBytes(in, n, counts);
  const double share = huffmanShare(counts, n);
  bool repeats = false;
  if (share > NOISY) {
    // Literals, unless they would not be smaller than the bytes stored
    // (noise); unless, in either case, the sample shows repeats that
    // deflate makes a twentieth smaller still.
    planLiteralBlock(counts, &w->plan);
    const uint64_t literal = literalBlockBytes(w->plan, last);
    const uint64_t stored = storedBytes(n);
    const uint64_t plain = literal < stored ? literal : stored;
    if (!w->fastest) w->fastest = libdeflate_alloc_compressor(1);
    if (!w->sample) w->sample.reset(new (std::nothrow) uint8_t[SAMPLE_ROOM]);
    if (!w->fastest || !w->sample) {
      ++w->counts.declined;
      return false;
    }
    const size_t take = n < SAMPLE ? n : SAMPLE;
    // As large as the plain bytes a sample's share would be, less a
    // twentieth: no room, no repeats that pay.
    const uint64_t target = plain * take / (n ? n : 1) * 19 / 20;
    const size_t sampleRoom = static_cast<size_t>(target < SAMPLE_ROOM ? target : SAMPLE_ROOM);
    repeats = sampleRoom > 0 && libdeflate_deflate_compress(w->fastest, in + (n - take) / 2, take,
                                                      w->sample.get(), sampleRoom) != 0;
  }
  if (share > NOISY && !repeats) {
    if (literalBlockBytes(w->plan, last) < storedBytes(n) &&
        writeLiteralBlock(w->plan, in, n, last, out, room, written)) {
      ++w->counts.literal;
      return true;
    }
    if (writeStored(in, n, last, out, room, written)) {
      ++w->counts.stored;
      return true;
    }
  }
  // Where Huffman coding leaves a fifth of the bits or less, the matches
  // are most of the gain, and long: a higher level finds them, and is fast
  // on such data all the same.
  // Repeats in noisy bytes are found at level 1 as well as higher, and
  // faster.
  const bool smooth = share < SMOOTH;
  libdeflate_compressor** made = repeats ? &w->fastest : smooth ? &w->smooth : &w->compressor;
  if (!*made)
    *made = libdeflate_alloc_compressor(smooth && level_ < SMOOTH_LEVEL ? SMOOTH_LEVEL : level_);
  if (!*made) {
    ++w->counts.declined;  // out of memory: zlib, then
    return false;
  }
  libdeflate_compressor* c = *made;
  // Room kept for the stored block that joins.
  size_t got = libdeflate_deflate_compress(c, in, n, out, room - 5);
  DeflateEnd end;
  if (got == 0 || !w->walker.walk(out, got, n, &end)) {
    ++w->counts.declined;
    return false;
  }
  if (!last) {
    out[end.finalBlockBit >> 3] &= static_cast<uint8_t>(~(1u << (end.finalBlockBit & 7u)));
    // An empty stored block: its three header bits, all zero, fit in the
    // last byte's zero padding if it has three bits; else they take a byte
    // of their own.  Its length and complement then start at a boundary.
    if (static_cast<uint64_t>(got) * 8 - end.endBit < 3) out[got++] = 0;
    static const uint8_t empty[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(out + got, empty, 4);
    got += 4;
  }
  ++w->counts.compressed;
  *written = got;
  return true;
}

uint32_t LibdeflateCoder::adler32(uint32_t adler, const uint8_t* in, size_t n) const {
  return libdeflate_adler32(adler, in, n);
}

uint32_t LibdeflateCoder::crc32(uint32_t crc, const uint8_t* in, size_t n) const {
  return libdeflate_crc32(crc, in, n);
}

LibdeflateCoder::Counts LibdeflateCoder::counts() const {
  Counts all;
  for (const auto& w : workers_) {
    all.compressed += w->counts.compressed;
    all.stored += w->counts.stored;
    all.declined += w->counts.declined;
    all.literal += w->counts.literal;
  }
  return all;
}

}  // namespace epswrite
