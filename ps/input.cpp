#include "ps/input.h"

#include <cstddef>
#include <cstring>

#include "frame/kernel.h"
#include "ps/filters.h"

namespace {

int32_t viewRead(PsStream* stream, uint8_t* buffer, int32_t count) {
  // The view is a member of its input: step back to the record.
  PsInput* in = reinterpret_cast<PsInput*>(reinterpret_cast<uint8_t*>(stream) -
                                           offsetof(PsInput, view));
  const uint32_t n = inputRead(in, buffer, static_cast<uint32_t>(count));
  if (n > 0) return static_cast<int32_t>(n);
  return in->status == 1 ? PS_STREAM_END : in->status;
}

void viewDestroy(PsStream*, PsBudget*) {}

const PsStreamOps VIEW_OPS = {viewRead, nullptr, viewDestroy};

// A decode filter that has reached its end of data may have taken bytes
// past its mark from the input below it (it reads a buffer at a time).
// When that input is one of ours, seen through its view, it steps back over
// them, so that reading it carries on at the byte after the mark: the
// program after `currentfile /ASCII85Decode filter` and its data.  Within
// the buffer that is a move of the position; a kernel file is sought back
// for bytes of earlier fills.  A stream input keeps no earlier fills: it
// steps back no further than its buffer's start (the bytes before are lost,
// and only a program that reads a filter's source after a filter stacked
// on it has ended can tell).
void giveBack(PsInput* in) {
  const PsStream* below = in->stream ? in->stream->source : nullptr;
  if (!below || below->ops != &VIEW_OPS) return;
  PsInput* owner = reinterpret_cast<PsInput*>(
      reinterpret_cast<uint8_t*>(const_cast<PsStream*>(below)) - offsetof(PsInput, view));
  const size_t unused = psFilterUnused(in->stream);
  if (unused == 0 || owner->closed) return;  // a closed input gives nothing again
  if (unused <= owner->pos) {
    owner->pos -= static_cast<uint32_t>(unused);
    return;
  }
  if (owner->kind != PS_INPUT_KERNEL) {
    owner->pos = 0;
    return;
  }
  // The kernel file stands at the end of the buffer's bytes.
  const int64_t back = static_cast<int64_t>(owner->end) - owner->pos +
                       static_cast<int64_t>(unused);
  if (static_cast<int64_t>(unused) > owner->consumed + owner->pos || back > INT32_MAX) return;
  if (krnSeek(owner->file, -static_cast<int32_t>(back), KRN_SEEK_CUR) < 0) return;
  owner->consumed -= static_cast<int64_t>(unused) - owner->pos;
  owner->pos = owner->end = 0;
  if (owner->limit >= 0) owner->limit += back;
  owner->status = 1;
}

void initCommon(PsInput* in, uint8_t kind, uint8_t* buffer, uint32_t capacity) {
  std::memset(in, 0, sizeof *in);
  in->kind = kind;
  in->buffer = buffer;
  in->capacity = capacity;
  in->status = 1;
  in->file = -1;
  in->limit = -1;
  in->view.ops = &VIEW_OPS;
  in->view.source = nullptr;
}

}  // namespace

void inputInitKernel(PsInput* in, KrnHandle file, uint8_t* buffer,
                     uint32_t capacity) {
  initCommon(in, PS_INPUT_KERNEL, buffer, capacity);
  in->file = file;
}

void inputInitStream(PsInput* in, PsStream* stream, uint8_t* buffer,
                     uint32_t capacity) {
  initCommon(in, PS_INPUT_STREAM, buffer, capacity);
  in->stream = stream;
  in->view.source = stream;
}

void inputInitMemory(PsInput* in, const uint8_t* bytes, uint32_t length) {
  // The bytes are only read; the buffer pointer is not const so that one
  // record serves every kind.
  initCommon(in, PS_INPUT_MEMORY, const_cast<uint8_t*>(bytes), length);
  in->end = length;
}

uint32_t inputAvailable(PsInput* in) {
  if (in->pos < in->end) return in->end - in->pos;
  if (in->closed || in->status != 1) return 0;
  int32_t n = 0;
  switch (in->kind) {
    case PS_INPUT_MEMORY:
      n = PS_STREAM_END;
      break;
    case PS_INPUT_KERNEL: {
      uint32_t want = in->capacity;
      if (in->limit >= 0 && in->limit < want) want = static_cast<uint32_t>(in->limit);
      n = want > 0 ? krnRead(in->file, in->buffer, want) : 0;
      if (n <= 0) n = PS_STREAM_END;  // the kernel gives no error apart
      else if (in->limit >= 0) in->limit -= n;
      break;
    }
    case PS_INPUT_STREAM:
      n = in->stream->ops->read(in->stream, in->buffer,
                                static_cast<int32_t>(in->capacity));
      break;
  }
  in->consumed += in->end;
  in->pos = in->end = 0;
  if (n <= 0) {
    in->status = n == 0 ? PS_STREAM_END : n;
    if (n == 0 && in->kind == PS_INPUT_STREAM) giveBack(in);
    return 0;
  }
  in->end = static_cast<uint32_t>(n) < in->capacity ? static_cast<uint32_t>(n)
                                                    : in->capacity;
  return in->end;
}

uint32_t inputRead(PsInput* in, uint8_t* out, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    const uint32_t ready = inputAvailable(in);
    if (ready == 0) break;
    const uint32_t take = ready < count - done ? ready : count - done;
    std::memcpy(out + done, in->buffer + in->pos, take);
    in->pos += take;
    done += take;
  }
  return done;
}
