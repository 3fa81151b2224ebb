#include "host/pngfilter.h"

#include <cstdlib>
#include <cstring>

namespace host {

namespace {

inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The filters over the whole row as plain loops of independent bytes, each
// reading only the unfiltered rows, so the compiler vectorises them.
void sub(const uint8_t* row, size_t n, size_t bpp, uint8_t* out) {
  const size_t head = bpp < n ? bpp : n;
  std::memcpy(out, row, head);
  for (size_t i = head; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
}

void up(const uint8_t* row, const uint8_t* above, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
}

void average(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint8_t* out) {
  const size_t head = bpp < n ? bpp : n;
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - (above[i] >> 1));
  for (size_t i = head; i < n; ++i)
    out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + above[i]) >> 1));
}

void paethRow(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint8_t* out) {
  const size_t head = bpp < n ? bpp : n;
  for (size_t i = 0; i < head; ++i) out[i] = static_cast<uint8_t>(row[i] - above[i]);
  for (size_t i = head; i < n; ++i)
    out[i] = static_cast<uint8_t>(row[i] - paeth(row[i - bpp], above[i], above[i - bpp]));
}

// The sum of the bytes taken as signed, libpng's measure of a filtered row.
uint64_t cost(const uint8_t* f, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int v = static_cast<int8_t>(f[i]);
    sum += static_cast<uint32_t>(v < 0 ? -v : v);
  }
  return sum;
}

}  // namespace

void pngFilterRow(const uint8_t* row, const uint8_t* above, size_t n, size_t bpp,
                  bool adaptive, uint8_t* scratch, uint8_t* out) {
  if (bpp == 0) bpp = 1;
  if (!adaptive) {
    out[0] = PNG_NONE;
    std::memcpy(out + 1, row, n);
    return;
  }
  if (!above) {
    // Above the first row is zeros: Up is None, Paeth is Sub, and Average
    // halves the left neighbour.  Sub is what is left to try.
    sub(row, n, bpp, scratch);
    if (cost(scratch, n) < cost(row, n)) {
      out[0] = PNG_SUB;
      std::memcpy(out + 1, scratch, n);
    } else {
      out[0] = PNG_NONE;
      std::memcpy(out + 1, row, n);
    }
    return;
  }
  uint8_t* cand[4] = {scratch, scratch + n, scratch + 2 * n, scratch + 3 * n};
  sub(row, n, bpp, cand[0]);
  up(row, above, n, cand[1]);
  average(row, above, n, bpp, cand[2]);
  paethRow(row, above, n, bpp, cand[3]);
  const uint8_t* best = row;
  uint8_t type = PNG_NONE;
  uint64_t least = cost(row, n);
  for (int k = 0; k < 4; ++k) {
    const uint64_t c = cost(cand[k], n);
    if (c < least) {
      least = c;
      best = cand[k];
      type = static_cast<uint8_t>(PNG_SUB + k);
    }
  }
  out[0] = type;
  std::memcpy(out + 1, best, n);
}

}  // namespace host
