// Dictionary operators and the dictionary stack.  systemdict is read-only
// to the program, as on a real interpreter; globaldict and userdict are
// below everything the program begins.
#include "ps/interp.h"

#include "ps/bounds.h"

namespace {

// opEnd refuses to go below this number and opClearDictStack returns to it, so the three bottom
// dictionaries cannot be taken off by either.
constexpr uint32_t PERMANENT = 3;  // systemdict, globaldict, userdict

// The key is taken by value because normalising rewrites it. The caller's operands stay on the
// stack, and each caller pops them only after this has succeeded.
int32_t defineIn(PsInterp* in, PsDict* d, PsObject key, const PsObject& value) {
  if (d->readonly) return PSE_INVALIDACCESS;
  PS_TRY(psDictResult(in, dictNormaliseKey(&in->vm, &key)));
  return psDictResult(in, dictPut(&in->vm, d, key, value));
}

int32_t opDef(PsInterp* in) {
  PS_NEED(in, 2);
  // A name the current dictionary already holds, as its lookup hint
  // shows: the value changes in place, as dictPut would change it.
  PsDict* d = psCurrentDict(in);
  if (psTop(in, 1).type == PS_NAME && !d->readonly) {
    // A null slot is no error; it sends the definition down the general path. The read-only test
    // above is needed because this path skips the one in defineIn.
    if (PsObject* slot = psHintedSlot(in, psTop(in, 1).name, d)) {
      *slot = psTop(in, 0);
      psPop(in, 2);
      return PS_OK;
    }
  }
  PS_TRY(defineIn(in, d, psTop(in, 1), psTop(in, 0)));
  psPop(in, 2);
  return PS_OK;
}

// The topmost dictionary defining key, or null.
PsDict* whereIs(PsInterp* in, PsObject key) {
  if (dictNormaliseKey(&in->vm, &key) != PS_DICT_OK) return nullptr;
  psChargeDictWalk(in);
  for (uint32_t i = in->dsCount; i > 0; --i)
    if (dictFind(in->ds[i - 1], key)) return in->ds[i - 1];
  return nullptr;
}

int32_t opStore(PsInterp* in) {
  PS_NEED(in, 2);
  PsDict* d = whereIs(in, psTop(in, 1));
  // The value goes where the key is already defined, and to the current dictionary only if it is
  // nowhere. When the topmost holder is read-only the result is an invalidaccess, not a new
  // definition.
  PS_TRY(defineIn(in, d ? d : psCurrentDict(in), psTop(in, 1), psTop(in, 0)));
  psPop(in, 2);
  return PS_OK;
}

int32_t opLoad(PsInterp* in) {
  PS_NEED(in, 1);
  PsObject key = psTop(in);
  PS_TRY(psDictResult(in, dictNormaliseKey(&in->vm, &key)));
  PsDict* d = whereIs(in, key);
  if (!d) return PSE_UNDEFINED;
  // The second search uses the same normalised key in the dictionary that whereIs just found it
  // in, so it cannot come back null.
  psTop(in) = *dictFind(d, key);
  return PS_OK;
}

int32_t opWhere(PsInterp* in) {
  PS_NEED(in, 1);
  PsObject key = psTop(in);
  PS_TRY(psDictResult(in, dictNormaliseKey(&in->vm, &key)));
  PsDict* d = whereIs(in, key);
  if (!d) {
    psTop(in) = psBool(false);
    return PS_OK;
  }
  psTop(in) = psDictObject(d);
  return psPush(in, psBool(true));
}

// Leaves both operands on the stack for the caller to pop, and hands back a normalised copy of the
// key.
int32_t dictAndKey(PsInterp* in, PsDict** d, PsObject* key) {
  PS_NEED(in, 2);
  if (psTop(in, 1).type != PS_DICT) return PSE_TYPECHECK;
  *d = psTop(in, 1).dict;
  *key = psTop(in, 0);
  return psDictResult(in, dictNormaliseKey(&in->vm, key));
}

int32_t opKnown(PsInterp* in) {
  PsDict* d;
  PsObject key;
  PS_TRY(dictAndKey(in, &d, &key));
  const bool known = dictFind(d, key) != nullptr;
  psPop(in);
  psTop(in) = psBool(known);
  return PS_OK;
}

int32_t opUndef(PsInterp* in) {
  PsDict* d;
  PsObject key;
  PS_TRY(dictAndKey(in, &d, &key));
  if (d->readonly) return PSE_INVALIDACCESS;
  // Removing a key that is not there counts as success.
  dictRemove(&in->vm, d, key);
  psPop(in, 2);
  return PS_OK;
}

int32_t opDict(PsInterp* in) {
  PS_NEED(in, 1);
  int32_t n;
  PS_TRY(psGetInt(psTop(in), &n));
  if (n < 0) return PSE_RANGECHECK;
  return psNewDict(in, static_cast<uint32_t>(n), &psTop(in));
}

int32_t opBegin(PsInterp* in) {
  PS_NEED(in, 1);
  if (psTop(in).type != PS_DICT) return PSE_TYPECHECK;
  // The pop waits for success, so a full dictionary stack leaves the operand in place.
  PS_TRY(psBeginDict(in, psTop(in).dict));
  psPop(in);
  return PS_OK;
}

int32_t opEnd(PsInterp* in) {
  if (in->dsCount <= PERMANENT) return PSE_DICTSTACKUNDERFLOW;
  --in->dsCount;
  // Must follow each direct change of dsCount, as it does in opClearDictStack, so that name
  // lookups do not go on using the old stack.
  psDictStackChanged(in);
  return PS_OK;
}

int32_t opCurrentDict(PsInterp* in) {
  return psPush(in, psDictObject(psCurrentDict(in)));
}

int32_t opCountDictStack(PsInterp* in) {
  return psPush(in, psInt(static_cast<int32_t>(in->dsCount)));
}

int32_t opClearDictStack(PsInterp* in) {
  in->dsCount = PERMANENT;
  psDictStackChanged(in);
  return PS_OK;
}

int32_t opDictStack(PsInterp* in) {
  PS_NEED(in, 1);
  PsObject& a = psTop(in);
  if (a.type != PS_ARRAY) return PSE_TYPECHECK;
  if (a.length < in->dsCount) return PSE_RANGECHECK;
  for (uint32_t i = 0; i < in->dsCount; ++i) a.elements[i] = psDictObject(in->ds[i]);
  a.length = in->dsCount;
  return PS_OK;
}

int32_t opMaxLength(PsInterp* in) {
  PS_NEED(in, 1);
  if (psTop(in).type != PS_DICT) return PSE_TYPECHECK;
  const PsDict* d = psTop(in).dict;
  // A dictionary may hold more than it was made for, so the larger number is given: one made for 5
  // and now holding 7 answers 7.
  const uint32_t n = d->maxLength > d->count ? d->maxLength : d->count;
  psTop(in) = psInt(static_cast<int32_t>(n));
  return PS_OK;
}

// << k1 v1 ... >>
int32_t opDictToMark(PsInterp* in) {
  uint32_t n;
  PS_TRY(psFindMark(in, &n));
  if (n % 2) return PSE_RANGECHECK;
  PsObject d;
  PS_TRY(psNewDict(in, n / 2, &d));
  // Pairs are taken deepest first, so a repeated key ends with its last value. For «<< /a 1 /b 2
  // >>» n is 4: i = 4 reads /a and 1 at depths 3 and 2, i = 2 reads /b and 2 at depths 1 and 0.
  for (uint32_t i = n; i > 0; i -= 2)
    PS_TRY(defineIn(in, d.dict, psTop(in, i - 1), psTop(in, i - 2)));
  psPop(in, n);
  // With the n objects gone the mark is on top, and the dictionary takes its place.
  psTop(in) = d;
  return PS_OK;
}

// The operand is checked and dropped without being kept, in line with opCurrentGlobal, which
// answers false whatever was set.
int32_t opSetGlobal(PsInterp* in) {
  PS_NEED(in, 1);
  if (psTop(in).type != PS_BOOLEAN) return PSE_TYPECHECK;
  psPop(in);
  return PS_OK;
}

int32_t opCurrentGlobal(PsInterp* in) { return psPush(in, psBool(false)); }

int32_t opGcheck(PsInterp* in) {
  PS_NEED(in, 1);
  const uint8_t t = psTop(in).type;
  psTop(in) = psBool(!(t == PS_STRING || t == PS_ARRAY || t == PS_DICT || t == PS_FILE));
  return PS_OK;
}

constexpr PsOperatorDef OPS[] = {
    {"def", opDef}, {"store", opStore}, {"load", opLoad}, {"where", opWhere},
    {"known", opKnown}, {"undef", opUndef}, {"dict", opDict},
    {"begin", opBegin}, {"end", opEnd}, {"currentdict", opCurrentDict},
    {"countdictstack", opCountDictStack}, {"cleardictstack", opClearDictStack},
    {"dictstack", opDictStack}, {"maxlength", opMaxLength},
    {">>", opDictToMark}, {"setglobal", opSetGlobal},
    {"currentglobal", opCurrentGlobal}, {"gcheck", opGcheck},
};

}  // namespace

const PsOperatorFamily PS_OPS_DICT = {OPS, sizeof OPS / sizeof OPS[0]};
