// The image operators: image (five operands or a dictionary), colorimage
// (one source or one a component) and imagemask (both forms).  Each reads
// and checks its operands into a PsImageOp, takes them off the stack and
// hands the image to the capture.
#include <cmath>
#include <cstring>

#include "ps/bounds.h"
#include "ps/capture.h"
#include "ps/interp.h"

namespace {

// Image sizes and bits are integers; an integral real (a computed size) is
// taken too.
int32_t integerOperand(const PsObject& o, int32_t* v) {
  if (o.type == PS_INTEGER) {
    *v = o.integer;
    return PS_OK;
  }
  // The range is tested before the cast, because converting an out-of-range real to int32_t is
  // undefined in C++. So 640.0 is read as 640, while 640.5 and NaN fail the floor comparison and
  // end as a typecheck.
  if (o.type == PS_REAL && o.real == std::floor(o.real) && o.real >= -2147483648.0 &&
      o.real <= 2147483647.0) {
    *v = static_cast<int32_t>(o.real);
    return PS_OK;
  }
  return PSE_TYPECHECK;
}


bool isSource(const PsObject& o) {
  return o.type == PS_STRING || o.type == PS_FILE || psIsProc(o);
}

// Zero sizes pass, as paint handles them. The product is formed in 64 bits so that it cannot wrap
// before it is compared with the pixel bound.
int32_t checkSize(PsImageParams* p) {
  if (p->width < 0 || p->height < 0) return PSE_RANGECHECK;
  if (p->width > psbounds::IMAGE_SIDE || p->height > psbounds::IMAGE_SIDE ||
      static_cast<uint64_t>(p->width) * static_cast<uint64_t>(p->height) >
          psbounds::IMAGE_PIXELS)
    return PSF_BOUND;
  switch (p->bitsPerComponent) {
    case 1: case 2: case 4: case 8: case 12: case 16: return PS_OK;
    default: return PSE_RANGECHECK;
  }
}

// Any count other than 1 or 3 becomes CMYK, so callers must have limited the count to 1, 3 or 4.
void setDeviceSpace(PsImageParams* p, int32_t components) {
  p->components = components;
  p->space = components == 1 ? PS_SPACE_GRAY
             : components == 3 ? PS_SPACE_RGB
                               : PS_SPACE_CMYK;
}

// The table of an Indexed space whose lookup is a procedure: it is called
// for each index and its results (each in the base space's range) are
// turned into the bytes a lookup string would hold.
int32_t lookupTable(PsInterp* in, const PsColorSpace& c, PsImageParams* p) {
  const uint32_t n = static_cast<uint32_t>(c.baseComponents);
  const uint32_t entries = static_cast<uint32_t>(c.hival) + 1;
  if (c.lookup.type == PS_STRING) {
    // The string's own bytes are used without a copy. parseSpace has already checked that it holds
    // at least this many.
    p->lookup = c.lookup.bytes;
    p->lookupLength = entries * n;
    return PS_OK;
  }
  PsObject table;
  PS_TRY(psNewString(in, entries * n, &table));
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t depth = in->osCount;
    PS_TRY(psPush(in, psInt(static_cast<int32_t>(i))));
    PS_TRY(psRunNested(in, c.lookup));
    // The depth was noted before the index was pushed, so a procedure that consumes its index and
    // leaves n results ends at depth + n or above.
    if (in->osCount < depth + n) return PSE_STACKUNDERFLOW;
    for (uint32_t k = 0; k < n; ++k) {
      double v;
      // The last component is on top of the stack, so component k lies n - 1 - k entries down.
      PS_TRY(psGetNumber(psTop(in, n - 1 - k), &v));
      double lo = 0, hi = 1;
      // For a Lab base, L runs from 0 to 100 and the other two over their own range. With a range
      // of -100 to 100, a value of 0 gives t = 0.5 and the byte 128; L = 100 gives 255.
      if (c.baseSpace == PS_SPACE_LAB) {
        lo = k == 0 ? 0 : c.range[2 * (k - 1)];
        hi = k == 0 ? 100 : c.range[2 * (k - 1) + 1];
      }
      // An empty or reversed range gives 0 instead of a division by zero. Clamping then keeps the
      // rounded value within a byte.
      double t = hi > lo ? (v - lo) / (hi - lo) : 0;
      t = t < 0 ? 0 : (t > 1 ? 1 : t);
      table.bytes[i * n + k] = static_cast<uint8_t>(std::lround(t * 255));
    }
    // Drops the results and anything else the procedure left above the starting depth, so the
    // image operands are on top again for the next call and for the caller.
    in->osCount = depth;
  }
  p->lookup = table.bytes;
  p->lookupLength = entries * n;
  return PS_OK;
}

// The current colour space as the image's space.
int32_t spaceOfState(PsInterp* in, PsImageParams* p) {
  const PsColorSpace& c = in->gs.color;
  if (c.space == 0) return PSF_UNSUPPORTED;
  p->space = c.space;
  // An Indexed sample is a single index, however many components the base space has.
  p->components = c.space == PS_SPACE_INDEXED ? 1 : c.components;
  // An Indexed space over Lab needs these values as well, since its table entries are Lab values
  // scaled to bytes.
  if (c.space == PS_SPACE_LAB || c.baseSpace == PS_SPACE_LAB) {
    std::memcpy(p->whitePoint, c.whitePoint, sizeof p->whitePoint);
    std::memcpy(p->range, c.range, sizeof p->range);
  }
  if (c.space == PS_SPACE_INDEXED) {
    p->baseSpace = c.baseSpace;
    p->hival = c.hival;
    PS_TRY(lookupTable(in, c, p));
  }
  return PS_OK;
}

int32_t decodeOperand(const PsObject* o, PsImageParams* p) {
  if (!o) return PS_OK;
  if (o->type != PS_ARRAY) return PSE_TYPECHECK;
  // There is one min and max pair per component, so p->components must be set before this runs.
  // The limit of 8 numbers covers four components.
  const uint32_t n = 2 * static_cast<uint32_t>(p->components);
  if (o->length < n || n > 8) return PSE_RANGECHECK;
  for (uint32_t i = 0; i < n; ++i) {
    if (!psIsNumber(o->elements[i])) return PSE_TYPECHECK;
    p->decode[i] = psNumber(o->elements[i]);
  }
  p->hasDecode = true;
  return PS_OK;
}

const PsObject* key(PsInterp* in, PsDict* d, uint32_t name) {
  return dictFindName(d, in->nm[name]);
}

// << /ImageType 1 /Width /Height /BitsPerComponent /ImageMatrix /Decode
//    /DataSource /MultipleDataSources >>
int32_t dictionaryForm(PsInterp* in, PsDict* d, bool mask, PsImageOp* op) {
  PsImageParams* p = &op->params;
  const PsObject* type = key(in, d, N_IMAGETYPE);
  if (!type || type->type != PS_INTEGER) return PSE_TYPECHECK;
  // Type 4 is type 1 with a colour key; the key only masks, so the
  // samples are those of type 1.  Types 3 (a separate mask) and others are
  // not read.
  if (type->integer != 1 && !(type->integer == 4 && !mask)) return PSF_UNSUPPORTED;
  const PsObject* w = key(in, d, N_WIDTH);
  const PsObject* h = key(in, d, N_HEIGHT);
  const PsObject* bits = key(in, d, N_BITSPERCOMPONENT);
  const PsObject* matrix = key(in, d, N_IMAGEMATRIX);
  const PsObject* source = key(in, d, N_DATASOURCE);
  // BitsPerComponent may be missing only for a mask, where 1 is then assumed.
  if (!w || !h || !matrix || !source || (!bits && !mask)) return PSE_TYPECHECK;
  PS_TRY(integerOperand(*w, &p->width));
  PS_TRY(integerOperand(*h, &p->height));
  if (bits) PS_TRY(integerOperand(*bits, &p->bitsPerComponent));
  else p->bitsPerComponent = 1;
  PS_TRY(psReadMatrix(*matrix, p->imageMatrix));
  if (mask) {
    if (p->bitsPerComponent != 1) return PSE_RANGECHECK;
    p->space = PS_SPACE_MASK;
    p->components = 1;
    const PsObject* decode = key(in, d, N_DECODE);
    // Decode [1 0] paints the ones, as polarity true does.
    p->maskPaintsOnes = false;
    if (decode) {
      if (decode->type != PS_ARRAY || decode->length < 2) return PSE_TYPECHECK;
      // Only the first number counts: [1 0] gives true, while [0 1] or no Decode gives false.
      p->maskPaintsOnes = psIsNumber(decode->elements[0]) && psNumber(decode->elements[0]) == 1;
    }
  } else {
    PS_TRY(spaceOfState(in, p));
    PS_TRY(decodeOperand(key(in, d, N_DECODE), p));
  }
  PS_TRY(checkSize(p));
  const PsObject* multi = key(in, d, N_MULTIPLEDATASOURCES);
  p->multipleSources = multi && multi->type == PS_BOOLEAN && multi->boolean;
  // With a single component the flag makes no difference, and DataSource is read as the source
  // itself. A mask always ends up here as one source.
  if (p->multipleSources && p->components > 1) {
    // The sources must come in a literal array; an executable one is a procedure, which would be a
    // single source.
    if (source->type != PS_ARRAY || psIsExec(*source) ||
        source->length < static_cast<uint32_t>(p->components))
      return PSE_TYPECHECK;
    for (int32_t c = 0; c < p->components; ++c) {
      if (!isSource(source->elements[c])) return PSE_TYPECHECK;
      op->sources[c] = source->elements[c];
    }
    op->sourceCount = static_cast<uint32_t>(p->components);
  } else {
    p->multipleSources = false;
    if (!isSource(*source)) return PSE_TYPECHECK;
    op->sources[0] = *source;
    op->sourceCount = 1;
  }
  return PS_OK;
}

// A Separation or DeviceN tint is ink: as grey, 1 - tint.
void invertTint(PsInterp* in, PsImageParams* p) {
  if (!in->gs.color.tintInverted || p->space != PS_SPACE_GRAY) return;
  // Without a Decode the default 0 1 is written out first, so the inversion gives 1 0 and a tint
  // of 0 reads as white. An explicit 0.2 0.8 becomes 0.8 0.2.
  if (!p->hasDecode) {
    p->decode[0] = 0;
    p->decode[1] = 1;
  }
  p->decode[0] = 1 - p->decode[0];
  p->decode[1] = 1 - p->decode[1];
  p->hasDecode = true;
}

// Callers reach this only after all checks have passed, so a rejected operand is still on the
// stack. The op holds copies of the sources and the CTM, so the operands can be popped before the
// capture starts.
int32_t paint(PsInterp* in, PsImageOp* op, uint32_t operands) {
  std::memcpy(op->params.ctm, in->gs.ctm, sizeof op->params.ctm);
  psPop(in, operands);
  // Nothing to paint: no data are taken.
  if (op->params.width == 0 || op->params.height == 0) return PS_OK;
  return psCaptureImage(in, op);
}

// From the bottom up the operands are width, height, bits or polarity, matrix and source. The
// non-mask form is DeviceGray whatever the current colour space is, so no tint inversion is
// applied.
int32_t fiveOperands(PsInterp* in, PsImageOp* op, bool mask) {
  PS_NEED(in, 5);
  PsImageParams* p = &op->params;
  PS_TRY(integerOperand(psTop(in, 4), &p->width));
  PS_TRY(integerOperand(psTop(in, 3), &p->height));
  if (mask) {
    if (psTop(in, 2).type != PS_BOOLEAN) return PSE_TYPECHECK;
    p->maskPaintsOnes = psTop(in, 2).boolean;
    p->bitsPerComponent = 1;
    p->space = PS_SPACE_MASK;
    p->components = 1;
  } else {
    PS_TRY(integerOperand(psTop(in, 2), &p->bitsPerComponent));
    setDeviceSpace(p, 1);
  }
  PS_TRY(psReadMatrix(psTop(in, 1), p->imageMatrix));
  if (!isSource(psTop(in))) return PSE_TYPECHECK;
  op->sources[0] = psTop(in);
  op->sourceCount = 1;
  PS_TRY(checkSize(p));
  return paint(in, op, 5);
}

int32_t opImage(PsInterp* in) {
  PS_NEED(in, 1);
  // Zero-initialising matters: parts that the operands do not mention, such as hasDecode, must
  // start out false.
  PsImageOp op{};
  op.op = PS_OP_IMAGE;
  if (psTop(in).type == PS_DICT) {
    PS_TRY(dictionaryForm(in, psTop(in).dict, false, &op));
    invertTint(in, &op.params);
    return paint(in, &op, 1);
  }
  return fiveOperands(in, &op, false);
}

int32_t opImageMask(PsInterp* in) {
  PS_NEED(in, 1);
  PsImageOp op{};
  op.op = PS_OP_IMAGEMASK;
  if (psTop(in).type == PS_DICT) {
    PS_TRY(dictionaryForm(in, psTop(in).dict, true, &op));
    return paint(in, &op, 1);
  }
  return fiveOperands(in, &op, true);
}

// width height bits matrix source... multi ncomp colorimage
int32_t opColorImage(PsInterp* in) {
  // Seven is the smallest form, with one source. The two topmost operands must be read before the
  // true count is known: 6 + 3 = 9 for three separate sources.
  PS_NEED(in, 7);
  PsImageOp op{};
  op.op = PS_OP_COLORIMAGE;
  PsImageParams* p = &op.params;
  int32_t ncomp;
  PS_TRY(psGetInt(psTop(in), &ncomp));
  if (psTop(in, 1).type != PS_BOOLEAN) return PSE_TYPECHECK;
  if (ncomp != 1 && ncomp != 3 && ncomp != 4) return PSE_RANGECHECK;
  p->multipleSources = psTop(in, 1).boolean && ncomp > 1;
  const uint32_t sources = p->multipleSources ? static_cast<uint32_t>(ncomp) : 1;
  const uint32_t operands = 6 + sources;
  PS_NEED(in, operands);
  for (uint32_t s = 0; s < sources; ++s) {
    // Sources are stored in component order. With three of them, source 0 lies at depth 4 and
    // source 2 at depth 2, just below multi and ncomp.
    const PsObject& src = psTop(in, 2 + sources - 1 - s);
    if (!isSource(src)) return PSE_TYPECHECK;
    op.sources[s] = src;
  }
  op.sourceCount = sources;
  // Depth of the matrix, the first operand below the sources. With three sources it is 5, and
  // bits, height and width follow at 6, 7 and 8.
  const uint32_t base = 2 + sources;
  PS_TRY(integerOperand(psTop(in, base + 3), &p->width));
  PS_TRY(integerOperand(psTop(in, base + 2), &p->height));
  PS_TRY(integerOperand(psTop(in, base + 1), &p->bitsPerComponent));
  PS_TRY(psReadMatrix(psTop(in, base), p->imageMatrix));
  setDeviceSpace(p, ncomp);
  PS_TRY(checkSize(p));
  return paint(in, &op, operands);
}

constexpr PsOperatorDef OPS[] = {
    {"image", opImage}, {"imagemask", opImageMask}, {"colorimage", opColorImage},
};

}  // namespace

const PsOperatorFamily PS_OPS_IMAGE = {OPS, sizeof OPS / sizeof OPS[0]};
