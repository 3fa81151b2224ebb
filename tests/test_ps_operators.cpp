// Operator semantics: each program's operand stack when it ends, and the
// errors that `stopped` catches.
#include <gtest/gtest.h>

#include <string>

#include "ps/interp.h"
#include "support/psprogram.h"
#include "support/testhost.h"

namespace {

using psprogram::stackAfter;

// One row of the operator tables. The program starts with no operands, and the row holds only if
// the text of what it leaves matches exactly, so number formatting is under test along with the
// value.
struct Case {
  const char* program;
  // Written bottom first, the top of the stack last, with one space between objects and an empty
  // string for an empty stack. A real with a whole value keeps its decimal point, so 5 floor gives
  // 5 but 3.7 floor gives 3.0. Strings stand in parentheses, literal names take a slash,
  // executable names have none, and operator objects stand between double hyphens, as in --add--.
  const char* stack;
};

// One fixture serves all six Case tables. Each row becomes a test of its own, so a failing row
// does not keep the rows after it from running.
class Operators : public testhost::KernelCleanTest,
                  public ::testing::WithParamInterface<Case> {};

TEST_P(Operators, LeaveTheStack) {
  const Case& c = GetParam();
  // Set beforehand so that the check below reads a defined value even if the evaluator returns
  // without storing a result.
  int32_t result = -1;
  // This call has to come before the check of result, which it fills in. Both checks are
  // non-fatal, so a wrong stack still lets the result be reported.
  EXPECT_EQ(stackAfter(c.program, &result), c.stack) << c.program;
  EXPECT_EQ(result, PS_OK) << c.program;
}

// Integers have 32 bits, and a result that does not fit becomes a real, as in 2147483647 1 add.
// roll reduces its count modulo the group size: 3 7 roll moves three objects by 7 mod 3 = 1. idiv
// truncates toward zero and mod takes the sign of the dividend. A right bitshift fills with zeros:
// -16 is fffffff0, and two places right gives 3ffffffc, or 1073741820. Strings compare by content,
// but two separately built arrays are unequal.
const Case STACK_AND_MATH[] = {
    {"1 2 exch 3 dup pop", "2 1 3"},
    {"1 2 3 4 2 index", "1 2 3 4 2"},
    {"1 2 3 4 5 3 1 roll", "1 2 5 3 4"},
    {"1 2 3 4 5 3 -1 roll", "1 2 4 5 3"},
    {"1 2 3 3 7 roll", "3 1 2"},
    {"1 2 3 2 copy", "1 2 3 2 3"},
    // The stack grows while dup copies its top, an element of the storage
    // being replaced.
    {"7 300 {dup} repeat 300 {add} repeat", "2107"},
    {"(ab) 300 {dup} repeat 300 {pop} repeat length", "2"},
    {"1 2 clear 3 count", "3 1"},
    {"1 mark 2 3 counttomark cleartomark", "1"},
    {"3 4 add 3 4.5 add 10 3 sub 2 3 mul", "7 7.5 7 6"},
    {"2147483647 1 add -2147483648 1 sub", "2.14748e+09 -2.14748e+09"},
    {"65536 65536 mul -2147483648 neg -2147483648 abs", "4.29497e+09 2.14748e+09 2.14748e+09"},
    {"7 2 div 7 2 idiv -7 2 idiv 7 -2 mod -7 2 mod", "3.5 3 -3 1 -1"},
    {"-2147483648 -1 idiv", "2.14748e+09"},
    {"3.7 floor 3.2 ceiling -3.5 round 3.5 round -3.7 truncate 5 floor", "3.0 4.0 -3.0 4.0 -3.0 5"},
    {"16 sqrt 2 10 exp 100 log 0 1 atan 1 0 atan -1 0 atan", "4.0 1024.0 2.0 0.0 90.0 270.0"},
    {"90 sin 180 cos 360 sin 30 sin", "1.0 -1.0 0.0 0.5"},
    {"1 3 div 3 mul cvi 0.1 0.2 add", "1 0.3"},
    {"1 2 eq 1 1.0 eq (ab) (ab) eq (ab) /ab eq /a /a eq [1] [1] eq", "false true true true true false"},
    {"1 2 lt 2 2 le (b) (a) gt (a) (ab) lt 1 2 ne", "true true true true true"},
    {"true false and true false or true true xor true not", "false true false false"},
    {"12 10 and 12 10 or 12 10 xor 0 not", "8 14 6 -1"},
    {"1 4 bitshift -16 -2 bitshift 1 32 bitshift", "16 1073741820 0"},
    {"5 srand rand rand ne", "true"},
};
// The tests are numbered by position in the table, so a row inserted in the middle renumbers the
// ones after it; this matters to filters that select a row by its index.
INSTANTIATE_TEST_SUITE_P(StackAndMath, Operators, ::testing::ValuesIn(STACK_AND_MATH));

// for tests its limit before each pass: 1 2 7 runs at 7 and ends when 9 is next, and 1 1 0 never
// runs. stopped leaves the operands of what it interrupts: a failing 1 0 idiv puts both numbers
// back beneath true.
const Case CONTROL[] = {
    {"true {1} if false {2} if", "1"},
    {"false {1} {2} ifelse", "2"},
    {"0 1 1 4 {add} for", "10"},
    {"1 2 7 {} for", "1 3 5 7"},
    {"3 -1 1 {} for", "3 2 1"},
    {"0 0.5 1.6 {} for", "0.0 0.5 1.0 1.5"},
    {"1 1 0 {} for", ""},
    {"0 3 {1 add} repeat", "3"},
    {"0 {1 add dup 5 eq {exit} if} loop", "5"},
    {"[1 2 3] {2 mul} forall", "2 4 6"},
    {"(ab) {} forall", "97 98"},
    {"<< /a 1 >> {} forall", "/a 1"},
    {"0 [1 2 3] {add} forall", "6"},
    {"1 1 10 {dup 3 eq {exit} if} for", "1 2 3"},
    {"{1 2 stop 3} stopped", "1 2 true"},
    {"{1} stopped", "1 false"},
    {"{ {1 0 idiv} stopped } exec", "1 0 true"},
    {"{1 exit 2} loop 3", "1 3"},
    {"{/x} exec {1} exec", "/x 1"},
    {"/p {2 3 add} def p p", "5 5"},
    {"/f {dup 1 le {pop 1} {dup 1 sub f mul} ifelse} def 10 f", "3628800"},
    {"(3 4 add) cvx exec", "7"},
    {"/n 0 def {/n n 1 add def n 3 ge {exit} if} loop n", "3"},
    {"countexecstack 1 ge", "true"},
};
INSTANTIATE_TEST_SUITE_P(Control, Operators, ::testing::ValuesIn(CONTROL));

// Three dictionaries stay on the stack permanently, so countdictstack starts at 3 and
// cleardictstack returns to it. Keys are normalised: a string key finds the same entry as the
// name, and 1.0 the same entry as 1. store writes where the key is already defined, while def
// writes to the current dictionary. systemdict refuses def, which leaves /x and 1 in place for
// stopped.
const Case DICTS[] = {
    {"/a 1 def a", "1"},
    {"/a 1 def 2 dict begin /a 2 def a end a", "2 1"},
    {"/a 1 def 2 dict begin 5 /a exch store end a", "5"},
    {"/a 7 def /a load /b where /a where exch pop", "7 false true"},
    {"<< /k (v) 1 2 >> dup /k get exch 1 get", "(v) 2"},
    {"<< /k 1 >> dup /k known exch /j known", "true false"},
    {"<< /k 1 >> dup /k undef /k known", "false"},
    {"5 dict dup /x 3 put dup length exch /x get", "1 3"},
    {"(key) 1 def /key load", "1"},
    {"1.0 (one) def 1 load", "(one)"},
    {"currentdict userdict eq countdictstack", "true 3"},
    {"10 dict begin countdictstack cleardictstack countdictstack", "4 3"},
    {"<< /a 1 /b 2 >> length 3 dict maxlength", "2 3"},
    {"systemdict /add known systemdict /colorimage known systemdict /file known", "true true true"},
    {"/setpagedevice where { pop true } { false } ifelse", "true"},
    {"<< /a 1 >> 5 dict copy /a get", "1"},
    {"statusdict /product get type", "stringtype"},
    {"{ systemdict begin /x 1 def } stopped", "/x 1 true"},
};
INSTANTIATE_TEST_SUITE_P(Dicts, Operators, ::testing::ValuesIn(DICTS));

// A name is looked up, and then the dictionary stack changes under it: a
// dictionary above gains it (by def or put), the one that held it loses
// it, grows, or leaves the stack and comes back changed.  Each lookup after
// the change sees the stack as it is then.
const Case LOOKUPS_AFTER_CHANGES[] = {
    {"/a 1 def 2 dict begin a /a 2 def a end a", "1 2 1"},
    {"/a 1 def a << /a 2 >> begin a end a", "1 2 1"},
    {"1 2 add 2 dict begin /add {sub} def 5 3 add end 1 1 add", "3 2 2"},
    {"/a 1 def 2 dict begin /a 2 def a currentdict /a undef a end", "2 1"},
    {"/d 2 dict def /a 1 def d begin a end d /a 5 put d begin a end a", "1 5 1"},
    {"/a 1 def 2 dict dup begin a exch /a 9 put a end", "1 9"},
    {"1 dict begin /x 7 def x /y 1 def /z 2 def /w 3 def /v 4 def /u 5 def x end", "7 7"},
    {"/a 1 def 2 dict begin a 3 /a exch store a end a", "1 3 3"},
    {"/a 1 def 2 dict begin /a 2 def a cleardictstack a", "2 1"},
    {"/n 0 def 0 1 4 { /n exch def n } for", "0 1 2 3 4"},
    {"/p { q } def /q 1 def p /q 2 def p 2 dict begin /q 3 def p end p", "1 2 3 2"},
};
// The row that begins with 1 dict stores six keys in a dictionary made for one, so it grows
// between the two reads of x, and both must give 7. In the row that redefines add, 5 3 add gives 2
// by subtraction, then 1 1 add is a sum again after end.
INSTANTIATE_TEST_SUITE_P(LookupsAfterChanges, Operators,
                         ::testing::ValuesIn(LOOKUPS_AFTER_CHANGES));

// getinterval shares storage with its source: putting 9 at index 0 of the interval from 1 changes
// element 1 of the original. search leaves the text after the match lowest, then the match, then
// the text before it, then true. bind replaces operator names inside nested procedures too, but
// leaves a name that has been redefined as a procedure.
const Case ARRAYS_AND_STRINGS[] = {
    {"3 array length [1 2 3] 1 get", "3 2"},
    {"[1 [2] (3)] dup length exch 2 get", "3 (3)"},
    {"[1 2 3 4] 1 2 getinterval", "[2 3]"},
    {"[1 2 3 4] dup 1 2 getinterval 0 9 put", "[1 9 3 4]"},
    {"(abcdef) 2 3 getinterval", "(cde)"},
    {"(abcdef) dup 1 (XY) putinterval", "(aXYdef)"},
    {"[0 0 0] dup 1 [7 8] putinterval", "[0 7 8]"},
    {"3 string dup 0 65 put dup 0 get exch 1 get", "65 0"},
    {"[1 2] [0 0 0] copy (ab) 3 string copy", "[1 2] (ab)"},
    {"[1 2 3] aload pop", "1 2 3"},
    {"1 2 3 3 array astore", "[1 2 3]"},
    {"(abcabc) (ca) search", "(bc) (ca) (ab) true"},
    {"(abc) (x) search", "(abc) false"},
    {"(abcd) (ab) anchorsearch (abcd) (b) anchorsearch", "(cd) (ab) true (abcd) false"},
    {"( 12 /x {a} rest) token pop exch token pop exch token pop exch token", "12 /x {a} () rest true"},
    {"() token", "false"},
    {"1 2 3 3 packedarray dup length exch type", "3 packedarraytype"},
    {"1 type 1.0 type (s) type /n type [1] type {1} type << >> type true type null type mark type",
     "integertype realtype stringtype nametype arraytype arraytype dicttype booleantype nulltype marktype"},
    {"/n cvx xcheck {1} cvlit xcheck (x) cvx xcheck", "true false true"},
    {"(12) cvi (3.9) cvi -3.9 cvi 2 cvr (1e2) cvr", "12 3 -3 2.0 100.0"},
    {"(abc) cvn dup type exch xcheck (ab) cvx cvn xcheck", "nametype false true"},
    {"123 10 string cvs -5 5 string cvs 2.5 5 string cvs 3.0 5 string cvs", "(123) (-5) (2.5) (3.0)"},
    {"/name 5 string cvs true 5 string cvs (str) 5 string cvs /add load 5 string cvs",
     "(name) (true) (str) (add)"},
    {"255 16 5 string cvrs -1 16 10 string cvrs 10 2 8 string cvrs", "(FF) (FFFFFFFF) (1010)"},
    {"{add 1 {sub}} bind dup 0 get exch 2 get 0 get", "--add-- --sub--"},
    {"/x {add} def {x} bind 0 get", "x"},
    {"[1 2] readonly wcheck (a) rcheck", "false true"},
    {"<< /a 1 /b [1 2] >> /b get 1 get", "2"},
};
INSTANTIATE_TEST_SUITE_P(ArraysAndStrings, Operators, ::testing::ValuesIn(ARRAYS_AND_STRINGS));

// The matrix starts as the identity, so the expected values carry no device scale. The current
// point stays fixed on the page: (1, 2) reads as (-2, -2) after 3 4 translate. Given a matrix
// operand, scale and translate fill that matrix and leave the current one alone. The short Indexed
// table fails because index 2 in RGB needs 3 x 3 = 9 bytes and the string has 2.
const Case GRAPHICS[] = {
    {"matrix", "[1.0 0.0 0.0 1.0 0.0 0.0]"},
    {"10 20 translate 2 3 scale matrix currentmatrix", "[2.0 0.0 0.0 3.0 10.0 20.0]"},
    {"90 rotate matrix currentmatrix", "[0.0 1.0 -1.0 0.0 0.0 0.0]"},
    {"-90 rotate 1 0 transform", "0.0 -1.0"},
    {"2 3 matrix scale 1 1 matrix translate matrix concatmatrix",
     "[2.0 0.0 0.0 3.0 1.0 1.0]"},
    {"[2 0 0 4 10 20] matrix invertmatrix", "[0.5 0.0 0.0 0.25 -5.0 -5.0]"},
    {"10 10 translate 0 0 transform 20 30 itransform 5 5 dtransform 4 4 idtransform",
     "10.0 10.0 10.0 20.0 5.0 5.0 4.0 4.0"},
    {"gsave 5 5 translate grestore matrix currentmatrix 4 get", "0.0"},
    {"save 5 5 translate restore matrix currentmatrix 4 get", "0.0"},
    {"save type", "savetype"},
    {"2 2 scale [1 0 0 1 7 8] setmatrix matrix currentmatrix", "[1.0 0.0 0.0 1.0 7.0 8.0]"},
    {"1 2 moveto currentpoint 3 4 translate currentpoint", "1.0 2.0 -2.0 -2.0"},
    {"/DeviceRGB setcolorspace currentcolorspace 0 get", "/DeviceRGB"},
    {"0.5 setgray 1 0 0 setrgbcolor 0 0 0 1 setcmykcolor currentcmykcolor", "0.0 0.0 0.0 0.0"},
    {"[/Indexed /DeviceRGB 1 <000000ffffff>] setcolorspace currentcolorspace length", "4"},
    {"{ [/Indexed /DeviceRGB 2 <0000>] setcolorspace } stopped exch length", "true 4"},
    {"/Times-Roman findfont 12 scalefont setfont (x) stringwidth", "0 0"},
    {"/F findfont /FontMatrix get length", "6"},
    {"<< /PageSize [100 100] >> setpagedevice currentpagedevice /PageSize get", "[612 792]"},
    {"newpath 0 0 moveto 1 1 lineto stroke showpage 1", "1"},
    {"(x) print 1 = 2 == flush", ""},
    {"/x << /a 1 >> /ProcSet defineresource pop /x /ProcSet findresource /a get", "1"},
    {"/Courier /Font resourcestatus /y /ProcSet resourcestatus", "false false"},
    {"/ISOLatin1Encoding /Encoding findresource length /begincmap where", "256 false"},
    {"/CIDInit /ProcSet findresource begin 10 dict begin begincmap 1 begincodespacerange "
     "<0000> <ffff> endcodespacerange 2 beginbfchar <01> <0041> <02> <0042> endbfchar endcmap "
     "currentdict /CMapName exch /CMap defineresource pop end end 7 countdictstack",
     "7 3"},
    {"languagelevel version type", "3 stringtype"},
    {"5 5 translate gstate 9 9 translate dup setgstate type matrix currentmatrix 4 get",
     "gstatetype 5.0"},
    {"gstate 3 3 scale currentgstate 1 1 scale setgstate matrix currentmatrix 0 get", "3.0"},
    {"[currentcolortransfer] length [currentcolorscreen] length", "4 12"},
};
INSTANTIATE_TEST_SUITE_P(Graphics, Operators, ::testing::ValuesIn(GRAPHICS));

// quit unwinds past the enclosing procedure: neither the 2 behind it nor the 3 after exec is
// pushed, yet the 1 pushed earlier is still reported. The result is distinct from a normal end.
TEST(OperatorsQuit, EndsTheProgramThere) {
  int32_t result = -1;
  EXPECT_EQ(stackAfter("{1 quit 2} exec 3", &result), "1");
  EXPECT_EQ(result, PS_QUIT);
}

// A PostScript error ends the program unless `stopped` catches it; then
// $error's errorname names it.
struct ErrorCase {
  // Also spliced between braces by the test, so its own braces must balance.
  const char* program;
  // Without the slash, which the test adds before comparing.
  const char* name;
};

class Errors : public testhost::KernelCleanTest,
               public ::testing::WithParamInterface<ErrorCase> {};

// Each program runs twice, first inside stopped to learn the error's name, then bare to see the
// error reach the caller.
TEST_P(Errors, AreCaughtByStopped) {
  const ErrorCase& c = GetParam();
  int32_t result = -1;
  // The name is pushed above whatever operands the failed program left. A program that raises
  // nothing pushes /none, which matches no row and so fails the test.
  const std::string caught = std::string("{ ") + c.program +
                             " } stopped { $error /errorname get } { /none } ifelse";
  const std::string stack = stackAfter(caught, &result);
  EXPECT_EQ(result, PS_OK) << c.program;
  // Only the top object is compared: 1 0 div leaves its operands under /undefinedresult. With a
  // single object there is no space, rfind gives npos, and adding 1 wraps to 0, so the whole text
  // is taken.
  EXPECT_EQ(stack.substr(stack.rfind(' ') + 1), std::string("/") + c.name) << c.program;
  // Uncaught, the error ends the evaluation with it.
  stackAfter(c.program, &result);
  // Only that it is an error is checked here, not which one. The second run must overwrite the
  // PS_OK left in result by the first.
  EXPECT_TRUE(psIsError(result)) << c.program << " gave " << result;
}

// The /x ProcSet row needs every program to start without the resources of earlier ones, since a
// row in GRAPHICS defines a ProcSet of that very name. In the for row the procedure operand is the
// 4 on top, hence typecheck. 300 is refused by put because a string element is one byte.
const ErrorCase ERRORS[] = {
    {"pop", "stackunderflow"},        {"1 (a) add", "typecheck"},
    {"1 0 div", "undefinedresult"},   {"nosuchname", "undefined"},
    {"[1 2] 5 get", "rangecheck"},    {"-1 array", "rangecheck"},
    {"cleartomark", "unmatchedmark"}, {"end", "dictstackunderflow"},
    {"exit", "invalidexit"},          {"1 1 1 {} 4 for", "typecheck"},
    {"<< /a >>", "rangecheck"},       {"-1 sqrt", "rangecheck"},
    {"(abc) 1 300 put", "rangecheck"}, {"<< >> /k get", "undefined"},
    {"currentpoint", "nocurrentpoint"}, {"[1 2] readonly 0 1 put", "invalidaccess"},
    {"/x /NoFilter filter", "undefined"},
    {"/x /ProcSet findresource", "undefinedresource"},
};
INSTANTIATE_TEST_SUITE_P(Errors, Errors, ::testing::ValuesIn(ERRORS));

}  // namespace
