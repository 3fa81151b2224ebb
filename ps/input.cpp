#include "ps/input.h"

#include <cstddef>
#include <cstring>

#include "frame/kernel.h"
#include "ps/bounds.h"
#include "ps/filters.h"
#include "ps/readahead.h"

namespace {

// The view is a member of its input: step back to the record.
PsInput* viewOwner(PsStream* view) {
  return reinterpret_cast<PsInput*>(reinterpret_cast<uint8_t*>(view) - offsetof(PsInput, view));
}

int32_t viewRead(PsStream* stream, uint8_t* buffer, int32_t count) {
  PsInput* in = viewOwner(stream);
  // From one fill of the buffer only, even if that gives less than asked:
  // a filter stacked on this input may have to give back what it read past
  // its end (giveBack), and the filters read a buffer of their own at a
  // time, refilled only once used up, so that all it gives back then lies
  // in the buffer's current fill, before the position.  A read that took
  // the end of one fill and the start of the next would make the step back
  // reach into bytes the buffer no longer holds, and the file be read
  // again from there.
  const uint32_t ready = inputAvailable(in);
  if (ready == 0) return in->status == 1 ? PS_STREAM_END : in->status;
  const uint32_t take = ready < static_cast<uint32_t>(count) ? ready : static_cast<uint32_t>(count);
  std::memcpy(buffer, in->buffer + in->pos, take);
  in->pos += take;
  return static_cast<int32_t>(take);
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
  if (!psInputIsView(below)) return;
  PsInput* owner = viewOwner(const_cast<PsStream*>(below));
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
  inputStopReadAhead(owner);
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
  // A buffer of more than a kernel window gets its start moved to half a
  // page and its size cut to whole pages: the kernel then reads whole
  // windows straight into it rather than through its own buffer, for every
  // file position but those within 32 bytes below half a page (the copy's
  // slow distance, kernel/internal.h).  Whole pages a read keep the
  // distance the same from one read to the next.
  constexpr uintptr_t PAGE = 4096;
  if (capacity >= psbounds::FILE_BUFFER) {
    const auto at = reinterpret_cast<uintptr_t>(buffer);
    const uintptr_t skip = (PAGE / 2 - at % PAGE) % PAGE;
    buffer += skip;
    capacity = static_cast<uint32_t>((capacity - skip) & ~(PAGE - 1));
  }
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

// Reads up to `count` (> 0) bytes of the source at `to`, once the buffer is
// used up: the bytes read, with the buffer emptied and counted as consumed;
// 0 at the end or on a failure, with the status set.
namespace {

uint32_t fetch(PsInput* in, uint8_t* to, uint32_t count) {
  if (in->closed || in->status != 1) return 0;
  int32_t n = 0;
  switch (in->kind) {
    case PS_INPUT_MEMORY:
      n = PS_STREAM_END;
      break;
    case PS_INPUT_KERNEL: {
      uint32_t want = count;
      if (in->limit >= 0 && in->limit < want) want = static_cast<uint32_t>(in->limit);
      n = want > 0 ? krnRead(in->file, to, want) : 0;
      if (n <= 0) n = PS_STREAM_END;  // the kernel gives no error apart
      else if (in->limit >= 0) in->limit -= n;
      break;
    }
    case PS_INPUT_STREAM:
      n = in->stream->ops->read(in->stream, to, static_cast<int32_t>(count));
      break;
  }
  in->consumed += in->end;
  in->pos = in->end = 0;
  if (n <= 0) {
    in->status = n == 0 ? PS_STREAM_END : n;
    if (n == 0 && in->kind == PS_INPUT_STREAM) giveBack(in);
    return 0;
  }
  // A source that claims more than was asked is trusted no further.
  return static_cast<uint32_t>(n) < count ? static_cast<uint32_t>(n) : count;
}

// Reads at least this large, with the buffer used up, go straight to the
// reader's memory: a filter decodes into it, the kernel copies into it.
constexpr uint32_t DIRECT_READ = 4096;

// The program's large buffer (inputInitKernel) is filled 32 KiB first, as a
// description that stops at the image operator needs no more (and the rest
// of the buffer's pages are never touched), then with the rest of the
// kernel's first window, then whole: reads the kernel's window has used up,
// which it makes straight into the buffer.  (A section that starts inside
// a file, and a step back, put the fills off the windows: then the kernel
// copies through its window, a read or two a fill.)
constexpr uint32_t KERNEL_WINDOW = 256u << 10;
constexpr uint32_t FIRST_FILL = 32u << 10;

uint32_t fillSize(const PsInput* in) {
  if (in->kind != PS_INPUT_KERNEL || in->capacity < KERNEL_WINDOW) return in->capacity;
  const int64_t at = in->consumed + in->end;  // the next byte's position
  if (at == 0) return FIRST_FILL;
  if (at == FIRST_FILL) return KERNEL_WINDOW - FIRST_FILL;
  return in->capacity;
}

// The read-ahead starts once this much of a file is read, where the owner
// allows it: a program that is still in its prolog, or a small file, would
// gain nothing from a thread.
constexpr int64_t READ_AHEAD_AFTER = 1ll << 20;

bool startReadAhead(PsInput* in) {
  if (!in->mayReadAhead || in->readAheadTried || in->closed || in->status != 1 ||
      in->consumed + in->end < READ_AHEAD_AFTER || in->capacity < READ_AHEAD_SLOT ||
      (in->limit >= 0 && in->limit < READ_AHEAD_AFTER))
    return false;
  in->readAheadTried = true;
  in->ahead = psReadAheadStart(in->file, in->limit);
  if (!in->ahead) return false;
  in->ownBuffer = in->buffer;
  return true;
}

// The next slot of the read-ahead as the buffer, the one before given back.
uint32_t takeSlot(PsInput* in) {
  in->consumed += in->end;
  in->pos = in->end = 0;
  if (in->closed || in->status != 1) return 0;
  const uint8_t* bytes = nullptr;
  const uint32_t n = psReadAheadNext(in->ahead, &bytes);
  if (n == 0) {
    in->buffer = in->ownBuffer;
    in->status = PS_STREAM_END;
    return 0;
  }
  // The slot is only read: the buffer pointer is not const so that one
  // record serves every kind.
  in->buffer = const_cast<uint8_t*>(bytes);
  in->end = n;
  if (in->limit >= 0) in->limit -= n;
  return n;
}

}  // namespace

uint32_t inputAvailable(PsInput* in) {
  if (in->pos < in->end) return in->end - in->pos;
  if (in->kind == PS_INPUT_KERNEL && (in->ahead || startReadAhead(in))) return takeSlot(in);
  in->end = fetch(in, in->buffer, fillSize(in));
  return in->end;
}

void inputStopReadAhead(PsInput* in) {
  if (!in->ahead) return;
  // The slot's bytes not yet taken move into the input's own buffer (a
  // slot is no larger than it), before the ring goes.
  const uint32_t left = in->end - in->pos;
  if (in->buffer != in->ownBuffer) std::memmove(in->ownBuffer, in->buffer + in->pos, left);
  in->buffer = in->ownBuffer;
  in->consumed += in->pos;
  in->pos = 0;
  in->end = left;
  const int64_t untaken = psReadAheadStop(in->ahead);
  in->ahead = nullptr;
  if (untaken == 0) return;
  // The ring holds at most a few MiB: the step back fits a seek.
  if (krnSeek(in->file, -static_cast<int32_t>(untaken), KRN_SEEK_CUR) < 0) {
    in->status = PS_STREAM_ERROR;  // the file stands nowhere known
    return;
  }
  if (in->limit >= 0) in->limit += untaken;
}

uint32_t inputRead(PsInput* in, uint8_t* out, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    if (in->pos == in->end && count - done >= DIRECT_READ && !in->ahead) {
      const uint32_t n = fetch(in, out + done, count - done);
      if (n == 0) break;
      in->consumed += n;
      done += n;
      continue;
    }
    const uint32_t ready = inputAvailable(in);
    if (ready == 0) break;
    const uint32_t take = ready < count - done ? ready : count - done;
    std::memcpy(out + done, in->buffer + in->pos, take);
    in->pos += take;
    done += take;
  }
  return done;
}

bool psInputIsView(const PsStream* stream) { return stream && stream->ops == &VIEW_OPS; }

int32_t psViewLend(PsStream* view, const uint8_t** bytes) {
  // From one fill of the buffer, as viewRead reads.
  PsInput* in = viewOwner(view);
  const uint32_t ready = inputAvailable(in);
  if (ready == 0) return in->status == 1 ? PS_STREAM_END : in->status;
  *bytes = in->buffer + in->pos;
  // A buffer holds at most a kernel window and a page.
  return ready < static_cast<uint32_t>(INT32_MAX) ? static_cast<int32_t>(ready) : INT32_MAX;
}

void psViewTake(PsStream* view, uint32_t count) {
  PsInput* in = viewOwner(view);
  const uint32_t ready = in->end - in->pos;
  in->pos += count < ready ? count : ready;
}
