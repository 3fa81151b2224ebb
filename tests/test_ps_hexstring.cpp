// readhexstring's decoder: every byte that is not a hex digit is passed
// over, digits pair across calls, and the vector path agrees with the plain
// reading of the rule on every mix of bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ps/hexstring.h"

namespace {

using Bytes = std::vector<uint8_t>;

int value(uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

Bytes reference(const Bytes& in) {
  Bytes out;
  int high = -1;
  for (uint8_t b : in) {
    const int v = value(b);
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Decodes in pieces of `piece` source bytes and `want` output bytes a call.
Bytes decode(const Bytes& in, size_t piece, size_t want) {
  Bytes out(in.size());
  size_t made = 0, pos = 0;
  int32_t pending = -1;
  while (pos < in.size()) {
    const size_t avail = std::min(piece, in.size() - pos);
    size_t used = 0;
    made += psDecodeHex(in.data() + pos, avail, out.data() + made, std::min(want, out.size() - made),
                        &used, &pending);
    pos += used;
    if (used == 0 && avail > 0 && made == out.size()) break;
  }
  out.resize(made);
  return out;
}

TEST(PsHexString, MatchesTheRuleOnEveryMix) {
  std::mt19937 rng(11);
  const std::string alphabets[] = {
      "0123456789abcdefABCDEF",                 // digits only
      "0123456789abcdef\n",                     // rows of digits
      "0123456789ABCDEF \r\n",                  // the loader's skip bytes
      "0123456789abcdef\t\f\x00gG%>~\x80\xff",  // bytes readhexstring passes over
  };
  for (const std::string& alphabet : alphabets) {
    for (int round = 0; round < 200; ++round) {
      Bytes in(1 + rng() % 700);
      for (uint8_t& b : in) b = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
      const Bytes expected = reference(in);
      for (size_t piece : {size_t{1}, size_t{3}, size_t{17}, size_t{64}, in.size()})
        EXPECT_EQ(decode(in, piece, in.size()), expected) << "piece " << piece;
      // Output asked a few bytes at a time: the source is taken no further.
      EXPECT_EQ(decode(in, in.size(), 5), expected);
    }
  }
}

// Files in lines: digits in lines of one length, ended by a line feed,
// a carriage return and line feed, or a space, the lengths odd and even.
TEST(PsHexString, MatchesTheRuleOnLinesOfEveryLength) {
  std::mt19937 rng(13);
  const std::string digits = "0123456789abcdefABCDEF";
  const std::string ends[] = {"\n", "\r\n", " "};
  for (size_t length = 1; length <= 90; ++length) {
    for (const std::string& end : ends) {
      Bytes in;
      while (in.size() < 600) {
        for (size_t k = 0; k < length; ++k) in.push_back(static_cast<uint8_t>(digits[rng() % digits.size()]));
        in.insert(in.end(), end.begin(), end.end());
      }
      const Bytes expected = reference(in);
      for (size_t piece : {size_t{33}, size_t{100}, in.size()})
        for (size_t want : {size_t{17}, size_t{40}, in.size()})
          EXPECT_EQ(decode(in, piece, want), expected)
              << "length " << length << ", piece " << piece << ", want " << want;
    }
  }
}

// Where the source is left matters: readhexstring's next reader takes the
// byte after the digit that completed the last byte wanted.  And no byte
// of the output past those made is written.
TEST(PsHexString, TakesTheSourceExactlyToTheLastDigitWanted) {
  std::mt19937 rng(12);
  const std::string alphabet = "0123456789abcdefABCDEF0123456789\n \t%g";
  for (int round = 0; round < 400; ++round) {
    Bytes in(1 + rng() % 300);
    for (uint8_t& b : in) b = static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
    if (round % 2) std::fill(in.begin(), in.begin() + static_cast<long>(in.size() / 2), '7');
    const size_t want = 1 + rng() % 120;
    const int32_t first = round % 3 == 0 ? 5 : -1;  // a digit pending from before
    // The plain reading: digits taken until `want` bytes are made.
    size_t end = 0, made = 0;
    int high = first;
    while (made < want && end < in.size()) {
      const int v = value(in[end++]);
      if (v < 0) continue;
      if (high < 0) high = v;
      else made++, high = -1;
    }
    Bytes out(want + 40, 0xEE);
    size_t used = 0;
    int32_t pending = first;
    const size_t got = psDecodeHex(in.data(), in.size(), out.data(), want, &used, &pending);
    ASSERT_EQ(got, made) << "round " << round;
    EXPECT_EQ(used, end) << "round " << round;
    EXPECT_EQ(pending, high) << "round " << round;
    for (size_t i = got; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i;
  }
}

TEST(PsHexString, StopsAtTheBytesWanted) {
  const std::string text = "41 42\n43 44";
  uint8_t out[2];
  size_t used = 0;
  int32_t pending = -1;
  EXPECT_EQ(psDecodeHex(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out, 2,
                        &used, &pending),
            2u);
  EXPECT_EQ(out[0], 0x41);
  EXPECT_EQ(out[1], 0x42);
  EXPECT_EQ(used, 5u);  // the line feed after "42" is left
  EXPECT_EQ(pending, -1);
}

}  // namespace
