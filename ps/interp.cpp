// The evaluator's loop, its stacks and its dictionaries.
//
// The loop takes the top frame of the execution stack and advances it by
// one object: the next element of a procedure, the next token of a file or
// string, the next round of a loop.  Every step costs one operation of the
// budget.  A procedure's frame is popped before its last element runs, so
// a procedure that calls itself last (`/a {a} def a`) loops without growing
// the stack, as on a real interpreter, until the operations run out.
#include "ps/interp.h"

#include <array>
#include <cmath>
#include <cstring>

#include "frame/kernel.h"
#include "ps/bounds.h"
#include "ps/image.h"
#include "ps/scanner.h"

namespace {

constexpr const char* KNOWN_NAMES[N_KNOWN_COUNT] = {
    "ImageType", "Width", "Height", "BitsPerComponent", "Decode",
    "ImageMatrix", "DataSource", "MultipleDataSources", "Interpolate",
    "DeviceGray", "DeviceRGB", "DeviceCMYK", "Indexed", "Separation",
    "DeviceN", "ICCBased", "CIEBasedA", "CIEBasedABC", "CIEBasedDEF",
    "CIEBasedDEFG", "Lab", "Pattern", "N", "WhitePoint", "Range", "Predictor",
    "Colors", "Columns", "EarlyChange", "K", "Rows", "EndOfLine",
    "EncodedByteAlign", "EndOfBlock", "BlackIs1", "DamagedRowsBeforeError",
    "ColorTransform", "EODCount", "EODString", "SubFileDecode", "FontName",
    "FontMatrix", "FontType", "Encoding", "PageSize", "Category", "Generic",
    "Font", "Alternate", "Cyan", "Magenta", "Yellow", "Black", "All", "None",
    "MaskColor", "DataDict", "["};

int32_t opUnsupported(PsInterp*) { return PSF_UNSUPPORTED; }
int32_t opForbidden(PsInterp*) { return PSF_FORBIDDEN; }

// Every operator, in a fixed order: the families, then the names we do not
// have.  Built once; an operator object holds its index here.
struct OperatorTable {
  static constexpr size_t CAPACITY = 1024;
  std::array<PsOperatorDef, CAPACITY> ops{};
  uint32_t count = 0;
  uint32_t cidInitFirst = 0, cidInitEnd = 0;  // not in systemdict

  void add(const PsOperatorDef& def) {
    if (count < CAPACITY) ops[count++] = def;
  }
  bool inSystemDict(uint32_t i) const { return i < cidInitFirst || i >= cidInitEnd; }
  OperatorTable() {
    for (const PsOperatorFamily* f :
         {&PS_OPS_STACK_MATH, &PS_OPS_CONTROL, &PS_OPS_DICT, &PS_OPS_ARRAY,
          &PS_OPS_FILE, &PS_OPS_GSTATE, &PS_OPS_IMAGE, &PS_OPS_INERT})
      for (size_t i = 0; i < f->count; ++i) add(f->ops[i]);
    cidInitFirst = count;
    for (size_t i = 0; i < PS_OPS_CIDINIT.count; ++i) add(PS_OPS_CIDINIT.ops[i]);
    cidInitEnd = count;
    for (const char* const* n = PS_UNSUPPORTED_NAMES; *n; ++n)
      add({*n, opUnsupported});
    for (const char* const* n = PS_FORBIDDEN_NAMES; *n; ++n)
      add({*n, opForbidden});
  }
};

const OperatorTable& table() {
  static const OperatorTable t;
  return t;
}

// The names every evaluation starts with and systemdict's operators, made
// once for the process (they do not change); an evaluation copies them.
struct SystemSeed {
  static constexpr uint32_t SLOTS = 1024;
  PsNameSeed names{};
  uint32_t known[N_KNOWN_COUNT]{};
  PsDictEntry slots[SLOTS]{};
  PsDict dict{};
  bool ok = false;

  SystemSeed() {
    const OperatorTable& t = table();
    // Filled at most three quarters, so the fixed dictionary never grows.
    if (t.count > SLOTS / 4 * 3) return;
    for (uint32_t i = 0; i < N_KNOWN_COUNT; ++i)
      if (!vmSeedName(&names, KNOWN_NAMES[i], &known[i])) return;
    dictInitFixed(&dict, slots, SLOTS);
    for (uint32_t i = 0; i < t.count; ++i) {
      uint32_t name;
      if (!vmSeedName(&names, t.ops[i].name, &name)) return;
      if (t.inSystemDict(i) &&
          dictPut(nullptr, &dict, psName(name, false), psOperator(i)) != PS_DICT_OK)
        return;
    }
    ok = true;
  }
};

const SystemSeed& systemSeed() {
  static const SystemSeed seed;
  return seed;
}

void identity(double m[6]) {
  m[0] = m[3] = 1;
  m[1] = m[2] = m[4] = m[5] = 0;
}

int32_t pushProc(PsInterp* in, const PsObject& proc) {
  if (proc.length == 0) return PS_OK;
  PsFrame f{};
  f.kind = FR_PROC;
  f.obj = proc;
  return psPushFrame(in, f);
}

// An object met as the next element of a procedure or token of a file:
// executable arrays are pushed (they are data until something runs them).
int32_t execToken(PsInterp* in, const PsObject& o) {
  if (!psIsExec(o) || o.type == PS_ARRAY) return psPush(in, o);
  if (o.type == PS_OPERATOR) return psOperatorAt(o.op).fn(in);
  // Most names a program runs are operators: straight to them, as
  // psExecObject would go.
  if (o.type == PS_NAME) {
    const PsObject* v = psLookup(in, o.name);
    if (v && v->type == PS_OPERATOR) return psOperatorAt(v->op).fn(in);
  }
  return psExecObject(in, o);
}

bool isLoop(uint8_t kind) {
  return kind == FR_FOR_INT || kind == FR_FOR_REAL || kind == FR_REPEAT ||
         kind == FR_LOOP || kind == FR_FORALL;
}

void noteError(PsInterp* in, int32_t r) {
  // $error /newerror and /errorname, for the programs that look.
  static constexpr const char* NAMES[] = {
      "", "dictstackunderflow", "invalidaccess", "invalidexit",
      "invalidfileaccess", "invalidfont", "invalidrestore", "ioerror",
      "nocurrentpoint", "rangecheck", "stackunderflow", "syntaxerror",
      "typecheck", "undefined", "undefinedfilename", "undefinedresource",
      "undefinedresult", "unmatchedmark"};
  PsObject name;
  const char* text = psIsError(r) ? NAMES[r] : "stop";
  if (psNameOf(in, text, &name) != PS_OK) return;
  dictPutName(&in->vm, in->dollarError, "errorname", name);
  dictPutName(&in->vm, in->dollarError, "newerror", psBool(psIsError(r)));
}

// After a step's result other than PS_OK: unwinds the execution stack down
// to `base` as the result asks.  PS_OK when the program goes on.
int32_t handle(PsInterp* in, int32_t r, uint32_t base) {
  if (psIsFatal(r) || r == PS_QUIT || r == PS_FINISHED) return r;
  if (r == PS_EXIT) {
    for (uint32_t i = in->esCount; i > base; --i) {
      const uint8_t kind = in->es[i - 1].kind;
      if (isLoop(kind)) {
        in->esCount = i - 1;
        return PS_OK;
      }
      if (kind == FR_STOPPED || kind == FR_FILE || kind == FR_STRING) break;
    }
    r = PSE_INVALIDEXIT;
  }
  noteError(in, r);
  for (uint32_t i = in->esCount; i > base; --i) {
    if (in->es[i - 1].kind == FR_STOPPED) {
      in->esCount = i - 1;
      return psPush(in, psBool(true));
    }
  }
  in->esCount = base;
  return r;
}

int32_t step(PsInterp* in) {
  if (in->budget->stepsLeft == 0) return PSF_BOUND;
  --in->budget->stepsLeft;
  PsFrame& f = in->es[in->esCount - 1];
  switch (f.kind) {
    case FR_PROC:
      // Literal elements (numbers, literal names, procedures) are pushed
      // here one after the other, each a step of its own as if it came
      // round the loop; the first that runs something ends the step, as
      // what it runs may move the execution stack.  The element is read
      // where it lies (arrays stay for the whole evaluation), and each use
      // of it reads it before anything runs that could change it.
      for (;;) {
        const PsObject& o = *f.obj.elements;
        ++f.obj.elements;
        if (--f.obj.length == 0) {
          --in->esCount;
          return execToken(in, o);
        }
        if (psIsExec(o) && o.type != PS_ARRAY) return execToken(in, o);
        PS_TRY(psPush(in, o));
        if (in->budget->stepsLeft == 0) return PSF_BOUND;
        --in->budget->stepsLeft;
      }
    case FR_FILE: {
      PsObject o;
      bool got;
      PsFile* file = f.obj.file;
      PS_TRY(psScanToken(in, &file->input, &o, &got));
      if (!got) {
        --in->esCount;
        // An eexec section began systemdict; its end ends it.
        if (file->eexec && in->dsCount > 3 && psCurrentDict(in) == in->systemdict) {
          --in->dsCount;
          psDictStackChanged(in);
        }
        return PS_OK;
      }
      return execToken(in, o);
    }
    case FR_STRING: {
      PsInput text;
      inputInitMemory(&text, f.obj.bytes, f.obj.length);
      PsObject o;
      bool got;
      PS_TRY(psScanToken(in, &text, &o, &got));
      const auto used = static_cast<uint32_t>(inputPosition(&text));
      f.obj.bytes += used;
      f.obj.length -= used;
      if (!got) {
        --in->esCount;
        return PS_OK;
      }
      return execToken(in, o);
    }
    case FR_FOR_INT: {
      const int64_t v = f.forInt.value;
      const double limit = f.forInt.limit;
      if (f.forInt.step >= 0 ? static_cast<double>(v) > limit
                             : static_cast<double>(v) < limit) {
        --in->esCount;
        return PS_OK;
      }
      if (v < INT32_MIN || v > INT32_MAX) {
        --in->esCount;
        return PS_OK;
      }
      f.forInt.value = v + f.forInt.step;
      PS_TRY(psPush(in, psInt(static_cast<int32_t>(v))));
      return pushProc(in, f.proc);
    }
    case FR_FOR_REAL: {
      const double v = f.forReal.value;
      if (f.forReal.step >= 0 ? v > f.forReal.limit : v < f.forReal.limit) {
        --in->esCount;
        return PS_OK;
      }
      f.forReal.value = psReal(v + f.forReal.step).real;
      PS_TRY(psPush(in, psReal(v)));
      return pushProc(in, f.proc);
    }
    case FR_REPEAT:
      if (f.count <= 0) {
        --in->esCount;
        return PS_OK;
      }
      --f.count;
      return pushProc(in, f.proc);
    case FR_LOOP:
      return pushProc(in, f.proc);
    case FR_FORALL: {
      const PsObject& o = f.obj;
      if (o.type == PS_DICT) {
        PsDict* d = o.dict;
        while (f.index < d->capacity && d->slots[f.index].key.type == PS_NULL)
          ++f.index;
        if (f.index >= d->capacity) {
          --in->esCount;
          return PS_OK;
        }
        const PsDictEntry e = d->slots[f.index++];
        PS_TRY(psPush(in, e.key));
        PS_TRY(psPush(in, e.value));
        return pushProc(in, f.proc);
      }
      if (f.index >= o.length) {
        --in->esCount;
        return PS_OK;
      }
      const uint32_t i = f.index++;
      PS_TRY(psPush(in, o.type == PS_STRING ? psInt(o.bytes[i]) : o.elements[i]));
      return pushProc(in, f.proc);
    }
    case FR_STOPPED:
      --in->esCount;
      return psPush(in, psBool(false));
    default:
      return PSF_UNSUPPORTED;  // a barrier is never stepped
  }
}

int32_t runLoop(PsInterp* in, uint32_t base) {
  while (in->esCount > base) {
    const int32_t r = step(in);
    if (r != PS_OK) {
      const int32_t h = handle(in, r, base);
      if (h != PS_OK) return h;
    }
  }
  return PS_OK;
}

int32_t defineSystem(PsInterp* in, const char* name, const PsObject& value) {
  return psDictResult(in, dictPutName(&in->vm, in->systemdict, name, value));
}

int32_t newDict(PsInterp* in, uint32_t size, PsDict** out) {
  *out = vmDict(&in->vm, size);
  return *out ? PS_OK : psMemoryResult(in);
}

int32_t makeEncoding(PsInterp* in, PsObject* out) {
  PS_TRY(psNewArray(in, 256, out));
  PsObject notdef;
  PS_TRY(psNameOf(in, ".notdef", &notdef));
  for (uint32_t i = 0; i < 256; ++i) out->elements[i] = notdef;
  return PS_OK;
}

int32_t populate(PsInterp* in, const SystemSeed* seed) {
  // Room for every operator and the few other entries, never rehashed.
  if (seed) {
    in->systemdict = vmDictCopy(&in->vm, seed->dict, table().count + 32);
    if (!in->systemdict) return psMemoryResult(in);
  } else {
    PS_TRY(newDict(in, table().count + 32, &in->systemdict));
    const OperatorTable& t = table();
    for (uint32_t i = 0; i < t.count; ++i)
      if (t.inSystemDict(i)) PS_TRY(defineSystem(in, t.ops[i].name, psOperator(i)));
  }
  PS_TRY(newDict(in, 64, &in->globaldict));
  PS_TRY(newDict(in, 200, &in->userdict));
  PS_TRY(newDict(in, 32, &in->statusdict));
  PS_TRY(newDict(in, 32, &in->errordict));
  PS_TRY(newDict(in, 16, &in->dollarError));
  PS_TRY(newDict(in, 16, &in->fontDirectory));
  PS_TRY(newDict(in, 16, &in->resources));
  PS_TRY(defineSystem(in, "true", psBool(true)));
  PS_TRY(defineSystem(in, "false", psBool(false)));
  PS_TRY(defineSystem(in, "null", psNull()));
  PS_TRY(defineSystem(in, "systemdict", psDictObject(in->systemdict)));
  PS_TRY(defineSystem(in, "userdict", psDictObject(in->userdict)));
  PS_TRY(defineSystem(in, "globaldict", psDictObject(in->globaldict)));
  PS_TRY(defineSystem(in, "statusdict", psDictObject(in->statusdict)));
  PS_TRY(defineSystem(in, "errordict", psDictObject(in->errordict)));
  PS_TRY(defineSystem(in, "$error", psDictObject(in->dollarError)));
  PS_TRY(defineSystem(in, "FontDirectory", psDictObject(in->fontDirectory)));
  PS_TRY(defineSystem(in, "GlobalFontDirectory",
                      psDictObject(in->fontDirectory)));
  PsObject encoding;
  PS_TRY(makeEncoding(in, &encoding));
  PS_TRY(defineSystem(in, "StandardEncoding", encoding));
  PS_TRY(defineSystem(in, "ISOLatin1Encoding", encoding));
  // statusdict: what programs ask before they use a printer's features.
  PsObject product;
  static constexpr char PRODUCT[] = "epsfilter";
  PS_TRY(psNewString(in, sizeof PRODUCT - 1, &product));
  std::memcpy(product.bytes, PRODUCT, sizeof PRODUCT - 1);
  PS_TRY(psDictResult(in, dictPutName(&in->vm, in->statusdict, "product", product)));
  PS_TRY(psDictResult(
      in, dictPutName(&in->vm, in->statusdict, "revision", psInt(1))));
  PS_TRY(psDictResult(in, dictPutName(&in->vm, in->dollarError, "newerror",
                                      psBool(false))));

  // A font every findfont gives: a dictionary with the keys programs read.
  PsObject font;
  PS_TRY(psNewDict(in, 8, &font));
  PsObject matrix;
  PS_TRY(psNewArray(in, 6, &matrix));
  const double fm[6] = {0.001, 0, 0, 0.001, 0, 0};
  for (int i = 0; i < 6; ++i) matrix.elements[i] = psReal(fm[i]);
  PsObject fontName;
  PS_TRY(psNameOf(in, "Courier", &fontName));
  PS_TRY(psDictResult(in, dictPutName(&in->vm, font.dict, "FontMatrix", matrix)));
  PS_TRY(psDictResult(in, dictPutName(&in->vm, font.dict, "FontName", fontName)));
  PS_TRY(psDictResult(in, dictPutName(&in->vm, font.dict, "FontType", psInt(1))));
  PS_TRY(psDictResult(in, dictPutName(&in->vm, font.dict, "Encoding", encoding)));
  in->standInFont = font;
  in->gs.font = font;

  // /CIDInit /ProcSet findresource: the CMap operators.
  const OperatorTable& ops = table();
  PsObject cidInit, procSets, encodings;
  PS_TRY(psNewDict(in, ops.cidInitEnd - ops.cidInitFirst, &cidInit));
  for (uint32_t i = ops.cidInitFirst; i < ops.cidInitEnd; ++i)
    PS_TRY(psDictResult(in, dictPutName(&in->vm, cidInit.dict, ops.ops[i].name, psOperator(i))));
  PS_TRY(psNewDict(in, 8, &procSets));
  PS_TRY(psDictResult(in, dictPutName(&in->vm, procSets.dict, "CIDInit", cidInit)));
  PS_TRY(psDictResult(in, dictPutName(&in->vm, in->resources, "ProcSet", procSets)));
  // /StandardEncoding /Encoding findresource and its kind.
  PS_TRY(psNewDict(in, 4, &encodings));
  PS_TRY(psDictResult(in, dictPutName(&in->vm, encodings.dict, "StandardEncoding", encoding)));
  PS_TRY(psDictResult(in, dictPutName(&in->vm, encodings.dict, "ISOLatin1Encoding", encoding)));
  PS_TRY(psDictResult(in, dictPutName(&in->vm, in->resources, "Encoding", encodings)));
  in->systemdict->readonly = true;
  return PS_OK;
}

}  // namespace

uint32_t psOperatorCount() { return table().count; }
const PsOperatorDef& psOperatorAt(uint32_t index) { return table().ops[index]; }

int32_t psInterpInit(PsInterp* in, PsBudget* budget, KrnHandle program, int64_t length) {
  std::memset(in, 0, sizeof *in);
  in->budget = budget;
  psKeepSpares(budget, &in->spares);
  vmInit(&in->vm, budget);
  in->randomState = 1;
  identity(in->gs.ctm);
  in->gs.color.space = PS_SPACE_GRAY;
  in->gs.color.components = 1;
  const SystemSeed& seed = systemSeed();
  if (seed.ok) {
    if (!vmNamesFromSeed(&in->vm, seed.names)) return psMemoryResult(in);
    std::memcpy(in->nm, seed.known, sizeof seed.known);
  } else {
    for (uint32_t i = 0; i < N_KNOWN_COUNT; ++i)
      if (!vmName(&in->vm, KNOWN_NAMES[i], &in->nm[i])) return psMemoryResult(in);
  }

  // The stacks start small and grow to their bounds.
  in->osCapacity = 256;
  in->os = static_cast<PsObject*>(
      vmAlloc(&in->vm, in->osCapacity * sizeof(PsObject)));
  in->esCapacity = 32;
  in->es = static_cast<PsFrame*>(vmAlloc(&in->vm, in->esCapacity * sizeof(PsFrame)));
  in->ds = static_cast<PsDict**>(
      vmAlloc(&in->vm, psbounds::DICT_STACK * sizeof(PsDict*)));
  in->hints = static_cast<PsLookupHint*>(
      vmAlloc(&in->vm, PS_LOOKUP_HINTS * sizeof(PsLookupHint), true));
  if (!in->os || !in->es || !in->ds || !in->hints) return psMemoryResult(in);
  PS_TRY(populate(in, seed.ok ? &seed : nullptr));
  in->ds[0] = in->systemdict;
  in->ds[1] = in->globaldict;
  in->ds[2] = in->userdict;
  in->dsCount = 3;
  for (uint32_t i = 0; i < 3; ++i) in->ds[i]->stacked = true;
  in->vm.dictEpoch = 1;  // hints of epoch 0 are empty

  in->program = psNewFile(in, nullptr, psbounds::FILE_BUFFER);
  if (!in->program) return psMemoryResult(in);
  inputInitKernel(&in->program->input, program, in->program->input.buffer,
                  in->program->input.capacity);
  in->programStart = krnSeek(program, 0, KRN_SEEK_CUR);
  if (in->programStart < 0) in->programStart = 0;
  in->programLength = length < 0 ? -1 : length;
  in->program->input.limit = in->programLength;
  in->program->isProgram = true;
  PsFrame f{};
  f.kind = FR_FILE;
  f.obj = psFileObject(in->program);
  f.obj.flags = PS_FLAG_EXEC;
  return psPushFrame(in, f);
}

void psInterpRelease(PsInterp* in) {
  if (in->program) inputStopReadAhead(&in->program->input);
  for (PsFile* f = in->files; f; f = f->next) {
    if (f->stream) f->stream->ops->destroy(f->stream, in->budget);
    if (f->ownedSource) f->ownedSource->ops->destroy(f->ownedSource, in->budget);
    f->stream = f->ownedSource = nullptr;
  }
  in->files = nullptr;
  vmReleaseAll(&in->vm);
  if (in->budget && in->budget->spares == &in->spares) psDropSpares(in->budget);
}

int32_t psInterpRun(PsInterp* in) { return runLoop(in, 0); }

int32_t psRunNested(PsInterp* in, const PsObject& proc) {
  if (in->nested >= psbounds::NESTED_RUNS) return PSF_BOUND;
  PsFrame barrier{};
  barrier.kind = FR_BARRIER;
  PS_TRY(psPushFrame(in, barrier));
  const uint32_t base = in->esCount;
  ++in->nested;
  int32_t r = psExecObject(in, proc);
  if (r != PS_OK) r = handle(in, r, base);
  if (r == PS_OK) r = runLoop(in, base);
  --in->nested;
  in->esCount = base - 1;
  return r;
}

int32_t psPushSlow(PsInterp* in, const PsObject& o) {
  if (in->osCapacity >= psbounds::OPERAND_STACK) return PSF_BOUND;
  const uint32_t capacity = in->osCapacity * 2;
  auto* grown =
      static_cast<PsObject*>(vmAlloc(&in->vm, capacity * sizeof(PsObject)));
  if (!grown) return psMemoryResult(in);
  std::memcpy(grown, in->os, in->osCount * sizeof(PsObject));
  // `o` may be an element of the stack being replaced (dup, index, copy):
  // it is placed before the old storage goes.
  grown[in->osCount++] = o;
  vmFree(&in->vm, in->os);
  in->os = grown;
  in->osCapacity = capacity;
  return PS_OK;
}

// Doubles a stack's storage up to `bound` elements.
template <typename T>
int32_t growStack(PsInterp* in, T** stack, uint32_t* capacity, uint32_t count,
                  uint32_t bound) {
  if (*capacity >= bound) return PSF_BOUND;
  const uint32_t grown = *capacity * 2 < bound ? *capacity * 2 : bound;
  auto* fresh = static_cast<T*>(vmAlloc(&in->vm, grown * sizeof(T)));
  if (!fresh) return psMemoryResult(in);
  if (count) std::memcpy(static_cast<void*>(fresh), *stack, count * sizeof(T));
  vmFree(&in->vm, *stack);
  *stack = fresh;
  *capacity = grown;
  return PS_OK;
}

int32_t psPushFrame(PsInterp* in, const PsFrame& frame) {
  if (in->esCount == in->esCapacity) {
    const PsFrame copy = frame;  // frame may live in the stack that moves
    PS_TRY(growStack(in, &in->es, &in->esCapacity, in->esCount, psbounds::EXEC_STACK));
    in->es[in->esCount++] = copy;
    return PS_OK;
  }
  in->es[in->esCount++] = frame;
  return PS_OK;
}

int32_t psPushGState(PsInterp* in) {
  if (in->gsCount == in->gsCapacity) {
    if (!in->gstack) {
      in->gsCapacity = 8;
      in->gstack = static_cast<PsGState*>(vmAlloc(&in->vm, 8 * sizeof(PsGState)));
      if (!in->gstack) return psMemoryResult(in);
    } else {
      PS_TRY(growStack(in, &in->gstack, &in->gsCapacity, in->gsCount, psbounds::GSAVE_DEPTH));
    }
  }
  in->gstack[in->gsCount++] = in->gs;
  return PS_OK;
}

int32_t psExecObject(PsInterp* in, const PsObject& object) {
  PsObject o = object;
  for (;;) {
    if (!psIsExec(o)) return psPush(in, o);
    switch (o.type) {
      case PS_ARRAY:
        return pushProc(in, o);
      case PS_OPERATOR:
        return psOperatorAt(o.op).fn(in);
      case PS_NAME: {
        const PsObject* v = psLookup(in, o.name);
        if (!v) return PSE_UNDEFINED;
        o = *v;
        if (o.type == PS_ARRAY) return psIsExec(o) ? pushProc(in, o) : psPush(in, o);
        if (o.type == PS_OPERATOR) return psOperatorAt(o.op).fn(in);
        // A name whose value is an executable name: each hop is a step.
        PS_TRY(psChargeSteps(in, 1));
        continue;
      }
      case PS_STRING: {
        PsFrame f{};
        f.kind = FR_STRING;
        f.obj = o;
        return psPushFrame(in, f);
      }
      case PS_FILE: {
        PsFrame f{};
        f.kind = FR_FILE;
        f.obj = o;
        return psPushFrame(in, f);
      }
      case PS_NULL:
        return PS_OK;
      default:
        return psPush(in, o);
    }
  }
}

PsDict* psCurrentDict(PsInterp* in) { return in->ds[in->dsCount - 1]; }
PsDict* psDictAt(PsInterp* in, uint32_t fromTop) {
  return in->ds[in->dsCount - 1 - fromTop];
}

int32_t psBeginDict(PsInterp* in, PsDict* dict) {
  if (in->dsCount >= psbounds::DICT_STACK) return PSF_BOUND;
  in->ds[in->dsCount++] = dict;
  dict->stacked = true;
  psDictStackChanged(in);
  return PS_OK;
}

// A hint stays right while the epoch stands: the entry's slot cannot move
// (slots move only when a key is added), no dictionary above it can have
// gained the name, and the stack is the same.  A value changed in place
// (def of a name already there, put, store) is read through the pointer.
PsObject* psLookupIn(PsInterp* in, uint32_t name, PsDict** where) {
  PsLookupHint& hint = in->hints[name & (PS_LOOKUP_HINTS - 1)];
  if (hint.epoch == in->vm.dictEpoch && hint.name == name) {
    if (where) *where = hint.dict;
    return hint.value;
  }
  const uint32_t hash = psNameHash(name);
  psChargeDictWalk(in);
  for (uint32_t i = in->dsCount; i > 0; --i) {
    PsObject* v = dictFindNameHashed(in->ds[i - 1], name, hash);
    if (v) {
      hint = {in->vm.dictEpoch, name, v, in->ds[i - 1]};
      if (where) *where = in->ds[i - 1];
      return v;
    }
  }
  return nullptr;
}



void psChargeDictWalk(PsInterp* in) {
  constexpr uint32_t FREE_DEPTH = 8;  // producers stack five or six
  if (in->dsCount > FREE_DEPTH && !psCharge(in->budget, (in->dsCount - FREE_DEPTH) / 4))
    in->budget->stepsLeft = 0;
}

int32_t psChargeSteps(PsInterp* in, uint64_t steps) {
  return psCharge(in->budget, steps) ? PS_OK : PSF_BOUND;
}

int32_t psChargeBytes(PsInterp* in, uint64_t bytes) {
  return psChargeSteps(in, bytes / psbounds::BYTES_PER_STEP);
}

int32_t psFindMark(PsInterp* in, uint32_t* depth) {
  uint32_t n = 0;
  while (n < in->osCount && psTop(in, n).type != PS_MARK) ++n;
  PS_TRY(psChargeBytes(in, uint64_t{n} * sizeof(PsObject)));
  if (n == in->osCount) return PSE_UNMATCHEDMARK;
  *depth = n;
  return PS_OK;
}

int32_t psMemoryResult(PsInterp* in) {
  return in->vm.short_ ? PSF_NO_MEMORY : PSF_BOUND;
}

int32_t psNewString(PsInterp* in, uint32_t length, PsObject* out) {
  if (length > psbounds::STRING_LENGTH) return PSF_BOUND;
  uint8_t* bytes = vmString(&in->vm, length);
  if (!bytes) return psMemoryResult(in);
  *out = psString(bytes, length);
  return PS_OK;
}

int32_t psNewArray(PsInterp* in, uint32_t length, PsObject* out) {
  if (length > psbounds::ARRAY_LENGTH) return PSF_BOUND;
  PsObject* elements = vmArray(&in->vm, length);
  if (!elements) return psMemoryResult(in);
  *out = psArray(elements, length);
  return PS_OK;
}

int32_t psNewDict(PsInterp* in, uint32_t maxLength, PsObject* out) {
  if (maxLength > psbounds::DICT_ENTRIES) return PSF_BOUND;
  PsDict* d = vmDict(&in->vm, maxLength);
  if (!d) return psMemoryResult(in);
  *out = psDictObject(d);
  return PS_OK;
}

int32_t psDictResult(PsInterp* in, PsDictResult r) {
  switch (r) {
    case PS_DICT_OK: return PS_OK;
    case PS_DICT_FULL: return PSF_BOUND;
    case PS_DICT_BAD_KEY: return PSE_TYPECHECK;
    default: return psMemoryResult(in);
  }
}

int32_t psNameOf(PsInterp* in, const char* text, PsObject* out) {
  uint32_t index;
  if (!vmName(&in->vm, text, &index)) return psMemoryResult(in);
  *out = psName(index, false);
  return PS_OK;
}

int32_t psGetInt(const PsObject& o, int32_t* v) {
  if (o.type != PS_INTEGER) return PSE_TYPECHECK;
  *v = o.integer;
  return PS_OK;
}

int32_t psGetNumber(const PsObject& o, double* v) {
  if (!psIsNumber(o)) return PSE_TYPECHECK;
  *v = psNumber(o);
  return PS_OK;
}

int32_t psMakeReal(double v, PsObject* out) {
  if (!std::isfinite(v)) return PSE_UNDEFINEDRESULT;
  *out = psReal(v);
  if (!std::isfinite(out->real)) return PSE_UNDEFINEDRESULT;
  return PS_OK;
}

const PsNameEntry& psNameText(PsInterp* in, const PsObject& name) {
  return vmNameText(&in->vm, name.name);
}

bool psNameIs(PsInterp* in, const PsObject& o, const char* text) {
  if (o.type != PS_NAME) return false;
  const PsNameEntry& n = psNameText(in, o);
  const size_t length = std::strlen(text);
  return n.length == length && std::memcmp(n.text, text, length) == 0;
}

PsFile* psNewFile(PsInterp* in, PsStream* stream, uint32_t bufferSize) {
  auto* f = static_cast<PsFile*>(vmAlloc(&in->vm, sizeof(PsFile), true));
  if (!f) return nullptr;
  auto* buffer = static_cast<uint8_t*>(vmAlloc(&in->vm, bufferSize));
  if (!buffer) {
    vmFree(&in->vm, f);
    return nullptr;
  }
  inputInitStream(&f->input, stream, buffer, bufferSize);
  f->stream = stream;
  f->next = in->files;
  in->files = f;
  return f;
}

void psReleaseFile(PsInterp* in, PsFile* f) {
  if (f->isProgram || !f->stream || f->stream->ops->reset) return;
  if (!f->input.closed && f->input.status == 1) return;  // more may come
  f->stream->ops->destroy(f->stream, in->budget);
  if (f->ownedSource) f->ownedSource->ops->destroy(f->ownedSource, in->budget);
  f->stream = f->ownedSource = nullptr;
  vmFree(&in->vm, f->input.buffer);
  f->input.buffer = nullptr;
  f->input.capacity = 0;
  f->input.consumed += f->input.end;
  f->input.pos = f->input.end = 0;
  f->input.stream = nullptr;
  f->input.view.source = nullptr;
}

int32_t psSeekProgram(PsInterp* in, int32_t position) {
  PsInput& input = in->program->input;
  if (position > INT32_MAX - in->programStart) return PSE_RANGECHECK;
  const int32_t at = in->programStart + position;
  // A seek empties the buffer, which the next read fills again, and the
  // bytes it steps back over are read again: bulk operations both.
  const int64_t back = inputPosition(&input) - position;
  PS_TRY(psChargeBytes(in, psbounds::FILE_BUFFER + static_cast<uint64_t>(back > 0 ? back : 0)));
  inputStopReadAhead(&input);
  if (krnSeek(input.file, at, KRN_SEEK_SET) != at) return PSE_IOERROR;
  input.consumed = position;
  if (in->programLength >= 0)
    input.limit = position >= in->programLength ? 0 : in->programLength - position;
  input.pos = input.end = 0;
  input.status = 1;
  input.closed = false;
  return PS_OK;
}

int32_t psFileRead(PsInterp* in, PsFile* f, uint8_t* out, uint32_t count,
                   uint32_t* got) {
  PS_TRY(psChargeBytes(in, count));
  *got = inputRead(&f->input, out, count);
  if (*got == count) return PS_OK;
  if (in->streamFault != PS_OK) return in->streamFault;
  if (f->input.status == PS_STREAM_LIMIT) return PSF_BOUND;
  if (f->input.status == PS_STREAM_ERROR) return PSE_IOERROR;
  return PS_OK;
}
