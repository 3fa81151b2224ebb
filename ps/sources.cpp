/*
 * Turns three kinds of source into PsStream records: the bytes of a string, the strings a
 * procedure returns, and the decrypted bytes of an eexec section. Each record begins with a
 * PsStream head, so the functions in its ops table can cast the pointer they get back to the whole
 * record. The makers allocate a cleared record from the budget, set the ops and starting state,
 * and hand out the head. Reading then goes through ops->read, with the position kept in the record
 * between calls. procRead gets its data through psCallDataProc, which takes the string from the
 * operand stack.
 */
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
  // pos advances by at most what is left, so it never passes length and this subtraction cannot
  // wrap.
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
  // The procedure runs only when the latest string is used up: a 10-byte string read with a count
  // of 4 is given as 4, 4 and 2 bytes first.
  while (st->done == 0 && st->pos >= st->current.length) {
    PsObject next;
    const int32_t r = psCallDataProc(st->in, st->proc, &next);
    if (r != PS_OK) {
      // The read result has no room for an evaluator error code, so a fatal one is kept in
      // streamFault, where an earlier fault is not overwritten.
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

struct EexecStream {
  PsStream head;
  uint16_t r;
  int8_t mode;        // -1 not yet known, 0 binary, 1 hex
  uint8_t first[4];   // the raw bytes read to tell the mode
  uint32_t firstCount, firstPos;
  uint32_t drop;      // plain bytes still to drop
  int32_t high;       // a hex digit waiting for its pair, or -1
  bool ended;
};

constexpr uint16_t EEXEC_KEY = 55665;

int32_t hexDigit(uint8_t b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// Raw bytes: those read to tell the mode, then the source's.
int32_t eexecRaw(EexecStream* st, uint8_t* buffer, int32_t count) {
  // The bytes taken to tell the mode are cipher data as well. They must come out first, or the
  // running key would be out of step.
  if (st->firstPos < st->firstCount) {
    int32_t n = 0;
    while (n < count && st->firstPos < st->firstCount) buffer[n++] = st->first[st->firstPos++];
    return n;
  }
  if (st->ended) return PS_STREAM_END;
  const int32_t n = st->head.source->ops->read(st->head.source, buffer, count);
  if (n <= 0) st->ended = true;
  return n;
}

int32_t eexecRead(PsStream* s, uint8_t* buffer, int32_t count) {
  auto* st = reinterpret_cast<EexecStream*>(s);
  if (st->mode < 0) {
    // A source may give fewer bytes than asked for, so this repeats until four are in or the
    // source stops. With fewer than four the mode is binary.
    while (st->firstCount < 4 && !st->ended) {
      const int32_t n = st->head.source->ops->read(st->head.source, st->first + st->firstCount,
                                                   static_cast<int32_t>(4 - st->firstCount));
      if (n <= 0) st->ended = true;
      else st->firstCount += static_cast<uint32_t>(n);
    }
    st->mode = 1;
    for (uint32_t i = 0; i < st->firstCount; ++i)
      if (hexDigit(st->first[i]) < 0) st->mode = 0;
    if (st->firstCount < 4) st->mode = 0;
  }
  int32_t out = 0;
  uint8_t raw[256];
  // A round can yield nothing, when its bytes are all dropped or are white space between hex
  // digits. Returning 0 then would read as the end of data.
  while (out == 0) {
    // Binary: a cipher byte a raw byte.  Hex: two digits a byte, anything
    // else passed over.
    const int32_t want = st->mode ? (2 * (count - out) < 256 ? 2 * (count - out) : 256)
                                  : (count - out < 256 ? count - out : 256);
    // Hex cannot overrun the buffer: a count of 3 asks for 6 digits, and with one digit already
    // waiting the 7 make 3 bytes and leave one in `high`.
    const int32_t n = eexecRaw(st, raw, want);
    if (n <= 0) return n < 0 ? n : PS_STREAM_END;
    for (int32_t i = 0; i < n; ++i) {
      uint8_t c = raw[i];
      if (st->mode) {
        const int32_t v = hexDigit(c);
        if (v < 0) continue;
        if (st->high < 0) {
          st->high = v;
          continue;
        }
        c = static_cast<uint8_t>(st->high << 4 | v);
        st->high = -1;
      }
      // The top byte of the key masks the data: the first key, 55665, is 0xD971, so a cipher byte
      // 0xD9 gives plain 0. The next key is computed from the cipher byte, not the plain one.
      const auto plain = static_cast<uint8_t>(c ^ (st->r >> 8));
      st->r = static_cast<uint16_t>((c + st->r) * 52845u + 22719u);
      // Dropped bytes are discarded only after decryption, because the key has to advance over
      // them too.
      if (st->drop > 0) {
        --st->drop;
        continue;
      }
      buffer[out++] = plain;
    }
  }
  return out;
}

void eexecDestroy(PsStream* s, PsBudget* budget) { psFree(budget, s, sizeof(EexecStream)); }

const PsStreamOps EEXEC_OPS = {eexecRead, nullptr, eexecDestroy};

}  // namespace

PsStream* psEexecStream(PsInterp* in, PsStream* source) {
  auto* st = static_cast<EexecStream*>(psAllocClear(in->budget, sizeof(EexecStream)));
  // Set only when the allocation failed although the budget had room, which separates a real
  // shortage of memory from a bound that was hit.
  in->vm.short_ = !st && in->budget->bytesLeft >= sizeof(EexecStream);
  if (!st) return nullptr;
  st->head.ops = &EEXEC_OPS;
  st->head.source = source;
  st->r = EEXEC_KEY;
  // The record is cleared, and 0 would mean binary here and a waiting digit 0 in `high`, so both
  // need -1.
  st->mode = -1;
  st->drop = 4;
  st->high = -1;
  return &st->head;
}

PsStream* psStringStream(PsInterp* in, const PsObject& string) {
  auto* st = static_cast<StringStream*>(psAllocClear(in->budget, sizeof(StringStream)));
  in->vm.short_ = !st && in->budget->bytesLeft >= sizeof(StringStream);
  if (!st) return nullptr;
  st->head.ops = &STRING_OPS;
  // The bytes are borrowed, not copied, so the string's storage has to outlive the stream.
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
  // An empty current string makes the first read call the procedure.
  st->current = psString(nullptr, 0);
  return &st->head;
}

int32_t psCallDataProc(PsInterp* in, const PsObject& proc, PsObject* out) {
  PS_TRY(psRunNested(in, proc));
  if (in->osCount == 0) return PSE_STACKUNDERFLOW;
  const PsObject top = psTop(in);
  if (top.type != PS_STRING) return PSE_TYPECHECK;
  // Popped only once it is known to be a string, so after a typecheck the operand is still on the
  // stack.
  psPop(in);
  *out = top;
  return PS_OK;
}
