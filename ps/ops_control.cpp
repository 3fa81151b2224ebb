// Control operators: exec, if, ifelse, the loops, exit, stop, stopped.
// Each loop is a frame of the execution stack (see interp.cpp), so `exit`
// and errors unwind it like any other frame.
#include "ps/interp.h"

namespace {

// The operand is taken off before it is run, so that the code finds the stack as it was below it.
int32_t opExec(PsInterp* in) {
  PS_NEED(in, 1);
  const PsObject o = psTop(in);
  psPop(in);
  return psExecObject(in, o);
}

int32_t opIf(PsInterp* in) {
  PS_NEED(in, 2);
  const PsObject cond = psTop(in, 1);
  const PsObject proc = psTop(in, 0);
  if (cond.type != PS_BOOLEAN || !psIsProc(proc)) return PSE_TYPECHECK;
  psPop(in, 2);
  return cond.boolean ? psExecObject(in, proc) : PS_OK;
}

int32_t opIfelse(PsInterp* in) {
  PS_NEED(in, 3);
  const PsObject cond = psTop(in, 2);
  const PsObject yes = psTop(in, 1);
  const PsObject no = psTop(in, 0);
  if (cond.type != PS_BOOLEAN || !psIsProc(yes) || !psIsProc(no))
    return PSE_TYPECHECK;
  psPop(in, 3);
  return psExecObject(in, cond.boolean ? yes : no);
}

// The loop is an integer loop when the initial value and the step are integers, whatever the
// limit: «1 1 3.5» counts in integers, «0 0.1 1» in reals. init, step and limit refer to stack
// slots, so the frame is filled before the pop. The body runs later, from the frame.
int32_t opFor(PsInterp* in) {
  PS_NEED(in, 4);
  const PsObject& init = psTop(in, 3);
  const PsObject& step = psTop(in, 2);
  const PsObject& limit = psTop(in, 1);
  const PsObject proc = psTop(in, 0);
  if (!psIsNumber(init) || !psIsNumber(step) || !psIsNumber(limit) ||
      !psIsProc(proc))
    return PSE_TYPECHECK;
  PsFrame f{};
  f.proc = proc;
  if (init.type == PS_INTEGER && step.type == PS_INTEGER) {
    f.kind = FR_FOR_INT;
    f.forInt.value = init.integer;
    f.forInt.step = step.integer;
    f.forInt.limit = psNumber(limit);
  } else {
    f.kind = FR_FOR_REAL;
    f.forReal.value = psNumber(init);
    f.forReal.step = psNumber(step);
    f.forReal.limit = psNumber(limit);
  }
  psPop(in, 4);
  return psPushFrame(in, f);
}

// Both operands are checked before the pop, so an error leaves them in place. A count of 0 is
// valid and still pushes a frame.
int32_t opRepeat(PsInterp* in) {
  PS_NEED(in, 2);
  int32_t n;
  PS_TRY(psGetInt(psTop(in, 1), &n));
  if (!psIsProc(psTop(in))) return PSE_TYPECHECK;
  if (n < 0) return PSE_RANGECHECK;
  PsFrame f{};
  f.kind = FR_REPEAT;
  f.proc = psTop(in);
  f.count = n;
  psPop(in, 2);
  return psPushFrame(in, f);
}

int32_t opLoop(PsInterp* in) {
  PS_NEED(in, 1);
  if (!psIsProc(psTop(in))) return PSE_TYPECHECK;
  PsFrame f{};
  f.kind = FR_LOOP;
  f.proc = psTop(in);
  psPop(in);
  return psPushFrame(in, f);
}

int32_t opForall(PsInterp* in) {
  PS_NEED(in, 2);
  const PsObject o = psTop(in, 1);
  if (!psIsProc(psTop(in))) return PSE_TYPECHECK;
  if (o.type != PS_ARRAY && o.type != PS_STRING && o.type != PS_DICT)
    return PSE_TYPECHECK;
  // The walk of a dictionary passes its empty slots too: a bulk operation.
  if (o.type == PS_DICT)
    PS_TRY(psChargeBytes(in, static_cast<uint64_t>(o.dict->capacity) * sizeof(PsDictEntry)));
  PsFrame f{};
  f.kind = FR_FORALL;
  // The frame holds the object, not a copy of its contents, so the walk and the body share one
  // storage.
  f.obj = o;
  f.proc = psTop(in);
  f.index = 0;
  psPop(in, 2);
  return psPushFrame(in, f);
}

// These three touch neither stack: they only return a code, and the unwinding is left to whoever
// called the operator.
int32_t opExit(PsInterp*) { return PS_EXIT; }
int32_t opStop(PsInterp*) { return PS_STOP; }
int32_t opQuit(PsInterp*) { return PS_QUIT; }

int32_t opStopped(PsInterp* in) {
  PS_NEED(in, 1);
  const PsObject o = psTop(in);
  psPop(in);
  PsFrame f{};
  f.kind = FR_STOPPED;
  // The frame has to go below what the object pushes, so that a stop inside it meets this frame on
  // the way down. No boolean is pushed here; it can be known only when the frame is left.
  PS_TRY(psPushFrame(in, f));
  return psExecObject(in, o);
}

int32_t opCountExecStack(PsInterp* in) {
  return psPush(in, psInt(static_cast<int32_t>(in->esCount)));
}

// The frames as objects: what each frame runs (loops give their body).
int32_t opExecStack(PsInterp* in) {
  PS_NEED(in, 1);
  PsObject& a = psTop(in);
  if (a.type != PS_ARRAY) return PSE_TYPECHECK;
  if (a.length < in->esCount) return PSE_RANGECHECK;
  for (uint32_t i = 0; i < in->esCount; ++i) {
    const PsFrame& f = in->es[i];
    a.elements[i] = f.kind == FR_PROC || f.kind == FR_FILE || f.kind == FR_STRING
                        ? f.obj
                        : (f.kind == FR_STOPPED || f.kind == FR_BARRIER ? psNull()
                                                                        : f.proc);
  }
  // Only the object on the stack is shortened: an array of 10 filled from 3 frames is left as a
  // 3-element view of the same storage.
  a.length = in->esCount;
  return PS_OK;
}

constexpr PsOperatorDef OPS[] = {
    {"exec", opExec}, {"if", opIf}, {"ifelse", opIfelse}, {"for", opFor},
    {"repeat", opRepeat}, {"loop", opLoop}, {"forall", opForall},
    {"exit", opExit}, {"stop", opStop}, {"stopped", opStopped},
    {"quit", opQuit}, {"countexecstack", opCountExecStack},
    {"execstack", opExecStack},
};

}  // namespace

const PsOperatorFamily PS_OPS_CONTROL = {OPS, sizeof OPS / sizeof OPS[0]};
