// PNG row unfiltering (host/pngunfilter.h), its vector and byte paths
// against the textbook's formulas: every filter type, pixels of 1 to 8
// bytes, rows of odd lengths and of several vectors, the first row (nothing
// above), a row done whole and span by span, and the promise the decoder's
// threads rely on: a span reads nothing of the row above from its end on
// (its result depends on nothing there: those bytes are made garbage here
// while it runs; that no byte there is even read, TSan sees in the decoder).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host/pngunfilter.h"

namespace {

using Bytes = std::vector<uint8_t>;

int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The row unfiltered byte by byte, as the format defines it.
Bytes textbook(uint8_t type, const Bytes& filtered, const Bytes* above, size_t bpp) {
  Bytes out = filtered;
  for (size_t i = 0; i < out.size(); ++i) {
    const int a = i >= bpp ? out[i - bpp] : 0;
    const int b = above ? (*above)[i] : 0;
    const int c = above && i >= bpp ? (*above)[i - bpp] : 0;
    const int predictor = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2 : type == 4 ? paeth(a, b, c) : 0;
    out[i] = static_cast<uint8_t>(out[i] + predictor);
  }
  return out;
}

TEST(PngUnfilter, EveryTypeAndPixelSizeWholeAndBySpans) {
  std::mt19937 rng(11);
  const auto random = [&](size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  for (size_t bpp : {1, 2, 3, 4, 6, 8})
    for (size_t pixels : {1, 5, 6, 11, 16, 33, 700})
      for (uint8_t type = 0; type <= 4; ++type)
        for (bool first : {false, true}) {
          const size_t n = pixels * bpp;
          const std::string what = "type " + std::to_string(type) + " bpp " + std::to_string(bpp) + " bytes " +
                                   std::to_string(n) + (first ? " first row" : "");
          const Bytes above = random(n), filtered = random(n);
          const Bytes* up = first ? nullptr : &above;
          const Bytes want = textbook(type, filtered, up, bpp);

          Bytes whole = filtered;
          ASSERT_TRUE(host::pngUnfilterRow(type, whole.data(), first ? nullptr : above.data(), n, bpp)) << what;
          EXPECT_EQ(whole, want) << what;

          // Spans of whole pixels, of every size the decoder uses and odd
          // ones, each with the row above garbage from its end on.
          for (size_t span : {bpp, 5 * bpp, 24 * bpp, size_t{384}}) {
            Bytes row = filtered;
            for (size_t begin = 0; begin < n; begin += span) {
              const size_t end = n - begin < span ? n : begin + span;
              Bytes partial = above;
              for (size_t i = end; i < n; ++i) partial[i] = static_cast<uint8_t>(rng());
              ASSERT_TRUE(host::pngUnfilterSpan(type, row.data(), first ? nullptr : partial.data(), n, bpp,
                                                begin, end));
            }
            EXPECT_EQ(row, want) << what << ", spans of " << span;
          }
        }
}

TEST(PngUnfilter, RowsInTurnAndAnUnknownType) {
  // Three rows after their filter bytes, the second of type 5: two done,
  // each on the row before.
  const size_t n = 40, bpp = 3;
  std::mt19937 rng(3);
  Bytes rows(3 * (n + 1));
  for (uint8_t& x : rows) x = static_cast<uint8_t>(rng());
  rows[0] = 4;
  rows[n + 1] = 3;
  rows[2 * (n + 1)] = 5;
  const Bytes kept(rows.begin() + 2 * static_cast<long>(n + 1), rows.end());
  const Bytes first = textbook(4, Bytes(rows.begin() + 1, rows.begin() + 1 + static_cast<long>(n)), nullptr, bpp);
  const Bytes second =
      textbook(3, Bytes(rows.begin() + static_cast<long>(n) + 2, rows.begin() + 2 * static_cast<long>(n) + 2), &first, bpp);
  EXPECT_EQ(host::pngUnfilterRows(rows.data(), n + 1, 3, nullptr, n, bpp), 2u);
  EXPECT_EQ(Bytes(rows.begin() + 1, rows.begin() + 1 + static_cast<long>(n)), first);
  EXPECT_EQ(Bytes(rows.begin() + static_cast<long>(n) + 2, rows.begin() + 2 * static_cast<long>(n) + 2), second);
  EXPECT_EQ(Bytes(rows.begin() + 2 * static_cast<long>(n + 1), rows.end()), kept);
}

}  // namespace
