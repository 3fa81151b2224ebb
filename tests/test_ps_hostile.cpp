// Hostile programs: each ends with "not mine", leaves nothing allocated or
// open, and touches no file.  How fast they end is measured by
// bench_ps_describe; here each must simply end, under the sanitizers too.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "frame/kernel.h"
#include "ps/reader.h"
#include "support/psprogram.h"
#include "support/testhost.h"

namespace {

// One case of the table: the name serves as trace text and, once its punctuation is replaced, as
// part of the test's name, so two names must still differ after that. The program is the text that
// follows HEAD, and an entry adds IMAGE itself where it wants one.
struct Hostile {
  const char* name;
  std::string program;
};

// Reserves the full length first, so a million one-byte pieces are appended without the string
// growing on the way. With times 0 the result is empty.
std::string repeated(const std::string& piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// Put before a program by the tests. It ends in a line feed because a PostScript comment runs to
// the end of its line: without it the program's first tokens would belong to the bounding box
// comment.
const std::string HEAD = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n";
// A valid one-pixel grey image. An evaluation that got past the hostile part would paint it and
// find something to describe, so RC_NOT_MINE shows that the program ended before it. The leading
// line feed keeps its first number apart from the token ahead.
const std::string IMAGE = "\n1 1 8 [1 0 0 1 0 0] {<00>} image\n";

// Built on the first call and kept for the whole run, so references into it stay good. The entries
// are made from IMAGE, which has to be constructed before that call.
const std::vector<Hostile>& table() {
  // Built once because several entries are large (two are a million brackets long) and the table
  // is asked for again by each test and each generated name.
  static const std::vector<Hostile> t = {
      {"empty loop", "{} loop" + IMAGE},
      {"self call", "/a {a} def a" + IMAGE},
      {"deep self call", "/a {a 1} def a" + IMAGE},
      {"billion iterations", "1 1 1e9 {} for" + IMAGE},
      {"billion repeats", "1000000000 {1 pop} repeat" + IMAGE},
      {"doubling strings",
       "/s (ab) def {s length 2 mul string dup dup 0 s putinterval s length s putinterval /s exch def} loop" + IMAGE},
      {"string bigger than memory", "2147483647 string" + IMAGE},
      {"array bigger than memory", "100000000 array" + IMAGE},
      {"arrays a million deep", repeated("[", 1000000) + IMAGE},
      {"procedures a million deep", repeated("{", 1000000) + IMAGE},
      {"huge dictionary", "100000000 dict" + IMAGE},
      {"dictionary filled without end", "/d 10 dict def 0 1 10000000 {d exch dup put} for" + IMAGE},
      {"operand stack without end", "{1} loop" + IMAGE},
      // Each search for a mark passes 60001 objects: charged as the bulk
      // operation it is, a thousand of them meet the step bound.
      {"marks sought under a full stack", "0 1 60000 {} for 1000 { {>>} stopped pop } repeat" + IMAGE},
      // Stack moves of 30000 objects an operation, without end.
      {"aload without end", "/a 30000 array def { a aload clear } loop" + IMAGE},
      {"copy and astore without end",
       "/a 30000 array def 0 1 29999 {} for { 30000 copy a astore pop } loop" + IMAGE},
      {"long strings compared without end", "/s 1000000 string def { s s eq pop s s lt pop } loop" + IMAGE},
      {"a dictionary of empty slots walked without end",
       "/d 60000 dict def d /x 1 put { d {pop pop} forall } loop" + IMAGE},
      {"a megabyte of white space run as code without end",
       "/s 1000000 string def { s cvx exec } loop" + IMAGE},
      {"a hex filter on a megabyte of white space without end",
       "/s 1000000 string def { s /ASCIIHexDecode filter read pop } loop" + IMAGE},
      {"run-length runs of one byte without end",
       "/s 1000000 string def { s /RunLengthDecode filter read pop } loop" + IMAGE},
      {"a search that nearly matches at every byte",
       "/s 100000 string def 0 1 99999 { s exch 97 put } for /k 1000 string def"
       " 0 1 998 { k exch 97 put } for k 999 98 put"
       " { s k search { pop pop pop } { pop } ifelse } loop" + IMAGE},
      {"a name sought under 250 dictionaries without end",
       "250 { 1 dict begin } repeat { /nosuch where pop } loop" + IMAGE},
      {"the file sought back without end",
       "/p currentfile fileposition def { currentfile p setfileposition currentfile token pop pop } loop" +
           IMAGE},
      {"dictionary stack without end", "{1 dict begin} loop" + IMAGE},
      {"gsave without end", "{gsave} loop" + IMAGE},
      {"names without end", "0 {1 add dup 20 string cvs cvn pop} loop" + IMAGE},
      {"a file by name", "(/etc/passwd) (r) file" + IMAGE},
      {"a file by name, caught", "{ (/etc/passwd) (r) file } stopped pop" + IMAGE},
      {"standard input", "(%stdin) run" + IMAGE},
      {"a pipe", "(%pipe%ls) (r) file" + IMAGE},
      {"delete", "(x) deletefile" + IMAGE},
      {"rename", "(x) (y) renamefile" + IMAGE},
      {"list files", "(*) {} 100 string filenameforall" + IMAGE},
      {"job server", "serverdict begin 0 exitserver" + IMAGE},
      {"read past the end", "{ currentfile read pop pop } loop" + IMAGE},
      {"read strings past the end", "{ currentfile 10 string readstring pop pop } loop" + IMAGE},
      {"hex past the end", "{ currentfile 10 string readhexstring pop pop } loop" + IMAGE},
      {"a billion rows", "1 1000000000 8 [1 0 0 1 0 0] {<00>} image"},
      {"a billion rows in a dictionary",
       "<< /ImageType 1 /Width 1000000000 /Height 1 /BitsPerComponent 8 /Decode [0 1]"
       " /ImageMatrix [1 0 0 1 0 0] /DataSource {<00>} >> image"},
      {"filters without end", "currentfile {/ASCIIHexDecode filter} loop" + IMAGE},
      {"binary token", std::string("\x88\x01") + IMAGE},
      {"an encoding filter", "currentfile /ASCIIHexEncode filter" + IMAGE},
      {"uncaught error", "1 0 div" + IMAGE},
      {"stop outside stopped", "stop" + IMAGE},
      {"syntax error", "(unclosed" + IMAGE},
      {"image in a pattern space", "/Pattern setcolorspace << /ImageType 1 /Width 1 /Height 1"
                                   " /BitsPerComponent 8 /Decode [0 1] /ImageMatrix [1 0 0 1 0 0]"
                                   " /DataSource <00> >> image"},
  };
  return t;
}

// For the cases that need checks of their own rather than the table's common ones.
class PsHostile : public testhost::KernelCleanTest {};

// The parameter is an index into table() and not the Hostile itself, so the long program texts are
// looked up when the test runs instead of being copied into the parameters.
class PsHostileTable : public testhost::KernelCleanTest,
                       public ::testing::WithParamInterface<size_t> {};

// Described (first image, then every image) and loaded: not mine each
// time, no rows, no file opened while describing.
TEST_P(PsHostileTable, EndsNotMineWithNothingLeft) {
  const Hostile& h = table()[GetParam()];
  SCOPED_TRACE(h.name);
  const psprogram::Described d = psprogram::describe(HEAD + h.program);
  EXPECT_EQ(d.result, RC_NOT_MINE);
  EXPECT_EQ(d.opens, 0);
  // The second pass goes on past a first image, so it can reach parts of a program at which the
  // first pass would have stopped.
  const psprogram::Described all = psprogram::describe(HEAD + h.program, true);
  EXPECT_EQ(all.result, RC_NOT_MINE);
  // Checked between describing and loading, so that a block or handle left by either describe call
  // is not put down to the load.
  EXPECT_EQ(krnLiveBlocks(), 0);
  EXPECT_EQ(krnOpenHandles(), 0);
  // Loading reports the same refusal under another code, RC_BAD_FORMAT, and must not have handed
  // over a row before it failed.
  const psprogram::Loaded l = psprogram::load(HEAD + h.program);
  EXPECT_EQ(l.result, RC_BAD_FORMAT);
  EXPECT_TRUE(l.rows.empty());
}

// The end of the range is exclusive, so the indexes run from 0 to size minus 1 and an entry added
// to the table becomes a test with no other change.
INSTANTIATE_TEST_SUITE_P(Programs, PsHostileTable, ::testing::Range<size_t>(0, table().size()),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                           // Test names may hold letters, digits and underscores, so other
                           // characters are replaced one for one: "a file by name, caught" gives
                           // a_file_by_name__caught, with two underscores for the comma and the
                           // space. The cast matters because isalnum is undefined for negative
                           // char values.
                           std::string name = table()[param.param].name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// An image painted by another image's data procedure ends the evaluation:
// the outer image is described (its data are not read to describe it), but
// no data come, so nothing is loaded.
TEST_F(PsHostile, ImageInsideAnImagesData) {
  // No IMAGE follows here: the outer image is the one described, and the inner one is met when the
  // outer's data procedure runs.
  const std::string program =
      HEAD + "1 1 8 [1 0 0 1 0 0] { 1 1 8 [1 0 0 1 0 0] {<00>} image <00> } image";
  EXPECT_EQ(psprogram::describe(program).result, RC_SUCCESS);
  const psprogram::Loaded l = psprogram::load(program);
  EXPECT_EQ(l.result, RC_BAD_FORMAT);
  EXPECT_TRUE(l.rows.empty());
}

// A program naming a file it would write: nothing is made.
TEST_F(PsHostile, MakesNoFile) {
  // The path goes between PostScript string parentheses as it stands, so it must hold no backslash
  // or unbalanced parenthesis.
  const std::string target = dir.path("made.txt");
  const std::string program = HEAD + "(" + target + ") (w) file (x) writestring" + IMAGE;
  EXPECT_EQ(psprogram::describe(program).result, RC_NOT_MINE);
  // Checked apart from the result, since a program refused after the file had been created would
  // still answer RC_NOT_MINE.
  EXPECT_FALSE(testhost::fileExists(target));
}

}  // namespace
