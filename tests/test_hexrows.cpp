// The host writer's hex lines against a plain reference, for row lengths
// about every boundary of the vector paths (16 and 32 bytes, the 60-byte
// line and its multiples) and of the lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "write/hexrows.h"

namespace {

std::string reference(const std::vector<uint8_t>& row) {
  std::string text;
  char pair[3];
  size_t i = 0;
  for (;;) {
    const size_t take = row.size() - i < 60 ? row.size() - i : 60;
    for (size_t k = 0; k < take; ++k) {
      std::snprintf(pair, sizeof pair, "%02X", row[i + k]);
      text += pair;
    }
    text += "\r\n";
    i += take;
    if (take < 60) break;
  }
  return text;
}

TEST(HexRows, EveryLengthMatchesThePlainEncoding) {
  std::mt19937 random(14);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 260; ++n) lengths.push_back(n);
  for (size_t n : {599u, 600u, 601u, 4095u, 4096u, 16000u}) lengths.push_back(n);
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> row(n);
    for (uint8_t& b : row) b = static_cast<uint8_t>(random());
    if (n > 2) row[1] = 0x00, row[2] = 0xFF;  // both ends of the digits
    const size_t size = epswrite::hexRowSize(n);
    // A guard byte behind the text: nothing is written past hexRowSize.
    std::vector<char> out(size + 1, '#');
    ASSERT_EQ(epswrite::encodeHexRow(row.data(), n, out.data()), size);
    EXPECT_EQ(std::string(out.data(), size), reference(row));
    EXPECT_EQ(out[size], '#');
  }
}

}  // namespace
