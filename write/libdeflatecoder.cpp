#include "write/libdeflatecoder.h"

#include <libdeflate.h>

#include <cmath>
#include <cstring>
#include <new>

#include "write/deflatewalk.h"

namespace epswrite {

struct LibdeflateWorker {
  libdeflate_compressor* compressor = nullptr;
  libdeflate_compressor* smooth = nullptr;   // SMOOTH_LEVEL
  libdeflate_compressor* sampler = nullptr;  // level 1: noisy stripes, and the noise test
  DeflateWalker walker;
  std::vector<uint8_t> sample;
  LibdeflateCoder::Counts counts;

  ~LibdeflateWorker() {
    if (compressor) libdeflate_free_compressor(compressor);
    if (smooth) libdeflate_free_compressor(smooth);
    if (sampler) libdeflate_free_compressor(sampler);
  }
};

namespace {

constexpr size_t STORED_MAX = 65535;  // bytes a stored block
constexpr size_t SAMPLE = 64 * 1024;
// Above this share of bits left by Huffman coding, a stripe is noisy;
// below SMOOTH, smooth, and compressed at SMOOTH_LEVEL at least.  A
// photograph-like picture at 4096 x 4096 (clouds with sensor-like noise
// of 0 to 7 levels) has stripes near 0.375: at level 1 rather than 3 its
// file took half the processor time and grew from 2.3% to 8.9% over
// libpng's default writer's; the noisy ramp's (0.31 to 0.83) went from
// 5.3% to 4.4% larger, in 0.85 of the time.
constexpr double NOISY = 0.3;
constexpr double SMOOTH = 0.2;
constexpr int32_t SMOOTH_LEVEL = 6;

size_t storedBound(size_t n) { return n + 5 * (n / STORED_MAX + 1); }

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

// The bits a byte that Huffman coding by the bytes' own frequencies would
// leave, over 8: near 1 for noise.
double huffmanShare(const uint8_t* in, size_t n) {
  if (n == 0) return 0;
  uint32_t counts[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][in[i]];
    ++counts[1][in[i + 1]];
    ++counts[2][in[i + 2]];
    ++counts[3][in[i + 3]];
  }
  for (; i < n; ++i) ++counts[0][in[i]];
  double bits = 0;
  const double total = static_cast<double>(n);
  for (int b = 0; b < 256; ++b) {
    const uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
    if (c) bits += c * std::log2(total / c);
  }
  return bits / (8 * total);
}

// Noise to deflate: Huffman coding would save less than 2%, and a sample
// from the middle, with its repeats, does not compress by 2% either.
bool incompressible(const uint8_t* in, size_t n, double share, LibdeflateWorker* w) {
  if (n < 4 * SAMPLE || share < 0.98) return false;
  const uint8_t* sample = in + (n - SAMPLE) / 2;
  const size_t room = SAMPLE - SAMPLE / 50;
  return libdeflate_deflate_compress(w->sampler, sample, SAMPLE, w->sample.data(), room) == 0;
}

}  // namespace

LibdeflateCoder::LibdeflateCoder(int32_t level)
    : level_(level < 1 ? 1 : level > 12 ? 12 : level) {}

LibdeflateCoder::~LibdeflateCoder() = default;

bool LibdeflateCoder::start(int32_t workers) {
  if (workers < 1) return false;
  try {
    workers_.clear();
    for (int32_t i = 0; i < workers; ++i) {
      auto w = std::make_unique<LibdeflateWorker>();
      // The level 1 compressor serves every worker's noise test; the
      // others are made at their first stripe.
      w->sampler = libdeflate_alloc_compressor(1);
      w->sample.resize(SAMPLE);
      if (!w->sampler || !w->walker.ready()) return false;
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
  const double share = huffmanShare(in, n);
  if (incompressible(in, n, share, w) && writeStored(in, n, last, out, room, written)) {
    ++w->counts.stored;
    return true;
  }
  // Where Huffman coding leaves more than NOISY of the bits, as in noisy
  // photographs, the matches that higher levels look for are few and short:
  // level 1 is twice as fast there, and its files at most a few percent
  // larger.  Where it
  // leaves a fifth or less, the matches are most of the gain, and long:
  // a higher level finds them, and is fast on such data all the same.
  libdeflate_compressor* c = w->sampler;
  if (share <= NOISY) {
    const bool smooth = share < SMOOTH;
    libdeflate_compressor** made = smooth ? &w->smooth : &w->compressor;
    if (!*made)
      *made = libdeflate_alloc_compressor(smooth && level_ < SMOOTH_LEVEL ? SMOOTH_LEVEL : level_);
    if (!*made) {
      ++w->counts.declined;  // out of memory: zlib, then
      return false;
    }
    c = *made;
  }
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

LibdeflateCoder::Counts LibdeflateCoder::counts() const {
  Counts all;
  for (const auto& w : workers_) {
    all.compressed += w->counts.compressed;
    all.stored += w->counts.stored;
    all.declined += w->counts.declined;
  }
  return all;
}

}  // namespace epswrite
