// Arrays, strings and the operators that take any composite (length, get,
// put, copy, getinterval, putinterval), and the type and conversion
// operators.
#include <charconv>
#include <cmath>
#include <cstring>

#include "ps/bounds.h"
#include "ps/interp.h"
#include "ps/scanner.h"

namespace {

// The charge comes before the allocation, so the budget turns away a huge count before memory is
// asked for. The new array is written over the count itself, which is why nothing is popped or
// pushed.
int32_t opArray(PsInterp* in) {
  PS_NEED(in, 1);
  int32_t n;
  PS_TRY(psGetInt(psTop(in), &n));
  if (n < 0) return PSE_RANGECHECK;
  PS_TRY(psChargeBytes(in, static_cast<uint64_t>(n) * sizeof(PsObject)));
  return psNewArray(in, static_cast<uint32_t>(n), &psTop(in));
}

// Makes an array of the n objects on top of the stack, and leaves it in
// place of them and of `extra` more below.
int32_t arrayFromTop(PsInterp* in, uint32_t n, uint32_t extra, uint8_t flags) {
  // Nothing here checks that n + extra objects are there; the callers have done so. The copy must
  // precede the pop, and the pop precedes the push so that the result goes into room just freed.
  PsObject a;
  PS_TRY(psNewArray(in, n, &a));
  PS_TRY(psChargeBytes(in, static_cast<uint64_t>(n) * sizeof(PsObject)));
  // memcpy may not be given a null pointer even for zero bytes, hence the test.
  if (n) std::memcpy(a.elements, in->os + in->osCount - n, n * sizeof(PsObject));
  a.flags = flags;
  psPop(in, n + extra);
  return psPush(in, a);
}

// n counts the objects above the mark, and the extra 1 removes the mark too: «[ 1 2 3 ]» finds n =
// 3, pops four objects and pushes one array.
int32_t opArrayToMark(PsInterp* in) {
  uint32_t n;
  PS_TRY(psFindMark(in, &n));
  return arrayFromTop(in, n, 1, 0);
}

int32_t opPackedArray(PsInterp* in) {
  PS_NEED(in, 1);
  int32_t n;
  PS_TRY(psGetInt(psTop(in), &n));
  // The count itself takes one place, so only osCount - 1 objects can be gathered, and PS_NEED
  // keeps that subtraction from wrapping. The negative test comes first because the cast would
  // turn -1 into 4294967295.
  if (n < 0 || static_cast<uint32_t>(n) > in->osCount - 1) return PSE_RANGECHECK;
  psPop(in);
  return arrayFromTop(in, static_cast<uint32_t>(n), 0,
                      PS_FLAG_PACKED | PS_FLAG_READONLY);
}

int32_t opSetPacking(PsInterp* in) {
  PS_NEED(in, 1);
  if (psTop(in).type != PS_BOOLEAN) return PSE_TYPECHECK;
  in->packing = psTop(in).boolean;
  psPop(in);
  return PS_OK;
}

int32_t opCurrentPacking(PsInterp* in) { return psPush(in, psBool(in->packing)); }

int32_t opString(PsInterp* in) {
  PS_NEED(in, 1);
  int32_t n;
  PS_TRY(psGetInt(psTop(in), &n));
  if (n < 0) return PSE_RANGECHECK;
  PS_TRY(psChargeBytes(in, static_cast<uint64_t>(n)));
  return psNewString(in, static_cast<uint32_t>(n), &psTop(in));
}

// n is settled before the top is overwritten, because o refers to that same slot. A dictionary
// gives the number of its entries, not its capacity.
int32_t opLength(PsInterp* in) {
  PS_NEED(in, 1);
  const PsObject& o = psTop(in);
  uint32_t n;
  switch (o.type) {
    case PS_STRING: case PS_ARRAY: n = o.length; break;
    case PS_DICT: n = o.dict->count; break;
    case PS_NAME: n = psNameText(in, o).length; break;
    default: return PSE_TYPECHECK;
  }
  psTop(in) = psInt(static_cast<int32_t>(n));
  return PS_OK;
}

// Serves arrays and strings alike, as both keep their size in length. With length 0 no index
// passes, and *index is set only on success.
int32_t indexOf(const PsObject& container, const PsObject& i, uint32_t* index) {
  int32_t v;
  PS_TRY(psGetInt(i, &v));
  if (v < 0 || static_cast<uint32_t>(v) >= container.length) return PSE_RANGECHECK;
  *index = static_cast<uint32_t>(v);
  return PS_OK;
}

// The container is copied because the result is written over its slot. Nothing is popped until the
// lookup has succeeded, so a failed get leaves both operands in place.
int32_t opGet(PsInterp* in) {
  PS_NEED(in, 2);
  const PsObject c = psTop(in, 1);
  uint32_t i;
  switch (c.type) {
    case PS_ARRAY:
      PS_TRY(indexOf(c, psTop(in), &i));
      psPop(in);
      psTop(in) = c.elements[i];
      return PS_OK;
    case PS_STRING:
      PS_TRY(indexOf(c, psTop(in), &i));
      psPop(in);
      psTop(in) = psInt(c.bytes[i]);
      return PS_OK;
    case PS_DICT: {
      // Normalising rewrites the key, so it works on a copy and the operand stays as the program
      // gave it.
      PsObject key = psTop(in);
      PS_TRY(psDictResult(in, dictNormaliseKey(&in->vm, &key)));
      const PsObject* v = dictFind(c.dict, key);
      if (!v) return PSE_UNDEFINED;
      psPop(in);
      psTop(in) = *v;
      return PS_OK;
    }
    default:
      return PSE_TYPECHECK;
  }
}

// Each case tests for write protection before it touches the contents, and the operands are popped
// only after the write has succeeded.
int32_t opPut(PsInterp* in) {
  PS_NEED(in, 3);
  const PsObject c = psTop(in, 2);
  uint32_t i;
  switch (c.type) {
    case PS_ARRAY:
      if (c.flags & PS_FLAG_READONLY) return PSE_INVALIDACCESS;
      PS_TRY(indexOf(c, psTop(in, 1), &i));
      c.elements[i] = psTop(in);
      break;
    case PS_STRING: {
      if (c.flags & PS_FLAG_READONLY) return PSE_INVALIDACCESS;
      PS_TRY(indexOf(c, psTop(in, 1), &i));
      int32_t v;
      PS_TRY(psGetInt(psTop(in), &v));
      // A string element is one byte, so 256 or -1 is a range error and is not cut down to eight
      // bits.
      if (v < 0 || v > 255) return PSE_RANGECHECK;
      c.bytes[i] = static_cast<uint8_t>(v);
      break;
    }
    case PS_DICT: {
      if (c.dict->readonly) return PSE_INVALIDACCESS;
      PsObject key = psTop(in, 1);
      PS_TRY(psDictResult(in, dictNormaliseKey(&in->vm, &key)));
      PS_TRY(psDictResult(in, dictPut(&in->vm, c.dict, key, psTop(in))));
      break;
    }
    default:
      return PSE_TYPECHECK;
  }
  psPop(in, 3);
  return PS_OK;
}

// The sum is formed in 64 bits so that two large operands cannot overflow. An empty interval at
// the very end is valid: for length 5, index 5 with count 0 passes and index 5 with count 1 does
// not.
int32_t interval(const PsObject& c, const PsObject& index, const PsObject& count,
                 uint32_t* from, uint32_t* n) {
  int32_t i, k;
  PS_TRY(psGetInt(index, &i));
  PS_TRY(psGetInt(count, &k));
  if (i < 0 || k < 0 || static_cast<uint64_t>(i) + static_cast<uint64_t>(k) > c.length)
    return PSE_RANGECHECK;
  *from = static_cast<uint32_t>(i);
  *n = static_cast<uint32_t>(k);
  return PS_OK;
}

int32_t opGetInterval(PsInterp* in) {
  PS_NEED(in, 3);
  PsObject c = psTop(in, 2);
  if (c.type != PS_ARRAY && c.type != PS_STRING) return PSE_TYPECHECK;
  uint32_t from, n;
  PS_TRY(interval(c, psTop(in, 1), psTop(in), &from, &n));
  // Only the pointer and length of the copied object change, so the interval shares storage with
  // the original and a put through one shows in the other. The flags come along, so an interval of
  // a read-only array is read-only too.
  if (c.type == PS_ARRAY) c.elements += from;
  else c.bytes += from;
  c.length = n;
  psPop(in, 2);
  psTop(in) = c;
  return PS_OK;
}

int32_t opPutInterval(PsInterp* in) {
  PS_NEED(in, 3);
  const PsObject dst = psTop(in, 2);
  const PsObject src = psTop(in);
  if ((dst.type != PS_ARRAY && dst.type != PS_STRING) || src.type != dst.type)
    return PSE_TYPECHECK;
  if (dst.flags & PS_FLAG_READONLY) return PSE_INVALIDACCESS;
  int32_t i;
  PS_TRY(psGetInt(psTop(in, 1), &i));
  if (i < 0 || static_cast<uint64_t>(i) + src.length > dst.length) return PSE_RANGECHECK;
  if (dst.type == PS_ARRAY) {
    PS_TRY(psChargeBytes(in, static_cast<uint64_t>(src.length) * sizeof(PsObject)));
    // The operands may be overlapping intervals of one array, which memcpy does not allow: putting
    // elements 0 to 2 at index 1 has to read element 1 before it is overwritten.
    if (src.length)
      std::memmove(dst.elements + i, src.elements, src.length * sizeof(PsObject));
  } else {
    PS_TRY(psChargeBytes(in, src.length));
    if (src.length) std::memmove(dst.bytes + i, src.bytes, src.length);
  }
  psPop(in, 3);
  return PS_OK;
}

// An integer on top asks for copies of the n objects beneath it. Otherwise the two top operands
// are composites of one type, and the destination is left as the result.
int32_t opCopy(PsInterp* in) {
  PS_NEED(in, 1);
  const PsObject top = psTop(in);
  if (top.type == PS_INTEGER) {
    const int32_t n = top.integer;
    if (n < 0 || static_cast<uint32_t>(n) > in->osCount - 1) return PSE_RANGECHECK;
    PS_TRY(psChargeBytes(in, static_cast<uint64_t>(n) * sizeof(PsObject)));
    psPop(in);
    // Each push raises osCount by one, so the fixed distance n reaches the next object each time:
    // with «a b» and n = 2 the first round copies a and the second b, giving «a b a b».
    for (int32_t k = 0; k < n; ++k)
      PS_TRY(psPush(in, in->os[in->osCount - static_cast<uint32_t>(n)]));
    return PS_OK;
  }
  PS_NEED(in, 2);
  const PsObject src = psTop(in, 1);
  PsObject dst = top;
  if (src.type != dst.type) return PSE_TYPECHECK;
  switch (src.type) {
    case PS_ARRAY: case PS_STRING: {
      if (src.length > dst.length) return PSE_RANGECHECK;
      if (dst.flags & PS_FLAG_READONLY) return PSE_INVALIDACCESS;
      const size_t unit = src.type == PS_ARRAY ? sizeof(PsObject) : 1;
      PS_TRY(psChargeBytes(in, static_cast<uint64_t>(src.length) * unit));
      if (src.length) std::memmove(dst.bytes, src.bytes, src.length * unit);
      // The result covers only what was copied: 3 elements copied into an array of 5 leave a
      // 3-element object, while the last two elements in storage keep their values.
      dst.length = src.length;
      break;
    }
    case PS_DICT: {
      if (dst.dict->readonly) return PSE_INVALIDACCESS;
      const PsDict* s = src.dict;
      // The loop passes empty slots as well, so the charge follows the capacity and not the count.
      // Entries are added to those the destination already holds; it is not emptied first.
      PS_TRY(psChargeSteps(in, s->capacity / 8));
      for (uint32_t i = 0; i < s->capacity; ++i)
        if (s->slots[i].key.type != PS_NULL)
          PS_TRY(psDictResult(in, dictPut(&in->vm, dst.dict, s->slots[i].key,
                                          s->slots[i].value)));
      break;
    }
    default:
      return PSE_TYPECHECK;
  }
  psPop(in);
  psTop(in) = dst;
  return PS_OK;
}

int32_t opAload(PsInterp* in) {
  PS_NEED(in, 1);
  const PsObject a = psTop(in);
  if (a.type != PS_ARRAY) return PSE_TYPECHECK;
  PS_TRY(psChargeBytes(in, static_cast<uint64_t>(a.length) * sizeof(PsObject)));
  psPop(in);
  for (uint32_t i = 0; i < a.length; ++i) PS_TRY(psPush(in, a.elements[i]));
  // The array goes back above its elements: «[7 8] aload» leaves 7, 8 and then the array.
  return psPush(in, a);
}

int32_t opAstore(PsInterp* in) {
  PS_NEED(in, 1);
  const PsObject a = psTop(in);
  if (a.type != PS_ARRAY) return PSE_TYPECHECK;
  if (a.flags & PS_FLAG_READONLY) return PSE_INVALIDACCESS;
  // The array occupies one place itself, so it must be filled from the osCount - 1 objects below.
  // The deepest of those taken becomes element 0, the reverse of what opAload does.
  if (in->osCount - 1 < a.length) return PSE_STACKUNDERFLOW;
  PS_TRY(psChargeBytes(in, static_cast<uint64_t>(a.length) * sizeof(PsObject)));
  psPop(in);
  if (a.length)
    std::memcpy(a.elements, in->os + in->osCount - a.length, a.length * sizeof(PsObject));
  psPop(in, a.length);
  return psPush(in, a);
}

// Where `seek` first occurs in `s` at or after `from`, or -1.
// Where seek first stands in s, -1 if nowhere, or -2 where the budget
// cannot pay for the comparisons: each place that begins with seek's first
// byte is compared whole, so a near miss at every byte («aaa…ab» in «aaa…a»)
// costs the product of the lengths, and is charged as it goes.
int64_t findText(PsInterp* in, const PsObject& s, const PsObject& seek) {
  if (seek.length > s.length) return -1;
  // An empty seek matches at the start. This has to be settled before the loop, which reads
  // seek.bytes[0].
  if (seek.length == 0) return 0;
  const uint8_t* p = s.bytes;
  // One past the last place where seek still fits: for lengths 5 and 2 this is offset 4, so places
  // 0 to 3 are tried and memcmp never reads beyond s.
  const uint8_t* end = s.bytes + s.length - seek.length + 1;
  uint64_t compared = 0;
  while (p < end) {
    p = static_cast<const uint8_t*>(std::memchr(p, seek.bytes[0], static_cast<size_t>(end - p)));
    if (!p) return -1;
    if (std::memcmp(p, seek.bytes, seek.length) == 0) return p - s.bytes;
    compared += seek.length;
    // Comparisons are charged in lots of at least 65536 bytes, and a smaller remainder is not
    // charged. The plain scan for the first byte is paid for by opSearch, through the length of s.
    if (compared >= (1u << 16)) {
      if (psChargeBytes(in, compared) != PS_OK) return -2;
      compared = 0;
    }
    ++p;
  }
  return -1;
}

int32_t opSearch(PsInterp* in) {
  PS_NEED(in, 2);
  const PsObject s = psTop(in, 1);
  const PsObject seek = psTop(in);
  if (s.type != PS_STRING || seek.type != PS_STRING) return PSE_TYPECHECK;
  PS_TRY(psChargeBytes(in, s.length));
  const int64_t at = findText(in, s, seek);
  if (at == -2) return PSF_BOUND;
  // Only seek is replaced, so the searched string stays beneath the false.
  if (at < 0) {
    psTop(in) = psBool(false);
    return PS_OK;
  }
  const auto i = static_cast<uint32_t>(at);
  // The three parts are windows on the storage of s, not copies. For (abcde) and (cd), i is 2:
  // post is (e), match is (cd) and pre is (ab), pushed in that order with true on top.
  PsObject post = s, match = s, pre = s;
  post.bytes += i + seek.length;
  post.length = s.length - i - seek.length;
  match.bytes += i;
  match.length = seek.length;
  pre.length = i;
  psPop(in, 2);
  PS_TRY(psPush(in, post));
  PS_TRY(psPush(in, match));
  PS_TRY(psPush(in, pre));
  return psPush(in, psBool(true));
}

// Compares at offset 0 only, so there is no pre to push. An empty seek matches and gives an empty
// match with the whole of s as post.
int32_t opAnchorSearch(PsInterp* in) {
  PS_NEED(in, 2);
  const PsObject s = psTop(in, 1);
  const PsObject seek = psTop(in);
  if (s.type != PS_STRING || seek.type != PS_STRING) return PSE_TYPECHECK;
  if (seek.length > s.length ||
      (seek.length && std::memcmp(s.bytes, seek.bytes, seek.length) != 0)) {
    psTop(in) = psBool(false);
    return PS_OK;
  }
  PsObject post = s, match = s;
  post.bytes += seek.length;
  post.length = s.length - seek.length;
  match.length = seek.length;
  psPop(in, 2);
  PS_TRY(psPush(in, post));
  PS_TRY(psPush(in, match));
  return psPush(in, psBool(true));
}

// ---- Types and conversions ------------------------------------------------------
int32_t opType(PsInterp* in) {
  PS_NEED(in, 1);
  // The table is indexed by o.type, so its order must follow the type constants, and a new type
  // needs its name at the matching place. Packed arrays are plain arrays with a flag and are told
  // apart below.
  static constexpr const char* NAMES[PS_TYPE_COUNT] = {
      "nulltype", "integertype", "realtype", "booleantype", "nametype",
      "stringtype", "arraytype", "dicttype", "marktype", "operatortype",
      "filetype", "savetype", "fonttype", "gstatetype"};
  const PsObject& o = psTop(in);
  const char* text = o.type == PS_ARRAY && (o.flags & PS_FLAG_PACKED)
                         ? "packedarraytype"
                         : NAMES[o.type];
  PsObject name;
  PS_TRY(psNameOf(in, text, &name));
  name.flags = PS_FLAG_EXEC;
  psTop(in) = name;
  return PS_OK;
}

int32_t opCvx(PsInterp* in) {
  PS_NEED(in, 1);
  psTop(in).flags |= PS_FLAG_EXEC;
  return PS_OK;
}
int32_t opCvlit(PsInterp* in) {
  PS_NEED(in, 1);
  psTop(in).flags = static_cast<uint8_t>(psTop(in).flags & ~PS_FLAG_EXEC);
  return PS_OK;
}
int32_t opXcheck(PsInterp* in) {
  PS_NEED(in, 1);
  psTop(in) = psBool(psIsExec(psTop(in)));
  return PS_OK;
}
// For an array or string the flag is set on the object on the stack, so copies made earlier stay
// writable. For a dictionary it sits in the shared PsDict and holds for every reference. The table
// sends executeonly and noaccess here too, which fits opRcheck answering true.
int32_t opReadonly(PsInterp* in) {
  PS_NEED(in, 1);
  PsObject& o = psTop(in);
  if (o.type == PS_DICT) o.dict->readonly = true;
  else o.flags |= PS_FLAG_READONLY;
  return PS_OK;
}
int32_t opRcheck(PsInterp* in) {
  PS_NEED(in, 1);
  psTop(in) = psBool(true);
  return PS_OK;
}
int32_t opWcheck(PsInterp* in) {
  PS_NEED(in, 1);
  const PsObject& o = psTop(in);
  const bool ro = o.type == PS_DICT ? o.dict->readonly : (o.flags & PS_FLAG_READONLY) != 0;
  psTop(in) = psBool(!ro);
  return PS_OK;
}

// A string read as a number token, for cvi and cvr.
int32_t numberOfString(PsInterp* in, const PsObject& s, PsObject* out) {
  PsInput text;
  inputInitMemory(&text, s.bytes, s.length);
  bool got;
  PS_TRY(psScanToken(in, &text, out, &got));
  if (!got || !psIsNumber(*out)) return PSE_TYPECHECK;
  return PS_OK;
}

int32_t opCvi(PsInterp* in) {
  PS_NEED(in, 1);
  PsObject o = psTop(in);
  if (o.type == PS_STRING) PS_TRY(numberOfString(in, o, &o));
  if (o.type == PS_INTEGER) {
    psTop(in) = o;
    return PS_OK;
  }
  if (o.type != PS_REAL) return PSE_TYPECHECK;
  const double t = std::trunc(o.real);
  // Written as a negated range so that NaN, which fails both comparisons, is refused before the
  // cast. Truncation goes towards zero: -3.7 gives -3.
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return PSE_RANGECHECK;
  psTop(in) = psInt(static_cast<int32_t>(t));
  return PS_OK;
}

int32_t opCvr(PsInterp* in) {
  PS_NEED(in, 1);
  PsObject o = psTop(in);
  if (o.type == PS_STRING) PS_TRY(numberOfString(in, o, &o));
  if (!psIsNumber(o)) return PSE_TYPECHECK;
  psTop(in) = psReal(psNumber(o));
  return PS_OK;
}

int32_t opCvn(PsInterp* in) {
  PS_NEED(in, 1);
  const PsObject s = psTop(in);
  if (s.type != PS_STRING) return PSE_TYPECHECK;
  if (s.length > psbounds::NAME_LENGTH) return PSF_BOUND;
  uint32_t n;
  if (!vmName(&in->vm, s.bytes, s.length, &n)) return psMemoryResult(in);
  // The name takes over the string's executable flag, so an executable string becomes an
  // executable name.
  psTop(in) = psName(n, psIsExec(s));
  return PS_OK;
}

// The text cvs gives for a real: the shortest form that reads back, with
// ".0" for whole numbers, as interpreters print them.
uint32_t realText(double v, char* out, uint32_t size) {
  // Rounding to float first keeps the text short: 0.1 prints as 0.1 and not with the extra digits
  // a float widened to double would show. The three bytes held back leave room for the suffix.
  const auto f = static_cast<float>(v);
  auto r = std::to_chars(out, out + size - 3, f);
  if (r.ec != std::errc()) return 0;
  uint32_t n = static_cast<uint32_t>(r.ptr - out);
  bool plain = true;
  // A point or exponent already marks the text as a real, and n and i catch nan and inf. So 3
  // becomes 3.0, while 0.5 and 1e+30 stay as they are.
  for (uint32_t i = 0; i < n; ++i)
    if (out[i] == '.' || out[i] == 'e' || out[i] == 'n' || out[i] == 'i') plain = false;
  if (plain) {
    out[n++] = '.';
    out[n++] = '0';
  }
  return n;
}

// Expects the target string on top and the converted operand just below, and leaves the filled
// part of the string in place of both. For 42 in a 10-byte string that is a 2-byte substring.
// memmove is needed because cvs may be given a source string that overlaps the target.
int32_t putText(PsInterp* in, const void* text, uint32_t length) {
  PsObject& s = psTop(in);
  if (length > s.length) return PSE_RANGECHECK;
  if (length) std::memmove(s.bytes, text, length);
  PsObject sub = s;
  sub.length = length;
  psPop(in);
  psTop(in) = sub;
  return PS_OK;
}

int32_t opCvs(PsInterp* in) {
  PS_NEED(in, 2);
  if (psTop(in).type != PS_STRING) return PSE_TYPECHECK;
  const PsObject o = psTop(in, 1);
  char buffer[64];
  switch (o.type) {
    case PS_INTEGER: {
      auto r = std::to_chars(buffer, buffer + sizeof buffer, o.integer);
      return putText(in, buffer, static_cast<uint32_t>(r.ptr - buffer));
    }
    case PS_REAL:
      return putText(in, buffer, realText(o.real, buffer, sizeof buffer));
    case PS_BOOLEAN:
      return o.boolean ? putText(in, "true", 4) : putText(in, "false", 5);
    case PS_STRING:
      return putText(in, o.bytes, o.length);
    case PS_NAME: {
      const PsNameEntry& n = psNameText(in, o);
      return putText(in, n.text, n.length);
    }
    case PS_OPERATOR: {
      const char* name = psOperatorAt(o.op).name;
      return putText(in, name, static_cast<uint32_t>(std::strlen(name)));
    }
    default:
      return putText(in, "--nostringval--", 15);
  }
}

int32_t opCvrs(PsInterp* in) {
  PS_NEED(in, 3);
  int32_t radix;
  PS_TRY(psGetInt(psTop(in, 1), &radix));
  if (radix < 2 || radix > 36) return PSE_RANGECHECK;
  if (psTop(in).type != PS_STRING) return PSE_TYPECHECK;
  const PsObject n = psTop(in, 2);
  if (!psIsNumber(n)) return PSE_TYPECHECK;
  char buffer[64];
  uint32_t length;
  if (radix == 10) {
    if (n.type == PS_REAL) {
      length = realText(n.real, buffer, sizeof buffer);
    } else {
      auto r = std::to_chars(buffer, buffer + sizeof buffer, n.integer);
      length = static_cast<uint32_t>(r.ptr - buffer);
    }
  } else {
    // Other radixes print the 32 bits unsigned; a real is truncated first.
    int64_t v = n.type == PS_INTEGER ? n.integer : static_cast<int64_t>(std::trunc(n.real));
    if (n.type == PS_REAL && !(n.real > -2147483649.0 && n.real < 2147483648.0))
      return PSE_RANGECHECK;
    // Going through uint32_t shows a negative number as its two's complement: -1 in radix 16 gives
    // FFFFFFFF once the letters are raised below. Radix 2 needs the most room, 32 digits, which
    // the buffer holds.
    auto r = std::to_chars(buffer, buffer + sizeof buffer,
                           static_cast<uint32_t>(static_cast<int32_t>(v)), radix);
    length = static_cast<uint32_t>(r.ptr - buffer);
    for (uint32_t i = 0; i < length; ++i)
      if (buffer[i] >= 'a' && buffer[i] <= 'z') buffer[i] = static_cast<char>(buffer[i] - 32);
  }
  // Copying the string down over the radix turns «255 16 string» into «255 string», and putText
  // then replaces both with (FF).
  const PsObject s = psTop(in);
  psPop(in);
  psTop(in) = s;  // putText expects the string on top and one below it
  return putText(in, buffer, length);
}

// bind: executable names in the procedure (and its procedures) that name
// operators are replaced by the operators.  Each element visited is an
// operation, so a procedure that holds itself ends with the budget.
int32_t bindProc(PsInterp* in, PsObject* proc, uint32_t depth) {
  // Procedures nested deeper than this are left unbound, without an error; their names are still
  // looked up when they run.
  if (depth > psbounds::PROC_NESTING) return PS_OK;
  PS_TRY(psChargeSteps(in, proc->length));
  for (uint32_t i = 0; i < proc->length; ++i) {
    PsObject& e = proc->elements[i];
    if (e.type == PS_NAME && psIsExec(e)) {
      const PsObject* v = psLookup(in, e.name);
      // Only names that mean an operator at this moment are replaced. A name bound to a procedure
      // or another value stays a name, so later redefinitions of it still count.
      if (v && v->type == PS_OPERATOR) e = *v;
    } else if (psIsProc(e) && !(e.flags & PS_FLAG_READONLY)) {
      // The flag is set on the element before the descent, so a walk that comes back to the same
      // element passes it by. It also means that a nested procedure already read-only is not
      // entered.
      e.flags |= PS_FLAG_READONLY;
      PS_TRY(bindProc(in, &e, depth + 1));
    }
  }
  return PS_OK;
}

int32_t opBind(PsInterp* in) {
  PS_NEED(in, 1);
  PsObject& p = psTop(in);
  if (!psIsProc(p)) return PSE_TYPECHECK;
  // The copy shares its elements with the operand, so the replacements show in the procedure left
  // on the stack, whose own flags are not changed.
  PsObject copy = p;
  return bindProc(in, &copy, 0);
}

constexpr PsOperatorDef OPS[] = {
    {"array", opArray}, {"]", opArrayToMark}, {"packedarray", opPackedArray},
    {"setpacking", opSetPacking}, {"currentpacking", opCurrentPacking},
    {"string", opString}, {"length", opLength}, {"get", opGet}, {"put", opPut},
    {"getinterval", opGetInterval}, {"putinterval", opPutInterval},
    {"copy", opCopy}, {"aload", opAload}, {"astore", opAstore},
    {"search", opSearch}, {"anchorsearch", opAnchorSearch}, {"type", opType},
    {"cvx", opCvx}, {"cvlit", opCvlit}, {"xcheck", opXcheck},
    {"readonly", opReadonly}, {"executeonly", opReadonly},
    {"noaccess", opReadonly}, {"rcheck", opRcheck}, {"wcheck", opWcheck},
    {"cvi", opCvi}, {"cvr", opCvr}, {"cvn", opCvn}, {"cvs", opCvs},
    {"cvrs", opCvrs}, {"bind", opBind},
};

}  // namespace

const PsOperatorFamily PS_OPS_ARRAY = {OPS, sizeof OPS / sizeof OPS[0]};
