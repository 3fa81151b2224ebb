// Stack, arithmetic, relational, boolean and bitwise operators.
//
// Integer arithmetic is done in 64 bits; a result outside the 32-bit range
// becomes a real, as PostScript's does.  Angles are in degrees.
#include <cmath>
#include <cstring>

#include "ps/interp.h"

namespace {

constexpr double PI = 3.14159265358979323846;

int32_t opPop(PsInterp* in) {
  PS_NEED(in, 1);
  psPop(in);
  return PS_OK;
}

int32_t opExch(PsInterp* in) {
  PS_NEED(in, 2);
  const PsObject a = psTop(in, 1);
  psTop(in, 1) = psTop(in, 0);
  psTop(in, 0) = a;
  return PS_OK;
}

int32_t opDup(PsInterp* in) {
  PS_NEED(in, 1);
  return psPush(in, psTop(in));
}

int32_t opIndex(PsInterp* in) {
  PS_NEED(in, 1);
  int32_t n;
  PS_TRY(psGetInt(psTop(in), &n));
  if (n < 0 || static_cast<uint32_t>(n) >= in->osCount - 1) return PSE_RANGECHECK;
  psTop(in) = psTop(in, static_cast<uint32_t>(n) + 1);
  return PS_OK;
}

int32_t opRoll(PsInterp* in) {
  PS_NEED(in, 2);
  int32_t n, j;
  PS_TRY(psGetInt(psTop(in, 1), &n));
  PS_TRY(psGetInt(psTop(in, 0), &j));
  if (n < 0 || static_cast<uint32_t>(n) > in->osCount - 2) return PSE_RANGECHECK;
  psPop(in, 2);
  if (n == 0) return PS_OK;
  PS_TRY(psChargeSteps(in, static_cast<uint32_t>(n) / 16));
  int64_t shift = j % n;
  if (shift < 0) shift += n;
  if (shift == 0) return PS_OK;
  PsObject* base = in->os + in->osCount - n;
  // Rotate by three reversals: no extra storage.
  auto reverse = [](PsObject* a, int64_t lo, int64_t hi) {
    while (lo < hi) {
      const PsObject t = a[lo];
      a[lo++] = a[hi];
      a[hi--] = t;
    }
  };
  reverse(base, 0, n - 1);
  reverse(base, 0, shift - 1);
  reverse(base, shift, n - 1);
  return PS_OK;
}

int32_t opClear(PsInterp* in) {
  in->osCount = 0;
  return PS_OK;
}

int32_t opCount(PsInterp* in) {
  return psPush(in, psInt(static_cast<int32_t>(in->osCount)));
}

int32_t opMark(PsInterp* in) { return psPush(in, psMark()); }

int32_t opClearToMark(PsInterp* in) {
  uint32_t d;
  PS_TRY(psFindMark(in, &d));
  psPop(in, d + 1);
  return PS_OK;
}

int32_t opCountToMark(PsInterp* in) {
  uint32_t d;
  PS_TRY(psFindMark(in, &d));
  return psPush(in, psInt(static_cast<int32_t>(d)));
}

// ---- Arithmetic ------------------------------------------------------------------
int32_t numberResult(PsInterp* in, int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) {
    psTop(in) = psInt(static_cast<int32_t>(v));
    return PS_OK;
  }
  return psMakeReal(static_cast<double>(v), &psTop(in));
}

int32_t twoNumbers(PsInterp* in, double* a, double* b, bool* ints) {
  PS_NEED(in, 2);
  const PsObject& x = psTop(in, 1);
  const PsObject& y = psTop(in, 0);
  if (!psIsNumber(x) || !psIsNumber(y)) return PSE_TYPECHECK;
  *ints = x.type == PS_INTEGER && y.type == PS_INTEGER;
  *a = psNumber(x);
  *b = psNumber(y);
  return PS_OK;
}

template <typename IntOp, typename RealOp>
int32_t arith(PsInterp* in, IntOp intOp, RealOp realOp) {
  double a, b;
  bool ints;
  PS_TRY(twoNumbers(in, &a, &b, &ints));
  if (ints) {
    const int64_t v = intOp(static_cast<int64_t>(psTop(in, 1).integer),
                            static_cast<int64_t>(psTop(in, 0).integer));
    psPop(in);
    return numberResult(in, v);
  }
  PsObject r;
  PS_TRY(psMakeReal(realOp(a, b), &r));
  psPop(in);
  psTop(in) = r;
  return PS_OK;
}

int32_t opAdd(PsInterp* in) {
  return arith(in, [](int64_t a, int64_t b) { return a + b; },
               [](double a, double b) { return a + b; });
}
int32_t opSub(PsInterp* in) {
  return arith(in, [](int64_t a, int64_t b) { return a - b; },
               [](double a, double b) { return a - b; });
}
int32_t opMul(PsInterp* in) {
  return arith(in, [](int64_t a, int64_t b) { return a * b; },
               [](double a, double b) { return a * b; });
}

int32_t opDiv(PsInterp* in) {
  double a, b;
  bool ints;
  PS_TRY(twoNumbers(in, &a, &b, &ints));
  if (b == 0) return PSE_UNDEFINEDRESULT;
  PsObject r;
  PS_TRY(psMakeReal(a / b, &r));
  psPop(in);
  psTop(in) = r;
  return PS_OK;
}

int32_t twoInts(PsInterp* in, int64_t* a, int64_t* b) {
  PS_NEED(in, 2);
  int32_t x, y;
  PS_TRY(psGetInt(psTop(in, 1), &x));
  PS_TRY(psGetInt(psTop(in, 0), &y));
  *a = x;
  *b = y;
  return PS_OK;
}

int32_t opIdiv(PsInterp* in) {
  int64_t a, b;
  PS_TRY(twoInts(in, &a, &b));
  if (b == 0) return PSE_UNDEFINEDRESULT;
  psPop(in);
  return numberResult(in, a / b);  // 64-bit: INT32_MIN / -1 becomes a real
}

int32_t opMod(PsInterp* in) {
  int64_t a, b;
  PS_TRY(twoInts(in, &a, &b));
  if (b == 0) return PSE_UNDEFINEDRESULT;
  psPop(in);
  return numberResult(in, a % b);
}

int32_t oneNumber(PsInterp* in, PsObject** x) {
  PS_NEED(in, 1);
  *x = &psTop(in);
  return psIsNumber(**x) ? PS_OK : PSE_TYPECHECK;
}

int32_t opAbs(PsInterp* in) {
  PsObject* x;
  PS_TRY(oneNumber(in, &x));
  if (x->type == PS_INTEGER) return numberResult(in, x->integer < 0 ? -static_cast<int64_t>(x->integer) : x->integer);
  x->real = std::fabs(x->real);
  return PS_OK;
}

int32_t opNeg(PsInterp* in) {
  PsObject* x;
  PS_TRY(oneNumber(in, &x));
  if (x->type == PS_INTEGER) return numberResult(in, -static_cast<int64_t>(x->integer));
  x->real = -x->real;
  return PS_OK;
}

template <typename F>
int32_t rounding(PsInterp* in, F f) {
  PsObject* x;
  PS_TRY(oneNumber(in, &x));
  if (x->type == PS_REAL) x->real = f(x->real);
  return PS_OK;
}

int32_t opCeiling(PsInterp* in) { return rounding(in, [](double v) { return std::ceil(v); }); }
int32_t opFloor(PsInterp* in) { return rounding(in, [](double v) { return std::floor(v); }); }
int32_t opRound(PsInterp* in) {
  // Halves go up: -4.5 gives -4.
  return rounding(in, [](double v) { return std::floor(v + 0.5); });
}
int32_t opTruncate(PsInterp* in) { return rounding(in, [](double v) { return std::trunc(v); }); }

template <typename F>
int32_t realFunction(PsInterp* in, F f) {
  PsObject* x;
  PS_TRY(oneNumber(in, &x));
  double v;
  PS_TRY(f(psNumber(*x), &v));
  return psMakeReal(v, x);
}

int32_t opSqrt(PsInterp* in) {
  return realFunction(in, [](double x, double* v) {
    if (x < 0) return static_cast<int32_t>(PSE_RANGECHECK);
    *v = std::sqrt(x);
    return static_cast<int32_t>(PS_OK);
  });
}
int32_t opLn(PsInterp* in) {
  return realFunction(in, [](double x, double* v) {
    if (x <= 0) return static_cast<int32_t>(PSE_RANGECHECK);
    *v = std::log(x);
    return static_cast<int32_t>(PS_OK);
  });
}
int32_t opLog(PsInterp* in) {
  return realFunction(in, [](double x, double* v) {
    if (x <= 0) return static_cast<int32_t>(PSE_RANGECHECK);
    *v = std::log10(x);
    return static_cast<int32_t>(PS_OK);
  });
}

// Sine and cosine of whole multiples of 90 degrees are exact, so that a
// program's quarter turns stay quarter turns.
void sinCos(double degrees, double* s, double* c) {
  const double turns = std::fmod(degrees, 360.0);
  const double q = turns / 90.0;
  if (q == std::floor(q)) {
    const int k = (static_cast<int>(q) % 4 + 4) % 4;
    static constexpr double S[4] = {0, 1, 0, -1};
    static constexpr double C[4] = {1, 0, -1, 0};
    *s = S[k];
    *c = C[k];
    return;
  }
  *s = std::sin(turns * PI / 180.0);
  *c = std::cos(turns * PI / 180.0);
}

int32_t opSin(PsInterp* in) {
  return realFunction(in, [](double x, double* v) {
    double s, c;
    sinCos(x, &s, &c);
    *v = s;
    return static_cast<int32_t>(PS_OK);
  });
}
int32_t opCos(PsInterp* in) {
  return realFunction(in, [](double x, double* v) {
    double s, c;
    sinCos(x, &s, &c);
    *v = c;
    return static_cast<int32_t>(PS_OK);
  });
}

int32_t opAtan(PsInterp* in) {
  double a, b;
  bool ints;
  PS_TRY(twoNumbers(in, &a, &b, &ints));
  if (a == 0 && b == 0) return PSE_UNDEFINEDRESULT;
  double d = std::atan2(a, b) * 180.0 / PI;
  if (d < 0) d += 360.0;
  PsObject r;
  PS_TRY(psMakeReal(d, &r));
  psPop(in);
  psTop(in) = r;
  return PS_OK;
}

int32_t opExp(PsInterp* in) {
  double a, b;
  bool ints;
  PS_TRY(twoNumbers(in, &a, &b, &ints));
  if ((a == 0 && b < 0) || (a < 0 && b != std::floor(b))) return PSE_UNDEFINEDRESULT;
  PsObject r;
  PS_TRY(psMakeReal(std::pow(a, b), &r));
  psPop(in);
  psTop(in) = r;
  return PS_OK;
}

// The minimal standard generator of Park and Miller.
int32_t opRand(PsInterp* in) {
  in->randomState = static_cast<uint32_t>(
      (static_cast<uint64_t>(in->randomState) * 16807u) % 2147483647u);
  return psPush(in, psInt(static_cast<int32_t>(in->randomState)));
}
int32_t opSrand(PsInterp* in) {
  PS_NEED(in, 1);
  int32_t v;
  PS_TRY(psGetInt(psTop(in), &v));
  in->randomState = static_cast<uint32_t>(v) % 2147483647u;
  if (in->randomState == 0) in->randomState = 1;
  psPop(in);
  return PS_OK;
}
int32_t opRrand(PsInterp* in) {
  return psPush(in, psInt(static_cast<int32_t>(in->randomState)));
}

// ---- Relational and boolean -----------------------------------------------------------
// The bytes of a string or a name, for comparisons.
bool textOf(PsInterp* in, const PsObject& o, const uint8_t** bytes,
            uint32_t* length) {
  if (o.type == PS_STRING) {
    *bytes = o.bytes;
    *length = o.length;
    return true;
  }
  if (o.type == PS_NAME) {
    const PsNameEntry& n = psNameText(in, o);
    *bytes = n.text;
    *length = n.length;
    return true;
  }
  return false;
}

bool equal(PsInterp* in, const PsObject& a, const PsObject& b) {
  if (psIsNumber(a) && psIsNumber(b)) return psNumber(a) == psNumber(b);
  const uint8_t *ta, *tb;
  uint32_t la, lb;
  if ((a.type == PS_STRING || b.type == PS_STRING) && textOf(in, a, &ta, &la) &&
      textOf(in, b, &tb, &lb))
    return la == lb && (la == 0 || std::memcmp(ta, tb, la) == 0);
  if (a.type != b.type) return false;
  switch (a.type) {
    case PS_NULL: case PS_MARK: return true;
    case PS_BOOLEAN: return a.boolean == b.boolean;
    case PS_NAME: return a.name == b.name;
    case PS_OPERATOR: return a.op == b.op;
    case PS_SAVE: return a.level == b.level;
    case PS_ARRAY: return a.elements == b.elements && a.length == b.length;
    case PS_DICT: return a.dict == b.dict;
    case PS_FILE: return a.file == b.file;
    default: return false;
  }
}

// Comparing texts is a bulk operation over the shorter one.
int32_t chargeTexts(PsInterp* in, const PsObject& a, const PsObject& b) {
  const uint8_t *ta, *tb;
  uint32_t la, lb;
  if ((a.type != PS_STRING && b.type != PS_STRING) || !textOf(in, a, &ta, &la) ||
      !textOf(in, b, &tb, &lb))
    return PS_OK;
  return psChargeBytes(in, la < lb ? la : lb);
}

int32_t opEq(PsInterp* in) {
  PS_NEED(in, 2);
  PS_TRY(chargeTexts(in, psTop(in, 1), psTop(in, 0)));
  const bool r = equal(in, psTop(in, 1), psTop(in, 0));
  psPop(in);
  psTop(in) = psBool(r);
  return PS_OK;
}
int32_t opNe(PsInterp* in) {
  PS_NEED(in, 2);
  PS_TRY(chargeTexts(in, psTop(in, 1), psTop(in, 0)));
  const bool r = !equal(in, psTop(in, 1), psTop(in, 0));
  psPop(in);
  psTop(in) = psBool(r);
  return PS_OK;
}

// -1, 0, 1 for two numbers or two strings.
int32_t compare(PsInterp* in, int* order) {
  PS_NEED(in, 2);
  const PsObject& a = psTop(in, 1);
  const PsObject& b = psTop(in, 0);
  if (psIsNumber(a) && psIsNumber(b)) {
    const double x = psNumber(a), y = psNumber(b);
    *order = x < y ? -1 : (x > y ? 1 : 0);
    return PS_OK;
  }
  if (a.type == PS_STRING && b.type == PS_STRING) {
    const uint32_t n = a.length < b.length ? a.length : b.length;
    PS_TRY(psChargeBytes(in, n));
    const int c = n ? std::memcmp(a.bytes, b.bytes, n) : 0;
    *order = c != 0 ? (c < 0 ? -1 : 1)
                    : (a.length < b.length ? -1 : (a.length > b.length ? 1 : 0));
    return PS_OK;
  }
  return PSE_TYPECHECK;
}

template <typename F>
int32_t relation(PsInterp* in, F f) {
  int order;
  PS_TRY(compare(in, &order));
  psPop(in);
  psTop(in) = psBool(f(order));
  return PS_OK;
}

int32_t opGt(PsInterp* in) { return relation(in, [](int o) { return o > 0; }); }
int32_t opGe(PsInterp* in) { return relation(in, [](int o) { return o >= 0; }); }
int32_t opLt(PsInterp* in) { return relation(in, [](int o) { return o < 0; }); }
int32_t opLe(PsInterp* in) { return relation(in, [](int o) { return o <= 0; }); }

template <typename F>
int32_t logic(PsInterp* in, F f) {
  PS_NEED(in, 2);
  PsObject& a = psTop(in, 1);
  const PsObject& b = psTop(in, 0);
  if (a.type == PS_BOOLEAN && b.type == PS_BOOLEAN) {
    a = psBool(f(static_cast<uint32_t>(a.boolean), static_cast<uint32_t>(b.boolean)) != 0);
  } else if (a.type == PS_INTEGER && b.type == PS_INTEGER) {
    a = psInt(static_cast<int32_t>(
        f(static_cast<uint32_t>(a.integer), static_cast<uint32_t>(b.integer))));
  } else {
    return PSE_TYPECHECK;
  }
  psPop(in);
  return PS_OK;
}

int32_t opAnd(PsInterp* in) { return logic(in, [](uint32_t a, uint32_t b) { return a & b; }); }
int32_t opOr(PsInterp* in) { return logic(in, [](uint32_t a, uint32_t b) { return a | b; }); }
int32_t opXor(PsInterp* in) { return logic(in, [](uint32_t a, uint32_t b) { return a ^ b; }); }

int32_t opNot(PsInterp* in) {
  PS_NEED(in, 1);
  PsObject& a = psTop(in);
  if (a.type == PS_BOOLEAN) a.boolean = !a.boolean;
  else if (a.type == PS_INTEGER) a.integer = static_cast<int32_t>(~static_cast<uint32_t>(a.integer));
  else return PSE_TYPECHECK;
  return PS_OK;
}

int32_t opBitshift(PsInterp* in) {
  int64_t v, s;
  PS_TRY(twoInts(in, &v, &s));
  const auto u = static_cast<uint32_t>(static_cast<int32_t>(v));
  uint32_t r = 0;
  if (s >= 0 && s < 32) r = u << s;
  else if (s < 0 && s > -32) r = u >> (-s);
  psPop(in);
  psTop(in) = psInt(static_cast<int32_t>(r));
  return PS_OK;
}

constexpr PsOperatorDef OPS[] = {
    {"pop", opPop}, {"exch", opExch}, {"dup", opDup}, {"index", opIndex},
    {"roll", opRoll}, {"clear", opClear}, {"count", opCount},
    {"mark", opMark}, {"[", opMark}, {"<<", opMark},
    {"cleartomark", opClearToMark}, {"counttomark", opCountToMark},
    {"add", opAdd}, {"sub", opSub}, {"mul", opMul}, {"div", opDiv},
    {"idiv", opIdiv}, {"mod", opMod}, {"abs", opAbs}, {"neg", opNeg},
    {"ceiling", opCeiling}, {"floor", opFloor}, {"round", opRound},
    {"truncate", opTruncate}, {"sqrt", opSqrt}, {"ln", opLn}, {"log", opLog},
    {"sin", opSin}, {"cos", opCos}, {"atan", opAtan}, {"exp", opExp},
    {"rand", opRand}, {"srand", opSrand}, {"rrand", opRrand},
    {"eq", opEq}, {"ne", opNe}, {"gt", opGt}, {"ge", opGe}, {"lt", opLt},
    {"le", opLe}, {"and", opAnd}, {"or", opOr}, {"xor", opXor},
    {"not", opNot}, {"bitshift", opBitshift},
};

}  // namespace

const PsOperatorFamily PS_OPS_STACK_MATH = {OPS, sizeof OPS / sizeof OPS[0]};

// Shared with the other families.
bool psEqual(PsInterp* in, const PsObject& a, const PsObject& b) {
  return equal(in, a, b);
}
void psSinCos(double degrees, double* s, double* c) { sinCos(degrees, s, c); }
