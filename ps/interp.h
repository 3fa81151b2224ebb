// The PostScript evaluator: the operand, dictionary and execution stacks,
// the graphics state as far as it places images, the operator table and the
// loop that runs a program.
//
// Results.  Every operator returns a PsResult.  PostScript errors (the
// PSE_ range) unwind to the innermost `stopped`, as a real interpreter's
// default error handlers do; without one they end the evaluation.  Fatal
// results (the PSF_ range) end the evaluation at once, whatever the program
// has set up: a bound hit, an operator we do not have, an operator that
// would reach outside the file.
#ifndef EPSFILTER_PS_INTERP_H
#define EPSFILTER_PS_INTERP_H

#include <cstddef>
#include <cstdint>

#include "ps/binsection.h"
#include "ps/budget.h"
#include "ps/input.h"
#include "ps/object.h"
#include "ps/vm.h"

enum PsResult : int32_t {
  PS_OK = 0,
  // PostScript errors.
  PSE_DICTSTACKUNDERFLOW = 1,
  PSE_INVALIDACCESS,
  PSE_INVALIDEXIT,
  PSE_INVALIDFILEACCESS,
  PSE_INVALIDFONT,
  PSE_INVALIDRESTORE,
  PSE_IOERROR,
  PSE_NOCURRENTPOINT,
  PSE_RANGECHECK,
  PSE_STACKUNDERFLOW,
  PSE_SYNTAXERROR,
  PSE_TYPECHECK,
  PSE_UNDEFINED,
  PSE_UNDEFINEDFILENAME,
  PSE_UNDEFINEDRESOURCE,
  PSE_UNDEFINEDRESULT,
  PSE_UNMATCHEDMARK,
  PSE_LAST = PSE_UNMATCHEDMARK,
  // Control.
  PS_STOP = 50,      // the stop operator
  PS_EXIT,           // the exit operator
  PS_QUIT,           // the program ends itself
  PS_FINISHED,       // the capture has what it wanted: the evaluation ends
  // Fatal.
  PSF_BOUND = 100,   // a bound of psbounds, or the budget
  PSF_UNSUPPORTED,   // an operator or feature the evaluator does not have
  PSF_FORBIDDEN,     // an operator that would reach outside the file
  PSF_NO_MEMORY,     // the kernel refused memory the budget allowed
  PSF_HOST,          // the host's row callback stopped the load
  PSF_IMAGE          // the image reader failed
};

inline bool psIsError(int32_t r) { return r >= 1 && r <= PSE_LAST; }
inline bool psIsFatal(int32_t r) { return r >= PSF_BOUND; }

struct PsInterp;
using PsOperatorFn = int32_t (*)(PsInterp*);
struct PsOperatorDef {
  const char* name;
  PsOperatorFn fn;
};

// ---- Graphics state ---------------------------------------------------------
struct PsColorSpace {
  int32_t space;       // PsSpace of ps/image.h
  int32_t components;  // of a colour value in this space
  bool tintInverted;   // Separation/DeviceN of one colourant, read as grey
  // Indexed: the base space and its lookup (a string, or a procedure that
  // is called for each index at the image operator).
  int32_t baseSpace;
  int32_t baseComponents;
  int32_t hival;
  PsObject lookup;
  // Lab.
  double whitePoint[3];
  double range[4];
  PsObject array;  // the array or name as the program set it
};

struct PsGState {
  double ctm[6];
  PsColorSpace color;
  PsObject font;
  bool hasPoint;
  double point[2];
};

// ---- Execution stack ----------------------------------------------------------
enum PsFrameKind : uint8_t {
  FR_PROC,     // a procedure: obj is the rest of its body
  FR_FILE,     // tokens of a file: obj is the file
  FR_STRING,   // tokens of a string: obj is the rest of it
  FR_FOR_INT,
  FR_FOR_REAL,
  FR_REPEAT,
  FR_LOOP,
  FR_FORALL,   // obj: array, string or dictionary; index: next element
  FR_STOPPED,
  FR_BARRIER   // an evaluation started from inside an operator
};

struct PsFrame {
  uint8_t kind;
  PsObject obj;
  PsObject proc;  // loops: the body
  union {
    struct { int64_t value, step; double limit; } forInt;
    struct { double value, step, limit; } forReal;
    int64_t count;   // repeat
    uint32_t index;  // forall
  };
};

// ---- Files --------------------------------------------------------------------
struct PsFile {
  PsInput input;
  PsStream* stream;      // the filter's stream, destroyed at the end
  PsStream* ownedSource; // a string or procedure stream made for it
  PsFile* next;          // every file of the evaluation
  PsFile* below;         // the file a filter reads, or null
  char encoding[48];     // the filter chain, for the description
  uint32_t depth;        // filters in the chain, this one included
  bool isProgram;
  bool eexec;            // an eexec section: systemdict is ended with it
};

struct PsCapture;  // image capture, see ps/capture.h

// What a lookup of a name through the dictionary stack found, valid while
// PsVm::dictEpoch is still `epoch`: a program runs the same few names
// (its procedures' operators and variables) over and over, and each
// lookup would otherwise probe every dictionary above the one that
// defines the name.
struct PsLookupHint {
  uint64_t epoch;  // 0: empty
  uint32_t name;
  PsObject* value;
  PsDict* dict;
};
constexpr uint32_t PS_LOOKUP_HINTS = 512;  // a power of two

struct PsInterp {
  PsBudget* budget;
  PsVm vm;

  PsObject* os;
  uint32_t osCount, osCapacity;
  PsFrame* es;
  uint32_t esCount, esCapacity;
  PsDict** ds;  // psbounds::DICT_STACK entries
  uint32_t dsCount;
  PsLookupHint* hints;  // PS_LOOKUP_HINTS, by name index
  PsSpares spares;      // the budget's, for the evaluation's length

  PsDict* systemdict;
  PsDict* globaldict;
  PsDict* userdict;
  PsDict* statusdict;
  PsDict* errordict;
  PsDict* dollarError;
  PsDict* fontDirectory;
  PsDict* resources;  // category name -> dictionary of instances
  PsObject standInFont;

  PsGState gs;
  PsGState* gstack;
  uint32_t gsCount, gsCapacity;

  PsFile* program;  // currentfile
  int32_t programStart;  // the kernel file's position at the program's start
  int64_t programLength; // its bytes from there, or -1: to the file's end
  PsBinarySection binary; // the binary section open in it (ps/binsection.h)
  PsFile* files;
  uint32_t nested;  // evaluations started from inside operators

  // Scanner scratch: bytes of a string token, objects of open procedures.
  uint8_t* scratch;
  uint32_t scratchCapacity;
  PsObject* procObjects;
  uint32_t procCount, procCapacity;

  bool packing;
  uint32_t randomState;
  PsCapture* capture;
  int32_t hostResult;  // with PSF_HOST: what the row callback returned
  // A fatal result met inside a stream read (a data procedure of a filter
  // that hit a bound): the stream reports an error, the operator this.
  int32_t streamFault;

  // Names the operators look up, interned once.
  uint32_t nm[64];
};

// Indices of PsInterp::nm.
enum PsKnownName : uint32_t {
  N_IMAGETYPE, N_WIDTH, N_HEIGHT, N_BITSPERCOMPONENT, N_DECODE, N_IMAGEMATRIX,
  N_DATASOURCE, N_MULTIPLEDATASOURCES, N_INTERPOLATE, N_DEVICEGRAY,
  N_DEVICERGB, N_DEVICECMYK, N_INDEXED, N_SEPARATION, N_DEVICEN, N_ICCBASED,
  N_CIEBASEDA, N_CIEBASEDABC, N_CIEBASEDDEF, N_CIEBASEDDEFG, N_LAB, N_PATTERN,
  N_N, N_WHITEPOINT, N_RANGE, N_PREDICTOR, N_COLORS, N_COLUMNS, N_EARLYCHANGE,
  N_K, N_ROWS, N_ENDOFLINE, N_ENCODEDBYTEALIGN, N_ENDOFBLOCK, N_BLACKIS1,
  N_DAMAGEDROWSBEFOREERROR, N_COLORTRANSFORM, N_EODCOUNT, N_EODSTRING,
  N_SUBFILEDECODE, N_FONTNAME, N_FONTMATRIX, N_FONTTYPE, N_ENCODING,
  N_PAGESIZE, N_CATEGORY, N_GENERIC, N_FONT, N_ALTERNATE, N_CYAN, N_MAGENTA,
  N_YELLOW, N_BLACK, N_ALL, N_NONE, N_MASKCOLOR, N_DATADICT, N_LBRACKET_UNUSED,
  N_KNOWN_COUNT
};
static_assert(N_KNOWN_COUNT <= 64, "PsInterp::nm holds them all");

// Sets up an evaluation of the program in `program` (the file positioned at
// its first byte), `length` bytes long from there, or to the file's end
// for -1: a window on the file, as a DOS EPS file's PostScript section is.
// PS_OK, or PSF_NO_MEMORY / PSF_BOUND.
int32_t psInterpInit(PsInterp* in, PsBudget* budget, KrnHandle program, int64_t length = -1);
// Releases everything the evaluation holds: streams, memory.
void psInterpRelease(PsInterp* in);
// Runs the program to its end.  The result that ended it: PS_OK (the end
// of the program), PS_QUIT, PS_FINISHED, an uncaught error, or a fatal one.
int32_t psInterpRun(PsInterp* in);
// Runs `proc` from inside an operator and returns when it has finished:
// PS_OK, or the error or fatal result that ended it.
int32_t psRunNested(PsInterp* in, const PsObject& proc);

// ---- Helpers of the operators -------------------------------------------------
inline PsObject& psTop(PsInterp* in, uint32_t depth = 0) {
  return in->os[in->osCount - 1 - depth];
}
inline void psPop(PsInterp* in, uint32_t n = 1) { in->osCount -= n; }
int32_t psPushSlow(PsInterp* in, const PsObject& o);
inline int32_t psPush(PsInterp* in, const PsObject& o) {
  if (in->osCount < in->osCapacity) {
    in->os[in->osCount++] = o;
    return PS_OK;
  }
  return psPushSlow(in, o);
}
#define PS_NEED(in, n) \
  do { if ((in)->osCount < (n)) return PSE_STACKUNDERFLOW; } while (0)
#define PS_TRY(expr) \
  do { const int32_t psTryResult_ = (expr); if (psTryResult_ != PS_OK) return psTryResult_; } while (0)

// Pushes an execution frame; PSF_BOUND when the stack is full.  The stack
// may move: no reference to a frame is kept across a push.
int32_t psPushFrame(PsInterp* in, const PsFrame& frame);
// Pushes the graphics state for gsave and save; PSF_BOUND when too deep.
int32_t psPushGState(PsInterp* in);
// Runs an object as `exec` does.
int32_t psExecObject(PsInterp* in, const PsObject& o);

PsDict* psCurrentDict(PsInterp* in);
PsDict* psDictAt(PsInterp* in, uint32_t fromTop);
int32_t psBeginDict(PsInterp* in, PsDict* dict);
// Every change of the dictionary stack (dsCount or an entry) but
// psBeginDict's calls this: name lookups may find other entries now.
inline void psDictStackChanged(PsInterp* in) { ++in->vm.dictEpoch; }
// A walk through a deep stack of dictionaries costs an operation for every
// four of them past the first eight: a name sought again and again under
// 250 dictionaries, and found in none, is bounded by time, not by its count
// of lookups.  Where the budget cannot pay, the evaluation ends at its next
// step.
void psChargeDictWalk(PsInterp* in);
// Looks a name up through the dictionary stack; null if undefined.
PsObject* psLookupIn(PsInterp* in, uint32_t name, PsDict** where);
// The value psLookup would give where the name's hint still stands, else
// null (the full lookup decides).
inline PsObject* psHintedLookup(PsInterp* in, uint32_t name) {
  const PsLookupHint& hint = in->hints[name & (PS_LOOKUP_HINTS - 1)];
  return hint.epoch == in->vm.dictEpoch && hint.name == name ? hint.value : nullptr;
}
inline PsObject* psLookup(PsInterp* in, uint32_t name) {
  PsObject* v = psHintedLookup(in, name);
  return v ? v : psLookupIn(in, name, nullptr);
}
// The slot of `name` in `dict` where its hint says the name is found
// there, else null.
inline PsObject* psHintedSlot(PsInterp* in, uint32_t name, const PsDict* dict) {
  const PsLookupHint& hint = in->hints[name & (PS_LOOKUP_HINTS - 1)];
  return hint.epoch == in->vm.dictEpoch && hint.name == name && hint.dict == dict ? hint.value
                                                                                  : nullptr;
}

// Charges operations; PSF_BOUND once the budget cannot pay.
int32_t psChargeSteps(PsInterp* in, uint64_t steps);
// Charges a bulk operation over `bytes` bytes.
int32_t psChargeBytes(PsInterp* in, uint64_t bytes);
// The depth of the topmost mark on the operand stack (0: the top object);
// PSE_UNMATCHEDMARK where there is none.  The search is charged as a bulk
// operation on the objects it passes, so that a program that fills the
// stack and looks for a mark again and again (`>>`, `]`, `cleartomark`)
// meets the step bound, not a search of the whole stack for every step.
int32_t psFindMark(PsInterp* in, uint32_t* depth);

// Memory for objects: null is PSF_NO_MEMORY or PSF_BOUND, told by
// psMemoryResult().
int32_t psMemoryResult(PsInterp* in);
int32_t psNewString(PsInterp* in, uint32_t length, PsObject* out);
int32_t psNewArray(PsInterp* in, uint32_t length, PsObject* out);
int32_t psNewDict(PsInterp* in, uint32_t maxLength, PsObject* out);
int32_t psDictResult(PsInterp* in, PsDictResult r);
int32_t psNameOf(PsInterp* in, const char* text, PsObject* out);

// A matrix operand: an array of six numbers.
int32_t psReadMatrix(const PsObject& o, double m[6]);
// p = a x b, first a, then b (p may be a or b); the inverse of m, false
// where it has none.
void psMatrixMultiply(const double a[6], const double b[6], double p[6]);
bool psMatrixInvert(const double m[6], double r[6]);

// Numbers of operands.
int32_t psGetInt(const PsObject& o, int32_t* v);
int32_t psGetNumber(const PsObject& o, double* v);
int32_t psMakeReal(double v, PsObject* out);  // undefinedresult for inf/nan

// Text of a name object.
const PsNameEntry& psNameText(PsInterp* in, const PsObject& name);
bool psNameIs(PsInterp* in, const PsObject& o, const char* text);

// Files.
PsFile* psNewFile(PsInterp* in, PsStream* stream, uint32_t bufferSize);
int32_t psFileRead(PsInterp* in, PsFile* f, uint8_t* out, uint32_t count,
                   uint32_t* got);
// Gives back what a filter file holds, its stream and its buffer, once the
// program can read nothing more from it (it has met its end or is closed):
// a program that paints a raster in bands makes a filter or two a band,
// thousands for a tall image, and each holds some 80 KiB.  The record
// stays as it was, at its end or closed, so the file objects that name it
// read nothing, as before.  Files that can go back to their start
// (ReusableStreamDecode) and the program are kept.
void psReleaseFile(PsInterp* in, PsFile* f);
// Moves the program file to `position` (from the program's start).
int32_t psSeekProgram(PsInterp* in, int32_t position);

// PostScript's eq: numbers by value, strings (and names) by their text,
// other composites by identity.
bool psEqual(PsInterp* in, const PsObject& a, const PsObject& b);
// Sine and cosine of an angle in degrees, exact at multiples of 90.
void psSinCos(double degrees, double* s, double* c);

// The operator table.
uint32_t psOperatorCount();
const PsOperatorDef& psOperatorAt(uint32_t index);

// Families of operators, each a table in its own file.
struct PsOperatorFamily {
  const PsOperatorDef* ops;
  size_t count;
};
extern const PsOperatorFamily PS_OPS_STACK_MATH;
extern const PsOperatorFamily PS_OPS_CONTROL;
extern const PsOperatorFamily PS_OPS_DICT;
extern const PsOperatorFamily PS_OPS_ARRAY;
extern const PsOperatorFamily PS_OPS_FILE;
extern const PsOperatorFamily PS_OPS_GSTATE;
extern const PsOperatorFamily PS_OPS_IMAGE;
extern const PsOperatorFamily PS_OPS_INERT;
// The operators of the CIDInit procedure set (CMaps): in the operator table,
// not in systemdict.
extern const PsOperatorFamily PS_OPS_CIDINIT;

// Operator names that exist in PostScript but not here: they are defined in
// systemdict (so `where` and `known` answer as on a real interpreter) and
// end the evaluation when run.  Null-terminated lists.
extern const char* const PS_UNSUPPORTED_NAMES[];
extern const char* const PS_FORBIDDEN_NAMES[];

#endif
