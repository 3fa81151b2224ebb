// Statement reader and word picker.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "read/statement.h"
#include "support/testhost.h"

namespace {

using testhost::TempDir;

// One readStatement call: its result, the buffer's text, the position after.
struct Step {
  int32_t result;
  std::string text;
  int32_t position;
};

// Runs readStatement over file bytes until it returns -1 (or maxCalls), with
// the buffer padded by guard bytes on both sides.
std::vector<Step> readAll(const std::string& bytes, const char* alias = "",
                          int maxCalls = 10) {
  TempDir dir;
  const std::string path = dir.path("in.eps");
  testhost::writeFile(path, bytes);
  const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  EXPECT_GE(h, 0);
  std::vector<Step> steps;
  constexpr int GUARD = 16;
  std::vector<char> area(STATEMENT_BUFFER_SIZE + 2 * GUARD, '#');
  char* buffer = area.data() + GUARD;
  for (int i = 0; i < maxCalls; ++i) {
    buffer[0] = '\0';
    const int32_t r = readStatement(h, buffer, alias);
    steps.push_back({r, buffer, krnSeek(h, 0, KRN_SEEK_CUR)});
    if (r != 1) break;
  }
  for (int i = 0; i < GUARD; ++i) {
    EXPECT_EQ(area[i], '#');
    EXPECT_EQ(area[GUARD + STATEMENT_BUFFER_SIZE + i], '#');
  }
  krnClose(h);
  return steps;
}

struct Case {
  const char* name;
  std::string input;
  const char* alias;
  std::vector<Step> expected;  // the calls until and including the first -1
};

const std::string DOPIC =
    "/dopic {\r\ngsave\r\nwidth height 8\r\n[width 0 0 height neg 0 height]\r\n"
    "{currentfile picstr readhexstring pop}\r\nimage\r\ngrestore\r\n} def\r\n";

std::vector<Case> cases() {
  return {
      {"header crlf", "%!PS-Adobe-3.0 EPSF-3.0\r\n", "",
       {{1, "%!PS-Adobe-3.0 EPSF-3.0", 25}, {-1, "", 25}}},
      {"blanks fold", "a  \t b\n", "", {{1, "a b", 7}, {-1, "", 7}}},
      {"leading blank kept", "  c   d\n", "", {{1, "  c d", 8}, {-1, "", 8}}},
      {"leading blanks", "   image\n", "", {{1, "  image", 9}, {-1, "", 9}}},
      {"line without letter joins", "12 34\n56 image\n", "",
       {{1, "12 3456 image", 15}, {-1, "", 15}}},
      {"owed blank survives dropped line end", "12 \n56 image\n", "",
       {{1, "12 56 image", 13}, {-1, "", 13}}},
      {"braces not stored", "/x {1 2} def\n", "",
       {{1, "/x 1 2 def", 13}, {-1, "", 13}}},
      {"def closes mid line", "/a 1 def /b 2 def\n", "",
       {{1, "/a 1 def", 8}, {1, " /b 2 def", 18}, {-1, "", 18}}},
      {"definition across lines", "/a 1 def\n/b 2\ndef\n", "",
       {{1, "/a 1 def", 9}, {1, "/b 2 def", 18}, {-1, "", 18}}},
      {"slash before digit", "%%CreationDate: 1/15/97\nx\n", "",
       {{1, "%%CreationDate: 1/15/97", 24}, {1, "x", 26}, {-1, "", 26}}},
      {"open slash swallows lines", "%%Title: foo/bar\n/x 1 def\nnext line\n",
       "", {{-1, "%%Title: foo/bar /x 1 def next line", 36}}},
      {"procedure over eight lines", DOPIC, "",
       {{1,
         "/dopic gsave width height 8 [width 0 0 height neg 0 height] "
         "currentfile picstr readhexstring pop image grestore def",
         static_cast<int32_t>(DOPIC.size())},
        {-1, "", static_cast<int32_t>(DOPIC.size())}}},
      {"alias closes", "/foo {1 2 add} bd\n", "bd",
       {{1, "/foo 1 2 add bd", 18}, {-1, "", 18}}},
      {"alias closes two at once", "/im /image bd\n", "bd",
       {{1, "/im /image bd", 14}, {-1, "", 14}}},
      {"alias short", "/x 1 bd\n", "bd", {{1, "/x 1 bd", 8}, {-1, "", 8}}},
      {"no alias stays open", "/foo {1 2 add} bd\nx y\n", "",
       {{-1, "/foo 1 2 add bd x y", 22}}},
      {"def inside braces after stored slash", "/p { /q 1 def exch def } def\n",
       "", {{1, "/p /q 1 def exch def", 22}, {1, "  def", 29}, {-1, "", 29}}},
      {"leading blank then braces", " /p { exch def 1 } def\n", "",
       {{1, " /p exch def", 14}, {1, " 1 def", 23}, {-1, "", 23}}},
      {"def without word boundary", "/a 1 default\n", "",
       {{1, "/a 1 def", 8}, {1, "ault", 13}, {-1, "", 13}}},
      {"tab after def continues", "/a 1 def\tb c\nd\n", "",
       {{1, "/a 1 def b c", 13}, {1, "d", 15}, {-1, "", 15}}},
      {"lone carriage return", "abc\rdef\n", "", {{-1, "abc", 5}}},
      {"def at end of file", "/a 1 def", "", {{-1, "/a 1 def", 8}}},
      {"slash line end letters", "/\nab\n", "", {{-1, "/a b", 5}}},
      {"slash tab", "/\tx def\n", "", {{1, "/\tx def", 8}, {-1, "", 8}}},
      {"slash blank tab", "/ \tx def\n", "", {{1, "/  x def", 9}, {-1, "", 9}}},
      {"high byte after def continues", "/a 1 def\x80x\n", "",
       {{1, "/a 1 def\x80x", 11}, {-1, "", 11}}},
      {"empty file", "", "", {{-1, "", 0}}},
  };
}

TEST(ReadStatement, EdgeCaseTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Step> got = readAll(c.input, c.alias);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].result, c.expected[i].result);
      if (c.expected[i].result == 1 || !c.expected[i].text.empty()) {
        EXPECT_EQ(got[i].text, c.expected[i].text);
      }
      EXPECT_EQ(got[i].position, c.expected[i].position);
    }
  }
  EXPECT_TRUE(testhost::kernelClean());
}

// A call that returns -1 leaves the bytes it stored, terminated, or the
// buffer as it was if it stored none.
TEST(ReadStatement, BufferAfterFailure) {
  struct Failure {
    const char* name;
    std::string input;
    int32_t failRead;  // the n-th krnRead fails; 0: none
    const char* buffer;
  };
  const std::vector<Failure> failures = {
      {"nothing stored", "\n\n{}", 0, "previous"},
      {"read fails mid statement", "abcdef\n", 4, "abc"},
      {"read fails after carriage return", "ab\rc\n", 4, "ab"},
      {"file ends after carriage return", "ab\r", 0, "ab"},
      {"peek fails after def", "/a 1 def\n", 9, "/a 1 def"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const std::string path = dir.path("in.eps");
    testhost::writeFile(path, f.input);
    const KrnHandle h = krnOpen(path.c_str(), KRN_OPEN_READ, KRN_PERM_READ);
    ASSERT_GE(h, 0);
    char buffer[STATEMENT_BUFFER_SIZE];
    std::strcpy(buffer, "previous");
    krnFailNth(KRN_FAULT_READ, f.failRead);
    EXPECT_EQ(readStatement(h, buffer, ""), -1);
    krnResetFaults();
    EXPECT_STREQ(buffer, f.buffer);
    krnClose(h);
  }
  EXPECT_TRUE(testhost::kernelClean());
}

// The limit: a byte handled while more than 4998 bytes are stored is lost and
// ends the call; a byte whose stored bytes would not fit in the buffer ends
// it too, so the buffer is never overrun.
TEST(ReadStatement, LengthLimitNeverWritesOutsideBuffer) {
  struct Limit {
    const char* name;
    std::string input;
    int32_t result;
    size_t storedLength;
  };
  const std::string a4999(4999, 'a');
  const std::string a4998(4998, 'a');
  const std::string a4997(4997, 'a');
  const std::vector<Limit> limits = {
      // 4999 letters fit with their terminator; the line end is then read
      // with 4999 stored and ends the call by the limit.
      {"4999 bytes then line end", a4999 + "\n", -1, 4999},
      {"4998 bytes then one more", a4998 + "b\n", -1, 4999},
      {"4998 bytes fit", a4998 + "\n", 1, 4998},
      // At 4997 stored, an owed blank and the byte need 2 more bytes and the
      // terminator: 5000 exactly, which fits.
      {"blank and byte fit", a4997 + " b\n", -1, 4999},
      // At 4998 stored, owed blank + "/" + byte would need index 5001.
      {"blank slash byte at the top", a4998 + " /b def\n", -1, 4998},
      {"blank and byte at the top", a4998 + " b\n", -1, 4998},
      {"slash and byte at the top", a4998 + "/b def\n", -1, 4998},
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.name);
    const std::vector<Step> got = readAll(l.input);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].result, l.result);
    EXPECT_EQ(got[0].text.size(), l.storedLength);
  }
  EXPECT_TRUE(testhost::kernelClean());
}

TEST(PickWord, EveryIndexCase) {
  struct Pick {
    const char* text;
    int32_t index;
    int32_t result;
    const char* word;  // expected out; nullptr: unchanged
  };
  const std::vector<Pick> picks = {
      {"abc def ghi", 1, 1, "abc"},   {"abc def ghi", 2, 1, "def"},
      {"abc def ghi", 3, 1, "ghi"},   {"abc def ghi", 4, -1, nullptr},
      {"abc def ghi", -1, 1, "ghi"},  {"abc def ghi", 0, -1, nullptr},
      {"abc def ghi", -2, -1, nullptr},
      {" b", -1, 1, " b"},            {" b", 1, 1, ""},
      {" b", 2, 1, "b"},              {"a  b", 2, 1, ""},
      {"a  b", 3, 1, "b"},            {"a ", 2, -1, nullptr},
      {"a ", -1, 1, ""},              {"", 1, -1, nullptr},
      {"", -1, 1, ""},                {"single", -1, 1, "single"},
      {"a\tb c", 1, 1, "a\tb"},       {"abc def", 2147483647, -1, nullptr},
  };
  for (const Pick& p : picks) {
    SCOPED_TRACE(std::string(p.text) + " #" + std::to_string(p.index));
    char out[WORD_BUFFER_SIZE];
    std::strcpy(out, "unchanged");
    EXPECT_EQ(pickWord(p.text, out, p.index), p.result);
    EXPECT_STREQ(out, p.word ? p.word : "unchanged");
  }
}

// A word longer than the buffer holds is never cut down (a cut word could
// match a shorter name): out becomes empty and the answer is PICK_TOO_LONG.
TEST(PickWord, WordLongerThanBufferIsNotCut) {
  const std::string fits(WORD_BUFFER_SIZE - 1, 'x');
  const std::string tooLong(WORD_BUFFER_SIZE, 'x');
  std::vector<char> area(WORD_BUFFER_SIZE + 8, '#');
  char* out = area.data();

  EXPECT_EQ(pickWord(("a " + fits).c_str(), out, 2), 1);
  EXPECT_EQ(std::string(out), fits);

  const std::string text = "a " + tooLong + " " + tooLong;
  for (int32_t index : {2, 3, -1}) {
    std::fill(area.begin(), area.end(), '#');
    EXPECT_EQ(pickWord(text.c_str(), out, index), PICK_TOO_LONG);
    EXPECT_EQ(out[0], '\0');
    for (size_t i = WORD_BUFFER_SIZE; i < area.size(); ++i)
      EXPECT_EQ(area[i], '#');
  }
  // A smaller buffer, given its size.
  char small[4];
  EXPECT_EQ(pickWord("abcd efg", small, 2, 4), 1);
  EXPECT_STREQ(small, "efg");
  EXPECT_EQ(pickWord("abcd efg", small, 1, 4), PICK_TOO_LONG);
  EXPECT_STREQ(small, "");
}

}  // namespace
