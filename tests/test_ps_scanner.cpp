// The PostScript scanner: every kind of token, and where the input stands
// after one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ps/whitespace.h"
#include "support/psprogram.h"
#include "support/testhost.h"

namespace {

using psprogram::stackAfter;

struct TokenCase {
  const char* source;
  const char* stack;  // the operand stack after scanning it as literals
};

class Tokens : public testhost::KernelCleanTest,
               public ::testing::WithParamInterface<TokenCase> {};

// Each source is scanned as the body of a procedure, which is not run, so
// that every token stays as the scanner made it.
TEST_P(Tokens, ScanAs) {
  const TokenCase& c = GetParam();
  int32_t result = -1;
  const std::string stack = stackAfter(std::string("{ ") + c.source + " }", &result);
  EXPECT_EQ(result, 0) << c.source;
  EXPECT_EQ(stack, std::string("{") + c.stack + "}") << c.source;
}

const TokenCase TOKENS[] = {
    // Numbers.
    {"0 -17 +5 2147483647 -2147483648", "0 -17 5 2147483647 -2147483648"},
    {"2147483648", "2.14748e+09"},  // beyond 32 bits: a real
    {"1.5 -.5 .5e1 6. 1e3 1E-2 +2.25", "1.5 -0.5 5.0 6.0 1000.0 0.01 2.25"},
    {"16#FF 8#17 2#1010 36#Z 16#FFFFFFFF", "255 15 10 35 -1"},
    {"16#FFFFFFFFF 1#1 37#1 16#G", "16#FFFFFFFFF 1#1 37#1 16#G"},  // names
    {"1.2.3 1e 1e+ - + . .e1", "1.2.3 1e 1e+ - + . .e1"},
    // Names.
    {"/abc abc /a.b-c* //true", "/abc abc /a.b-c* true"},
    {"/ /x", "/ /x"},
    {"a/b c(d)e", "a /b c (d) e"},
    // Strings.
    {"(abc) () (a(b)c) (a\\)b)", "(abc) () (a(b)c) (a)b)"},
    {"(\\101\\102C) (\\0618) (\\q)", "(ABC) (18) (q)"},
    {"(a\\\nb) (a\\\r\nb)", "(ab) (ab)"},
    {"<414243> <41 4 2> <> <4>", "(ABC) (AB) () (@)"},
    {"<~87cURDZ~> <~@:E^~> <~ 8 7 c U R D Z ~>", "(Hello) (abc) (Hello)"},
    // Procedures and arrays stay tokens.
    {"{1 {2} add} {}", "{1 {2} add} {}"},
    {"[1 2]", "[ 1 2 ]"},
    {"[1 2] cvlit", "[ 1 2 ] cvlit"},
    {"<< /a 1 >>", "<< /a 1 >>"},
    // Comments end at the line end, CR or LF.
    {"1 % comment ) { \n 2 %%DSC: x\r3", "1 2 3"},
};

INSTANTIATE_TEST_SUITE_P(Scanner, Tokens, ::testing::ValuesIn(TOKENS));

TEST(ScannerStrings, EndOfLineInAStringIsALineFeed) {
  int32_t result;
  EXPECT_EQ(stackAfter("(a\r\nb) length (a\rb) 1 get (a\nb) 1 get", &result), "3 10 10");
  EXPECT_EQ(result, 0);
}

TEST(ScannerStrings, Ascii85ZeroGroupAndPartialGroups) {
  int32_t result;
  EXPECT_EQ(stackAfter("<~z~> length <~zz~> 7 get <~87~> length <~87c~> length", &result),
            "4 0 1 2");
  EXPECT_EQ(result, 0);
}

TEST(ScannerStrings, NulAndHighBytesInNames) {
  int32_t result;
  EXPECT_EQ(stackAfter(std::string("1\0" "2", 3) + " /\xe9t\xe9 length", &result), "1 2 3");
  EXPECT_EQ(result, 0);
}

struct BadCase {
  const char* source;
  const char* errorName;
};

class BadTokens : public testhost::KernelCleanTest,
                  public ::testing::WithParamInterface<BadCase> {};

// A syntax error is a PostScript error: `stopped` catches it, and
// $error /errorname tells which.
TEST_P(BadTokens, AreSyntaxErrors) {
  const BadCase& c = GetParam();
  int32_t result = -1;
  const std::string program = std::string("{ (") + c.source +
                              ") cvx exec } stopped $error /errorname get";
  EXPECT_EQ(stackAfter(program, &result), std::string("true /") + c.errorName) << c.source;
  EXPECT_EQ(result, 0);
}

const BadCase BAD[] = {
    {"\\(abc", "syntaxerror"}, {"{ 1 2", "syntaxerror"}, {"}", "syntaxerror"},
    {"<12G4>", "syntaxerror"}, {"<~abc", "syntaxerror"}, {"<~a~>", "syntaxerror"},
    {"<~uuuuu~>", "syntaxerror"}, {">", "syntaxerror"}, {"//nosuchname", "undefined"},
    {"1e999", "rangecheck"},
};

INSTANTIATE_TEST_SUITE_P(Scanner, BadTokens, ::testing::ValuesIn(BAD));

// The scanner takes the one whitespace character that ends a token, a CR
// LF pair as one, so that currentfile reads begin at the byte after it.
TEST(ScannerPosition, CurrentFileReadsTheByteAfterTheToken) {
  struct Case {
    const char* program;
    const char* stack;
  } cases[] = {
      // What follows the data runs as code: a number shows where it began.
      {"currentfile read\n7", "55 true"},
      {"currentfile read\r\n7", "55 true"},
      {"currentfile read\r\r7", "13 true 7"},
      {"currentfile read  7", "32 true 7"},
      {"currentfile read%7\n8", "37 true 7 8"},  // a delimiter is not taken
      {"currentfile 3 string readstring\n1234", "(123) true 4"},
      {"currentfile 2 string readhexstring\n41\n42 9", "(AB) true 9"},
      {"currentfile 9 string readline\nline one\n5", "(line one) true 5"},
      {"currentfile token\n  42 5", "42 true 5"},
      {"currentfile read", "false"},
  };
  for (const Case& c : cases) {
    int32_t result = -1;
    EXPECT_EQ(stackAfter(c.program, &result), c.stack) << c.program;
    EXPECT_EQ(result, 0) << c.program;
  }
}

}  // namespace

// The length of a run of white space, sixteen bytes a step: every byte
// value ends a run exactly where the byte-by-byte rule ends it, at every
// place in and after the first block.
TEST(PsWhiteRun, EndsWhereTheByteRuleEnds) {
  for (int v = 0; v < 256; ++v) {
    for (size_t at : {size_t{0}, size_t{3}, size_t{4}, size_t{17}, size_t{40}}) {
      std::vector<uint8_t> bytes(48);
      const uint8_t white[] = {0, 9, 10, 12, 13, 32};
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = white[i % 6];
      bytes[at] = static_cast<uint8_t>(v);
      size_t expected = 0;
      while (expected < bytes.size() && psIsWhite(bytes[expected])) ++expected;
      EXPECT_EQ(psWhiteRun(bytes.data(), bytes.size()), expected) << "byte " << v << " at " << at;
      EXPECT_EQ(psWhiteRun(bytes.data(), at), at < expected ? at : expected);
    }
  }
}
