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
      std::memset(out, 0, packedBytes(w, static_cast<uint64_t>(bits)));
      for (size_t j = 0; j < w; ++j)
        packedPut(out, j, bits, packedAt(in, w - 1 - j, bits));
  }
}

void orientedRow(const uint8_t* raster, const Plan& plan, int32_t r,
                 uint8_t* out) {
  const size_t stride = plan.rasterRowBytes;
  const auto w = static_cast<size_t>(plan.width);
  const auto h = static_cast<size_t>(plan.height);
  const auto row = static_cast<size_t>(r);
  if (!plan.orient.turn) {
    const uint8_t* in = raster + stride * (plan.orient.flipY ? h - 1 - row : row);
    if (plan.orient.mirrorX) mirrorRow(in, out, plan.width, plan.outBits);
    else std::memcpy(out, in, stride);
    return;
  }
  // Delivered row r is raster column x; its pixel j is raster row y(j).
  const size_t x = plan.orient.flipY ? w - 1 - row : row;
  const bool up = plan.orient.mirrorX;
  auto rowOf = [&](size_t j) { return raster + stride * (up ? h - 1 - j : j); };
  switch (plan.outBits) {
    case 8: gatherBytes<1>(out, h, [&](size_t j) { return rowOf(j) + x; }); break;
    case 24: gatherBytes<3>(out, h, [&](size_t j) { return rowOf(j) + 3 * x; }); break;
    case 32: gatherBytes<4>(out, h, [&](size_t j) { return rowOf(j) + 4 * x; }); break;
    default:
      std::memset(out, 0, plan.outRowBytes);
      for (size_t j = 0; j < h; ++j)
        packedPut(out, j, plan.outBits, packedAt(rowOf(j), x, plan.outBits));
  }
}

}  // namespace psimage
