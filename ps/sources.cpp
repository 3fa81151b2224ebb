#include "ps/sources.h"

#include <cstring>

namespace {

struct StringStream {
  PsStream head;
  const uint8_t* bytes;
  uint32_t length;
  uint32_t pos;
};

int32_t stringRead(PsStream* s, uint8_t* buffer, int32_t count) {
  auto* st = reinterpret_cast<StringStream*>(s);
  const uint32_t left = st->length - st->pos;
  if (left == 0) return PS_STREAM_END;
  const uint32_t n = left < static_cast<uint32_t>(count) ? left : static_cast<uint32_t>(count);
  std::memcpy(buffer, st->bytes + st->pos, n);
  st->pos += n;
  return static_cast<int32_t>(n);
}

int32_t stringReset(PsStream* s) {
  reinterpret_cast<StringStream*>(s)->pos = 0;
  return 0;
}

void stringDestroy(PsStream* s, PsBudget* budget) {
  psFree(budget, s, sizeof(StringStream));
}

const PsStreamOps STRING_OPS = {stringRead, stringReset, stringDestroy};

struct ProcStream {
  PsStream head;
  PsInterp* in;
  PsObject proc;
  PsObject current;  // the latest string the procedure gave
  uint32_t pos;
  int32_t done;      // 0 while data come; else the result every read gives
};

int32_t procRead(PsStream* s, uint8_t* buffer, int32_t count) {
  auto* st = reinterpret_cast<ProcStream*>(s);
  while (st->done == 0 && st->pos >= st->current.length) {
    PsObject next;
    const int32_t r = psCallDataProc(st->in, st->proc, &next);
    if (r != PS_OK) {
      if (psIsFatal(r) && st->in->streamFault == PS_OK) st->in->streamFault = r;
      st->done = PS_STREAM_ERROR;
      break;
    }
    if (next.length == 0) st->done = PS_STREAM_END;
    st->current = next;
    st->pos = 0;
  }
  if (st->pos >= st->current.length) return st->done;
  const uint32_t left = st->current.length - st->pos;
  const uint32_t n = left < static_cast<uint32_t>(count) ? left : static_cast<uint32_t>(count);
  std::memcpy(buffer, st->current.bytes + st->pos, n);
  st->pos += n;
  return static_cast<int32_t>(n);
}

void procDestroy(PsStream* s, PsBudget* budget) {
  psFree(budget, s, sizeof(ProcStream));
}

const PsStreamOps PROC_OPS = {procRead, nullptr, procDestroy};

}  // namespace

PsStream* psStringStream(PsInterp* in, const PsObject& string) {
  auto* st = static_cast<StringStream*>(psAllocClear(in->budget, sizeof(StringStream)));
  in->vm.short_ = !st && in->budget->bytesLeft >= sizeof(StringStream);
  if (!st) return nullptr;
  st->head.ops = &STRING_OPS;
  st->bytes = string.bytes;
  st->length = string.length;
  return &st->head;
}

PsStream* psProcStream(PsInterp* in, const PsObject& proc) {
  auto* st = static_cast<ProcStream*>(psAllocClear(in->budget, sizeof(ProcStream)));
  in->vm.short_ = !st && in->budget->bytesLeft >= sizeof(ProcStream);
  if (!st) return nullptr;
  st->head.ops = &PROC_OPS;
  st->in = in;
  st->proc = proc;
  st->current = psString(nullptr, 0);
  return &st->head;
}

int32_t psCallDataProc(PsInterp* in, const PsObject& proc, PsObject* out) {
  PS_TRY(psRunNested(in, proc));
  if (in->osCount == 0) return PSE_STACKUNDERFLOW;
  const PsObject top = psTop(in);
  if (top.type != PS_STRING) return PSE_TYPECHECK;
  psPop(in);
  *out = top;
  return PS_OK;
}
