// The graphics state as far as it decides where an image lands and what
// its samples mean: the current transformation matrix, the matrix
// operators, gsave/grestore and save/restore, and the colour space.
//
// Matrices are PostScript's [a b c d tx ty]: x' = a x + c y + tx,
// y' = b x + d y + ty.  The default matrix is the identity: one unit a
// point, y up, as the page of an EPS file is.
#include <cmath>
#include <cstring>

#include "ps/bounds.h"
#include "ps/image.h"
#include "ps/interp.h"

namespace {

using Matrix = double[6];

// The result may overwrite either input, because psMatrixMultiply builds the product in a local
// array first. Operators here rely on that when they pass the CTM as both b and p.
void multiply(const double a[6], const double b[6], double p[6]) { psMatrixMultiply(a, b, p); }


// Fills the caller's array in place: o is const, but its elements pointer leads to the storage
// that other copies of the object share. The type, length and read-only checks run before the
// first store. If psMakeReal fails at element i, the elements before it have already been
// replaced.
int32_t writeMatrix(const PsObject& o, const double m[6]) {
  if (o.type != PS_ARRAY) return PSE_TYPECHECK;
  if (o.length != 6) return PSE_RANGECHECK;
  if (o.flags & PS_FLAG_READONLY) return PSE_INVALIDACCESS;
  for (int i = 0; i < 6; ++i) PS_TRY(psMakeReal(m[i], &o.elements[i]));
  return PS_OK;
}

void identity(double m[6]) {
  m[0] = m[3] = 1;
  m[1] = m[2] = m[4] = m[5] = 0;
}

int32_t opMatrix(PsInterp* in) {
  PsObject a;
  PS_TRY(psNewArray(in, 6, &a));
  Matrix m;
  identity(m);
  PS_TRY(writeMatrix(a, m));
  return psPush(in, a);
}

// The matrix operand is filled where it lies and stays on the stack as the operator's result, so
// there is no pop or push.
int32_t fillMatrix(PsInterp* in, const double m[6]) {
  PS_NEED(in, 1);
  return writeMatrix(psTop(in), m);
}

int32_t opIdentMatrix(PsInterp* in) {
  Matrix m;
  identity(m);
  return fillMatrix(in, m);
}
int32_t opDefaultMatrix(PsInterp* in) { return opIdentMatrix(in); }
int32_t opCurrentMatrix(PsInterp* in) { return fillMatrix(in, in->gs.ctm); }

int32_t opSetMatrix(PsInterp* in) {
  PS_NEED(in, 1);
  Matrix m;
  // Reading goes into a local matrix, since psReadMatrix may fail after storing some elements. The
  // CTM is replaced only once all six numbers are known, and the operand is popped last, so an
  // error leaves it on the stack.
  PS_TRY(psReadMatrix(psTop(in), m));
  std::memcpy(in->gs.ctm, m, sizeof m);
  psPop(in);
  return PS_OK;
}

int32_t opInitMatrix(PsInterp* in) {
  identity(in->gs.ctm);
  return PS_OK;
}

int32_t opConcat(PsInterp* in) {
  PS_NEED(in, 1);
  Matrix m;
  PS_TRY(psReadMatrix(psTop(in), m));
  // The operand is the left factor, so points pass through it first and through the old CTM
  // second. With a CTM that scales by 2, concatenating a translation by 10 0 gives tx = 10 * 2 + 0
  // = 20, not 10.
  multiply(m, in->gs.ctm, in->gs.ctm);
  psPop(in);
  return PS_OK;
}

int32_t opConcatMatrix(PsInterp* in) {
  PS_NEED(in, 3);
  Matrix a, b, p;
  // Both factors are copied out before the third matrix is written, so the destination may be the
  // same array as either factor.
  PS_TRY(psReadMatrix(psTop(in, 2), a));
  PS_TRY(psReadMatrix(psTop(in, 1), b));
  multiply(a, b, p);
  PS_TRY(writeMatrix(psTop(in), p));
  // The filled third matrix is the result. Popping two entries leaves the slot of the first
  // operand on top, and that slot is then overwritten with the result, so three operands become
  // one without a push.
  const PsObject r = psTop(in);
  psPop(in, 2);
  psTop(in) = r;
  return PS_OK;
}

bool invert(const double m[6], double r[6]) { return psMatrixInvert(m, r); }

int32_t opInvertMatrix(PsInterp* in) {
  PS_NEED(in, 2);
  Matrix m, r;
  PS_TRY(psReadMatrix(psTop(in, 1), m));
  // A singular matrix is reported before anything is written, so the destination array and the
  // stack stay as they were.
  if (!invert(m, r)) return PSE_UNDEFINEDRESULT;
  PS_TRY(writeMatrix(psTop(in), r));
  const PsObject o = psTop(in);
  psPop(in);
  psTop(in) = o;
  return PS_OK;
}

// translate, scale and rotate: with a matrix operand on top they fill it
// with the transformation and push it; otherwise they change the CTM.
int32_t transformOp(PsInterp* in, uint32_t numbers, void (*make)(const double*, double*)) {
  // This first check makes it legal to look at the top entry. Whether a matrix is there decides
  // the real operand count, which is checked again below: translate needs 2 entries without a
  // matrix and 3 with one.
  PS_NEED(in, numbers);
  const bool intoMatrix = psTop(in).type == PS_ARRAY;
  const uint32_t first = intoMatrix ? 1 : 0;
  PS_NEED(in, numbers + first);
  // Two slots suffice because callers ask for one or two numbers. They are stored in the order the
  // program wrote them: for "3 4 matrix translate", first is 1, so v[0] comes from depth 2 (the 3)
  // and v[1] from depth 1 (the 4).
  double v[2];
  for (uint32_t i = 0; i < numbers; ++i)
    PS_TRY(psGetNumber(psTop(in, first + numbers - 1 - i), &v[i]));
  Matrix t;
  make(v, t);
  if (intoMatrix) {
    // The old contents of the matrix operand are not read; they are replaced by the bare
    // transformation, and the CTM stays untouched. The matrix then moves down into the slot of the
    // first number.
    PS_TRY(writeMatrix(psTop(in), t));
    const PsObject m = psTop(in);
    psPop(in, numbers);
    psTop(in) = m;
    return PS_OK;
  }
  // The new transformation goes on the left, so it acts in the current user space before the old
  // CTM does, just as in opConcat.
  multiply(t, in->gs.ctm, in->gs.ctm);
  psPop(in, numbers);
  return PS_OK;
}

int32_t opTranslate(PsInterp* in) {
  return transformOp(in, 2, [](const double* v, double* m) {
    identity(m);
    m[4] = v[0];
    m[5] = v[1];
  });
}
int32_t opScale(PsInterp* in) {
  return transformOp(in, 2, [](const double* v, double* m) {
    identity(m);
    m[0] = v[0];
    m[3] = v[1];
  });
}
int32_t opRotate(PsInterp* in) {
  // v[0] is passed to psSinCos as the program gave it. A quarter turn (s = 1, c = 0) yields [0 1
  // -1 0 0 0], which sends the point 1 0 to 0 1: counter-clockwise with y up.
  return transformOp(in, 1, [](const double* v, double* m) {
    double s, c;
    psSinCos(v[0], &s, &c);
    m[0] = c;
    m[1] = s;
    m[2] = -s;
    m[3] = c;
    m[4] = m[5] = 0;
  });
}

// transform and its kind: x y [matrix] -> x' y'.
int32_t pointOp(PsInterp* in, bool inverse, bool delta) {
  PS_NEED(in, 2);
  Matrix m;
  uint32_t first = 0;
  // The matrix is optional. When it is present, the numbers lie one entry deeper, which first
  // accounts for in each later stack index, and a third operand is required.
  if (psTop(in).type == PS_ARRAY) {
    PS_TRY(psReadMatrix(psTop(in), m));
    first = 1;
    PS_NEED(in, 3);
  } else {
    std::memcpy(m, in->gs.ctm, sizeof m);
  }
  double x, y;
  PS_TRY(psGetNumber(psTop(in, first + 1), &x));
  PS_TRY(psGetNumber(psTop(in, first), &y));
  // The itransform kinds invert whichever matrix was chosen. The inverse is made in a separate
  // array and copied back, because psMatrixInvert reads m while it fills r.
  if (inverse) {
    Matrix r;
    if (!invert(m, r)) return PSE_UNDEFINEDRESULT;
    std::memcpy(m, r, sizeof m);
  }
  // The delta forms transform a distance, so the translation is dropped. With [2 0 0 2 10 10], the
  // point 3 4 becomes 16 18, but the distance 3 4 becomes 6 8.
  const double tx = delta ? 0 : m[4];
  const double ty = delta ? 0 : m[5];
  PsObject rx, ry;
  // Both results are made before the operands are popped, so a value that psMakeReal refuses
  // leaves the stack unchanged.
  PS_TRY(psMakeReal(m[0] * x + m[2] * y + tx, &rx));
  PS_TRY(psMakeReal(m[1] * x + m[3] * y + ty, &ry));
  psPop(in, first + 2);
  PS_TRY(psPush(in, rx));
  return psPush(in, ry);
}

int32_t opTransform(PsInterp* in) { return pointOp(in, false, false); }
int32_t opItransform(PsInterp* in) { return pointOp(in, true, false); }
int32_t opDtransform(PsInterp* in) { return pointOp(in, false, true); }
int32_t opIdtransform(PsInterp* in) { return pointOp(in, true, true); }

// ---- gsave, grestore, save, restore ------------------------------------------------
int32_t opGsave(PsInterp* in) { return psPushGState(in); }

// With no saved state this succeeds and changes nothing, so an unmatched grestore is not an error.
int32_t opGrestore(PsInterp* in) {
  if (in->gsCount > 0) in->gs = in->gstack[--in->gsCount];
  return PS_OK;
}

int32_t opGrestoreAll(PsInterp* in) {
  if (in->gsCount > 0) {
    // The bottom entry is the oldest saved state still held. Copying it and emptying the stack
    // discards all later entries at once.
    in->gs = in->gstack[0];
    in->gsCount = 0;
  }
  return PS_OK;
}

// save is a gsave and a mark of its depth; the memory of the program is
// not rolled back by restore (nothing the program defines can reach
// outside the evaluation, so keeping it does no harm).
int32_t opSave(PsInterp* in) {
  PsObject s = psNull();
  s.type = PS_SAVE;
  // The level is taken before the push, so it is the index of the entry that gsave is about to
  // fill. With 2 states saved, level is 2 and the count becomes 3; restore then copies gstack[2]
  // and sets the count back to 2.
  s.level = in->gsCount;
  PS_TRY(opGsave(in));
  return psPush(in, s);
}

int32_t opRestore(PsInterp* in) {
  PS_NEED(in, 1);
  const PsObject s = psTop(in);
  if (s.type != PS_SAVE) return PSE_TYPECHECK;
  // A level at or above the count names an entry that has already been popped, for example by a
  // grestore or by restoring an earlier save. This check also keeps the index below within the
  // filled part of gstack.
  if (s.level >= in->gsCount) return PSE_INVALIDRESTORE;
  in->gs = in->gstack[s.level];
  in->gsCount = s.level;
  psPop(in);
  return PS_OK;
}

// gstate objects: copies of the graphics state a program keeps.
int32_t opGstate(PsInterp* in) {
  // The copy lives in the interpreter's VM and the object holds only a pointer to it, so
  // duplicates of the object refer to the same stored state.
  auto* g = static_cast<PsGState*>(vmAlloc(&in->vm, sizeof(PsGState)));
  if (!g) return psMemoryResult(in);
  *g = in->gs;
  PsObject o = psNull();
  o.type = PS_GSTATE;
  o.gstate = g;
  return psPush(in, o);
}

// Overwrites the state behind the object, which every copy of that object then sees. The object
// stays on the stack as the result.
int32_t opCurrentGstate(PsInterp* in) {
  PS_NEED(in, 1);
  if (psTop(in).type != PS_GSTATE) return PSE_TYPECHECK;
  *psTop(in).gstate = in->gs;
  return PS_OK;
}

int32_t opSetGstate(PsInterp* in) {
  PS_NEED(in, 1);
  if (psTop(in).type != PS_GSTATE) return PSE_TYPECHECK;
  // The state is copied out, so later changes to the current state do not reach the stored one.
  in->gs = *psTop(in).gstate;
  psPop(in);
  return PS_OK;
}

int32_t opInitGraphics(PsInterp* in) {
  identity(in->gs.ctm);
  std::memset(&in->gs.color, 0, sizeof in->gs.color);
  in->gs.color.space = PS_SPACE_GRAY;
  in->gs.color.components = 1;
  in->gs.hasPoint = false;
  return PS_OK;
}

// ---- Colour spaces ----------------------------------------------------------------
void setSpace(PsColorSpace* c, int32_t space, int32_t components) {
  std::memset(c, 0, sizeof *c);
  c->space = space;
  c->components = components;
}

int32_t componentsOfDevice(int32_t space) {
  switch (space) {
    case PS_SPACE_GRAY: return 1;
    case PS_SPACE_RGB: return 3;
    case PS_SPACE_CMYK: return 4;
    case PS_SPACE_LAB: return 3;
    default: return 0;
  }
}

// Names are compared by their number in the interpreter's name table, not by text. Whether the
// name is literal or executable is not looked at.
bool nameIs(PsInterp* in, const PsObject& o, uint32_t known) {
  return o.type == PS_NAME && o.name == in->nm[known];
}

// A null object stands for a missing dictionary entry and leaves out as it is, so callers put the
// defaults there first. Longer arrays are accepted and only their first n elements are read.
int32_t numberArray(const PsObject* o, double* out, uint32_t n) {
  if (!o) return PS_OK;
  if (o->type != PS_ARRAY) return PSE_TYPECHECK;
  if (o->length < n) return PSE_RANGECHECK;
  for (uint32_t i = 0; i < n; ++i) {
    if (!psIsNumber(o->elements[i])) return PSE_TYPECHECK;
    out[i] = psNumber(o->elements[i]);
  }
  return PS_OK;
}

// Reads a colour space.  A space the image capture cannot take (Pattern,
// DeviceN of other colourants) is kept with space 0: only an image painted
// in it ends the evaluation.
int32_t parseSpace(PsInterp* in, const PsObject& o, PsColorSpace* c, uint32_t depth) {
  // Only an Indexed base recurses. The outer space is depth 0, its base 1 and the base of that 2;
  // going deeper is an error, which also stops an array that contains itself.
  if (depth > 2) return PSE_RANGECHECK;
  const PsObject* family = &o;
  // A bare name has no parameters: params stays null and count stays 1. Branches that read params
  // must test count first.
  const PsObject* params = nullptr;
  uint32_t count = 1;
  if (o.type == PS_ARRAY) {
    if (o.length == 0) return PSE_RANGECHECK;
    family = &o.elements[0];
    params = o.elements + 1;
    count = o.length;
  }
  if (family->type != PS_NAME) return PSE_TYPECHECK;
  // CIE-based families are taken as the device space with the same number of components; their
  // parameters are not examined.
  if (nameIs(in, *family, N_DEVICEGRAY) || nameIs(in, *family, N_CIEBASEDA)) {
    setSpace(c, PS_SPACE_GRAY, 1);
  } else if (nameIs(in, *family, N_DEVICERGB) || nameIs(in, *family, N_CIEBASEDABC) ||
             nameIs(in, *family, N_CIEBASEDDEF)) {
    setSpace(c, PS_SPACE_RGB, 3);
  } else if (nameIs(in, *family, N_DEVICECMYK) || nameIs(in, *family, N_CIEBASEDDEFG)) {
    setSpace(c, PS_SPACE_CMYK, 4);
  } else if (nameIs(in, *family, N_PATTERN)) {
    // Space 0 marks the space as unusable for images, while the component count is kept because
    // opSetColor and opCurrentColor still use it.
    setSpace(c, 0, 1);
  } else if (nameIs(in, *family, N_ICCBASED)) {
    if (count < 2 || params[0].type != PS_DICT) return PSE_TYPECHECK;
    const PsObject* n = dictFindName(params[0].dict, in->nm[N_N]);
    if (!n || n->type != PS_INTEGER) return PSE_RANGECHECK;
    // The profile itself is not read. The N entry alone picks the device space, and values other
    // than 1, 3 and 4 are refused.
    switch (n->integer) {
      case 1: setSpace(c, PS_SPACE_GRAY, 1); break;
      case 3: setSpace(c, PS_SPACE_RGB, 3); break;
      case 4: setSpace(c, PS_SPACE_CMYK, 4); break;
      default: return PSE_RANGECHECK;
    }
  } else if (nameIs(in, *family, N_LAB)) {
    setSpace(c, PS_SPACE_LAB, 3);
    c->whitePoint[0] = 0.9505;
    c->whitePoint[1] = 1.0;
    c->whitePoint[2] = 1.089;
    // range holds min and max of a in elements 0 and 1, and those of b in 2 and 3. The defaults
    // stand unless the dictionary supplies its own entries.
    c->range[0] = c->range[2] = -100;
    c->range[1] = c->range[3] = 100;
    if (count >= 2) {
      if (params[0].type != PS_DICT) return PSE_TYPECHECK;
      PS_TRY(numberArray(dictFindName(params[0].dict, in->nm[N_WHITEPOINT]), c->whitePoint, 3));
      PS_TRY(numberArray(dictFindName(params[0].dict, in->nm[N_RANGE]), c->range, 4));
    }
  } else if (nameIs(in, *family, N_SEPARATION)) {
    // One colourant: its tint is ink, so as grey it is read inverted.
    if (count < 4) return PSE_RANGECHECK;
    setSpace(c, PS_SPACE_GRAY, 1);
    c->tintInverted = true;
  } else if (nameIs(in, *family, N_DEVICEN)) {
    if (count < 4 || params[0].type != PS_ARRAY) return PSE_RANGECHECK;
    const PsObject& names = params[0];
    // A single colourant is treated like Separation. Four colourants count as CMYK only when they
    // are named in exactly this order, since samples are matched to components by position.
    if (names.length == 1) {
      setSpace(c, PS_SPACE_GRAY, 1);
      c->tintInverted = true;
    } else if (names.length == 4 && nameIs(in, names.elements[0], N_CYAN) &&
               nameIs(in, names.elements[1], N_MAGENTA) &&
               nameIs(in, names.elements[2], N_YELLOW) &&
               nameIs(in, names.elements[3], N_BLACK)) {
      setSpace(c, PS_SPACE_CMYK, 4);
    } else {
      // The number of colourants is kept although the space is unusable, so that setcolor still
      // takes the right number of operands.
      setSpace(c, 0, static_cast<int32_t>(names.length));
    }
  } else if (nameIs(in, *family, N_INDEXED)) {
    if (count < 4) return PSE_RANGECHECK;
    PsColorSpace base;
    PS_TRY(parseSpace(in, params[0], &base, depth + 1));
    // An Indexed or tint-inverted base cannot be expressed by the baseSpace field alone. Setting
    // it to 0 makes the whole Indexed space unusable for images further down.
    if (base.space == PS_SPACE_INDEXED || base.tintInverted) base.space = 0;
    int32_t hival;
    PS_TRY(psGetInt(params[1], &hival));
    if (hival < 0 || hival > 255) return PSE_RANGECHECK;
    const PsObject& lookup = params[2];
    const int32_t baseComponents = base.components;
    if (lookup.type == PS_STRING) {
      // hival is the highest index, so there are hival + 1 entries. An RGB base with hival 15
      // needs 16 * 3 = 48 bytes; a longer string is accepted.
      if (lookup.length < static_cast<uint32_t>((hival + 1) * baseComponents))
        return PSE_RANGECHECK;
    } else if (!psIsProc(lookup)) {
      return PSE_TYPECHECK;
    }
    // The base's white point and range are carried into the Indexed space, because a Lab base
    // needs them both to scale procedure results and to describe the image.
    const double white[3] = {base.whitePoint[0], base.whitePoint[1], base.whitePoint[2]};
    const double range[4] = {base.range[0], base.range[1], base.range[2], base.range[3]};
    const int32_t baseSpace = base.space;
    setSpace(c, baseSpace ? PS_SPACE_INDEXED : 0, 1);
    c->baseSpace = baseSpace;
    c->baseComponents = baseComponents;
    c->hival = hival;
    c->lookup = lookup;
    std::memcpy(c->whitePoint, white, sizeof white);
    std::memcpy(c->range, range, sizeof range);
  } else {
    return PSE_UNDEFINED;
  }
  // The object is kept as the program gave it, so that currentcolorspace can hand back the same
  // one.
  c->array = o;
  return PS_OK;
}

int32_t opSetColorSpace(PsInterp* in) {
  PS_NEED(in, 1);
  PsColorSpace c;
  // Parsing fills a local record, so a space that fails halfway leaves the current one in force.
  PS_TRY(parseSpace(in, psTop(in), &c, 0));
  in->gs.color = c;
  psPop(in);
  return PS_OK;
}

int32_t opCurrentColorSpace(PsInterp* in) {
  const PsObject& a = in->gs.color.array;
  if (a.type == PS_ARRAY) return psPush(in, a);
  PsObject r;
  PS_TRY(psNewArray(in, 1, &r));
  // The device colour operators clear the stored object, so in that case the name is derived from
  // the space number. A space that was set by name is wrapped in a new one-element array.
  const uint32_t name = a.type == PS_NAME ? a.name
                        : in->gs.color.space == PS_SPACE_RGB  ? in->nm[N_DEVICERGB]
                        : in->gs.color.space == PS_SPACE_CMYK ? in->nm[N_DEVICECMYK]
                                                              : in->nm[N_DEVICEGRAY];
  r.elements[0] = psName(name, false);
  return psPush(in, r);
}

// Colour values are checked and dropped; only the space they imply is kept. That is why setting an
// HSB colour can share the RGB space.
int32_t setDeviceColor(PsInterp* in, uint32_t operands, int32_t space) {
  PS_NEED(in, operands);
  for (uint32_t i = 0; i < operands; ++i)
    if (!psIsNumber(psTop(in, i))) return PSE_TYPECHECK;
  psPop(in, operands);
  setSpace(&in->gs.color, space, componentsOfDevice(space));
  return PS_OK;
}

int32_t opSetGray(PsInterp* in) { return setDeviceColor(in, 1, PS_SPACE_GRAY); }
int32_t opSetRgbColor(PsInterp* in) { return setDeviceColor(in, 3, PS_SPACE_RGB); }
int32_t opSetHsbColor(PsInterp* in) { return setDeviceColor(in, 3, PS_SPACE_RGB); }
int32_t opSetCmykColor(PsInterp* in) { return setDeviceColor(in, 4, PS_SPACE_CMYK); }

int32_t opSetColor(PsInterp* in) {
  // Components of the current space (a pattern takes a dictionary too).
  uint32_t n = static_cast<uint32_t>(in->gs.color.components);
  // The osCount test keeps psTop off an empty stack. With a dictionary on top, only that one entry
  // is taken, whatever the component count.
  if (in->osCount > 0 && psTop(in).type == PS_DICT) n = 1;
  PS_NEED(in, n);
  psPop(in, n);
  return PS_OK;
}

// Stands in for the colour values, which are not recorded: the program gets the right number of
// results, all zero.
int32_t pushZeros(PsInterp* in, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) PS_TRY(psPush(in, psReal(0)));
  return PS_OK;
}
int32_t opCurrentGray(PsInterp* in) { return pushZeros(in, 1); }
int32_t opCurrentRgbColor(PsInterp* in) { return pushZeros(in, 3); }
int32_t opCurrentCmykColor(PsInterp* in) { return pushZeros(in, 4); }
int32_t opCurrentColor(PsInterp* in) {
  return pushZeros(in, static_cast<uint32_t>(in->gs.color.components));
}

constexpr PsOperatorDef OPS[] = {
    {"matrix", opMatrix}, {"identmatrix", opIdentMatrix},
    {"defaultmatrix", opDefaultMatrix}, {"currentmatrix", opCurrentMatrix},
    {"setmatrix", opSetMatrix}, {"initmatrix", opInitMatrix},
    {"concat", opConcat}, {"concatmatrix", opConcatMatrix},
    {"invertmatrix", opInvertMatrix}, {"translate", opTranslate},
    {"scale", opScale}, {"rotate", opRotate}, {"transform", opTransform},
    {"itransform", opItransform}, {"dtransform", opDtransform},
    {"idtransform", opIdtransform}, {"gsave", opGsave},
    {"grestore", opGrestore}, {"grestoreall", opGrestoreAll},
    {"save", opSave}, {"restore", opRestore},
    {"initgraphics", opInitGraphics}, {"gstate", opGstate},
    {"currentgstate", opCurrentGstate}, {"setgstate", opSetGstate}, {"setcolorspace", opSetColorSpace},
    {"currentcolorspace", opCurrentColorSpace}, {"setgray", opSetGray},
    {"setrgbcolor", opSetRgbColor}, {"sethsbcolor", opSetHsbColor},
    {"setcmykcolor", opSetCmykColor}, {"setcolor", opSetColor},
    {"currentgray", opCurrentGray}, {"currentrgbcolor", opCurrentRgbColor},
    {"currenthsbcolor", opCurrentRgbColor},
    {"currentcmykcolor", opCurrentCmykColor}, {"currentcolor", opCurrentColor},
};

}  // namespace

// Accepts integers and reals alike, and reads read-only arrays too. On failure m may be partly
// filled, so its contents count only when PS_OK is returned.
int32_t psReadMatrix(const PsObject& o, double m[6]) {
  if (o.type != PS_ARRAY) return PSE_TYPECHECK;
  if (o.length != 6) return PSE_RANGECHECK;
  for (int i = 0; i < 6; ++i) {
    if (!psIsNumber(o.elements[i])) return PSE_TYPECHECK;
    m[i] = psNumber(o.elements[i]);
  }
  return PS_OK;
}

// The count comes from the table itself, so a new operator needs only its entry in OPS.
const PsOperatorFamily PS_OPS_GSTATE = {OPS, sizeof OPS / sizeof OPS[0]};

// Computes a times b for row vectors, so p applies a first and then b. The local r lets p be the
// same array as a or b.
void psMatrixMultiply(const double a[6], const double b[6], double p[6]) {
  double r[6];
  r[0] = a[0] * b[0] + a[1] * b[2];
  r[1] = a[0] * b[1] + a[1] * b[3];
  r[2] = a[2] * b[0] + a[3] * b[2];
  r[3] = a[2] * b[1] + a[3] * b[3];
  r[4] = a[4] * b[0] + a[5] * b[2] + b[4];
  r[5] = a[4] * b[1] + a[5] * b[3] + b[5];
  std::memcpy(p, r, sizeof r);
}

// Unlike psMatrixMultiply, r must not be the same array as m, since elements of m are read after r
// has been started. For [2 0 0 4 10 20] det is 8 and the result is [0.5 0 0 0.25 -5 -5]. On false,
// r is untouched.
bool psMatrixInvert(const double m[6], double r[6]) {
  const double det = m[0] * m[3] - m[1] * m[2];
  if (det == 0 || !std::isfinite(det)) return false;
  r[0] = m[3] / det;
  r[1] = -m[1] / det;
  r[2] = -m[2] / det;
  r[3] = m[0] / det;
  r[4] = (m[2] * m[5] - m[3] * m[4]) / det;
  r[5] = (m[1] * m[4] - m[0] * m[5]) / det;
  // Negating a zero element gives -0.0, and adding +0.0 turns that into plain 0 while leaving
  // other values unchanged.
  for (int i = 0; i < 6; ++i) r[i] += 0.0;  // no negative zeros
  return true;
}
