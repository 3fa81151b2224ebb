#include "ps/image/turn.h"

#include <cstring>

namespace psimage {

namespace {

// Pixel access on packed rows of 1 or 4 bits (most significant first).
inline uint32_t packedAt(const uint8_t* row, size_t x, int32_t bits) {
  if (bits == 1) return (row[x >> 3] >> (7 - (x & 7))) & 1u;
  return (row[x >> 1] >> (x & 1 ? 0 : 4)) & 15u;
}

// Into a row that was zeroed.
inline void packedPut(uint8_t* row, size_t x, int32_t bits, uint32_t v) {
  if (bits == 1) row[x >> 3] |= static_cast<uint8_t>(v << (7 - (x & 7)));
  else row[x >> 1] |= static_cast<uint8_t>(v << (x & 1 ? 0 : 4));
}

// Pixel j of `out`, for every j below `count`, is the BYTES-byte pixel at
// at(j).
template <size_t BYTES, typename At>
void gatherBytes(uint8_t* out, size_t count, At at) {
  for (size_t j = 0; j < count; ++j) {
    const uint8_t* p = at(j);
    for (size_t b = 0; b < BYTES; ++b) out[BYTES * j + b] = p[b];
  }
}

}  // namespace

void mirrorRow(const uint8_t* in, uint8_t* out, int32_t width, int32_t bits) {
  const auto w = static_cast<size_t>(width);
  switch (bits) {
    case 8: gatherBytes<1>(out, w, [&](size_t j) { return in + (w - 1 - j); }); break;
    case 24: gatherBytes<3>(out, w, [&](size_t j) { return in + 3 * (w - 1 - j); }); break;
    case 32: gatherBytes<4>(out, w, [&](size_t j) { return in + 4 * (w - 1 - j); }); break;
    default:
      // The row fits: it is no longer than the plan's checked row sizes.
      std::memset(out, 0, static_cast<size_t>(packedBytes(w, static_cast<uint64_t>(bits))));
      for (size_t j = 0; j < w; ++j)
        packedPut(out, j, bits, packedAt(in, w - 1 - j, bits));
  }
}

namespace {

// Delivered rows of a turn of 1- or 4-bit pixels, raster columns x0,
// x0 + step, ...: one pass down the raster, as for whole bytes below.  A
// row at a time would walk the whole raster once for every delivered row,
// a cache miss for each pixel.
void turnedPackedBlock(const uint8_t* raster, const Plan& plan, size_t x0,
                       ptrdiff_t step, size_t count, uint8_t* out) {
  const size_t rasterStride = plan.rasterRowBytes;
  const size_t stride = blockStride(plan);
  const auto h = static_cast<size_t>(plan.height);
  const int32_t bits = plan.outBits;
  for (size_t i = 0; i < count; ++i) std::memset(out + stride * i, 0, plan.outRowBytes);
  for (size_t j = 0; j < h; ++j) {
    const uint8_t* in = raster + rasterStride * (plan.orient.mirrorX ? h - 1 - j : j);
    for (size_t i = 0; i < count; ++i) {
      const size_t x = x0 + static_cast<size_t>(step * static_cast<ptrdiff_t>(i));
      packedPut(out + stride * i, j, bits, packedAt(in, x, bits));
    }
  }
}

// Delivered rows of a turn whose raster columns are x0, x0 + step, ...:
// one pass down the raster fills all of them.
template <size_t BYTES>
void turnedBlock(const uint8_t* raster, const Plan& plan, size_t x0,
                 ptrdiff_t step, size_t count, uint8_t* out) {
  const size_t rasterStride = plan.rasterRowBytes;
  const size_t stride = blockStride(plan);
  const auto h = static_cast<size_t>(plan.height);
  // The raster lines are a row apart, too far for the hardware to guess:
  // ask for the ones a few rows ahead while this one is copied.
  constexpr size_t AHEAD = 8;
  const size_t first = BYTES * (step < 0 ? x0 + 1 - count : x0);
  for (size_t j = 0; j < h; ++j) {
    const size_t y = plan.orient.mirrorX ? h - 1 - j : j;
    const uint8_t* in = raster + rasterStride * y;
    if (j + AHEAD < h) {
      const size_t ahead = plan.orient.mirrorX ? y - AHEAD : y + AHEAD;
      __builtin_prefetch(raster + rasterStride * ahead + first);
      __builtin_prefetch(raster + rasterStride * ahead + first + BYTES * count - 1);
    }
    for (size_t i = 0; i < count; ++i) {
      const size_t x = x0 + static_cast<size_t>(step * static_cast<ptrdiff_t>(i));
      const uint8_t* p = in + BYTES * x;
      uint8_t* to = out + stride * i + BYTES * j;
      for (size_t b = 0; b < BYTES; ++b) to[b] = p[b];
    }
  }
}

}  // namespace

void orientedRows(const uint8_t* raster, const Plan& plan, int32_t first,
                  int32_t count, uint8_t* out) {
  const size_t stride = plan.rasterRowBytes;
  const auto w = static_cast<size_t>(plan.width);
  const auto h = static_cast<size_t>(plan.height);
  const auto r0 = static_cast<size_t>(first);
  const auto n = static_cast<size_t>(count);
  if (!plan.orient.turn) {
    for (size_t i = 0; i < n; ++i) {
      const size_t row = r0 + i;
      const uint8_t* in = raster + stride * (plan.orient.flipY ? h - 1 - row : row);
      uint8_t* to = out + blockStride(plan) * i;
      if (plan.orient.mirrorX) mirrorRow(in, to, plan.width, plan.outBits);
      else std::memcpy(to, in, stride);
    }
    return;
  }
  // Delivered row r is raster column x(r); its pixel j is raster row y(j).
  const size_t x0 = plan.orient.flipY ? w - 1 - r0 : r0;
  const ptrdiff_t step = plan.orient.flipY ? -1 : 1;
  switch (plan.outBits) {
    case 8: turnedBlock<1>(raster, plan, x0, step, n, out); break;
    case 24: turnedBlock<3>(raster, plan, x0, step, n, out); break;
    case 32: turnedBlock<4>(raster, plan, x0, step, n, out); break;
    default: turnedPackedBlock(raster, plan, x0, step, n, out);
  }
}

}  // namespace psimage
