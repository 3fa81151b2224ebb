#include "write/stripedeflate.h"

#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "write/pagebuffer.h"

namespace epswrite {

namespace {

constexpr size_t WINDOW = 32 * 1024;

// One stripe on its way: filled by the caller, deflated by a worker, sent
// by the caller, then filled again with a later stripe.
struct Slot {
  uint8_t* in = nullptr;      // stripeBytes of room, in the state's `ins`
  uint8_t* out = nullptr;     // outRoom of room, in the state's `outs`
  uint8_t* dict = nullptr;    // WINDOW of room, in `dicts` (zlib alone uses it)
  size_t inLength = 0;             // the overlap and the bytes taken
  size_t codedLength = 0;          // the bytes deflated (the transform's)
  size_t dictLength = 0;
  size_t outLength = 0;
  uint32_t adler = 1;
  uint32_t crc = 0;                // of the output, for a StripeSink
  bool last = false;
  bool ok = false;
};

struct Worker {
  z_stream z{};
  bool ready = false;
};

}  // namespace

// Stripes are numbered in order.  The caller fills stripe `filled`, hands
// it on (`submitted` counts them), and sends stripes in order once done;
// workers take the submitted stripes in order (`taken`).  A slot holds
// stripe k, k + slots, ...: the caller fills a slot again only once its
// stripe was sent.
struct StripeDeflateState {
  StripeDeflateSetup setup;
  ByteSink sink = nullptr;
  void* sinkArg = nullptr;
  std::vector<Slot> slots;
  std::vector<uint8_t> doneFlags;  // per slot, under `lock`
  PageBuffer ins, outs, dicts;
  PageBuffer mids;                // each worker's transformed stripe
  size_t outRoom = 0;
  size_t midRoom = 0;
  std::vector<Worker> workers;
  std::vector<std::thread> threads;
  // One worker: the caller deflates each stripe itself as it hands it on.
  // A thread would gain nothing (a one-stripe image, or one core) and cost
  // its start and the hand-offs, which a batch of small files pays for
  // every file.
  bool onCaller = false;
  std::mutex lock;
  std::condition_variable work;   // a stripe submitted, or stopping
  std::condition_variable done;   // a stripe deflated
  uint64_t submitted = 0;         // under `lock`
  uint64_t taken = 0;             // under `lock`
  bool stopping = false;          // under `lock`
  uint64_t filled = 0;            // the stripe being filled (caller only)
  uint64_t sent = 0;              // stripes sent (caller only)
  bool headerOut = false;
  uLong adler = 1;
  bool failed = false;
  bool noMemory = false;
  bool finished = false;

  ~StripeDeflateState() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    work.notify_all();
    for (std::thread& t : threads) t.join();
    for (Worker& w : workers)
      if (w.ready) deflateEnd(&w.z);
  }
};

namespace {

bool emit(StripeDeflateState* s, const uint8_t* data, size_t n) {
  if (s->failed) return false;
  if (n > 0 && !s->sink(s->sinkArg, data, n)) s->failed = true;
  return !s->failed;
}

// zlib's deflate of a stripe, with the window before it as its dictionary
// where there is one, ended by a sync flush (or the stream's end).
bool zlibStripe(StripeDeflateState* s, Slot* st, Worker* w, const uint8_t* data, size_t length) {
  if (!w->ready) {
    // Raw deflate: the zlib header and trailer are written once, for all.
    if (deflateInit2(&w->z, s->setup.level, Z_DEFLATED, -15, 8, s->setup.strategy) != Z_OK)
      return false;
    w->ready = true;
  } else if (deflateReset(&w->z) != Z_OK) {
    return false;
  }
  if (st->dictLength > 0 &&
      deflateSetDictionary(&w->z, st->dict, static_cast<uInt>(st->dictLength)) != Z_OK)
    return false;
  w->z.next_in = const_cast<Bytef*>(data);
  w->z.avail_in = static_cast<uInt>(length);
  w->z.next_out = st->out;
  w->z.avail_out = static_cast<uInt>(s->outRoom);
  const int r = deflate(&w->z, st->last ? Z_FINISH : Z_SYNC_FLUSH);
  // The room is deflateBound's and more, so one call does it all.
  if (w->z.avail_in != 0 || (st->last ? r != Z_STREAM_END : r != Z_OK)) return false;
  st->outLength = s->outRoom - w->z.avail_out;
  st->adler = static_cast<uint32_t>(adler32(1, data, static_cast<uInt>(length)));
  return true;
}

void deflateSlot(StripeDeflateState* s, Slot* st, int32_t worker) {
  st->outLength = 0;
  st->ok = false;
  const uint8_t* data = st->in;
  size_t length = st->inLength;
  if (StripeTransform* transform = s->setup.transform) {
    uint8_t* mid = s->mids.data() + static_cast<size_t>(worker) * s->midRoom;
    if (!transform->apply(worker, st->in, st->inLength, mid, &length) || length > s->midRoom)
      return;
    data = mid;
  }
  st->codedLength = length;
  StripeCoder* coder = s->setup.coder;
  if (coder && coder->code(worker, data, length, st->last, st->out, s->outRoom, &st->outLength)) {
    st->adler = coder->adler32(1, data, length);
    st->ok = true;
  } else {
    st->ok = zlibStripe(s, st, &s->workers[static_cast<size_t>(worker)], data, length);
  }
  if (st->ok && s->setup.stripeSink)
    st->crc = coder ? coder->crc32(0, st->out, st->outLength)
                    : static_cast<uint32_t>(::crc32(0, st->out, static_cast<uInt>(st->outLength)));
}

void workerLoop(StripeDeflateState* s, int32_t worker) {
  std::unique_lock<std::mutex> guard(s->lock);
  for (;;) {
    s->work.wait(guard, [s] { return s->stopping || s->taken < s->submitted; });
    if (s->stopping) return;
    const size_t index = static_cast<size_t>(s->taken++ % s->slots.size());
    guard.unlock();
    deflateSlot(s, &s->slots[index], worker);
    guard.lock();
    s->doneFlags[index] = 1;
    s->done.notify_all();
  }
}

// Sends the stripes deflated so far, in order; with `wait`, waits for the
// stripes up to `until` (not included) and sends them too.
bool sendDone(StripeDeflateState* s, bool wait, uint64_t until) {
  for (;;) {
    if (s->sent >= s->submitted) return !s->failed;
    const size_t index = static_cast<size_t>(s->sent % s->slots.size());
    {
      std::unique_lock<std::mutex> guard(s->lock);
      if (!s->doneFlags[index]) {
        if (!wait || s->sent >= until) return !s->failed;
        s->done.wait(guard, [s, index] { return s->doneFlags[index] != 0; });
      }
      s->doneFlags[index] = 0;
    }
    const Slot& st = s->slots[index];
    if (!st.ok) {
      s->failed = true;
      s->noMemory = true;
      return false;
    }
    if (s->setup.stripeSink) {
      if (st.outLength > 0 && !s->setup.stripeSink(s->sinkArg, st.out, st.outLength, st.crc))
        s->failed = true;
      if (s->failed) return false;
    } else if (!emit(s, st.out, st.outLength)) {
      return false;
    }
    s->adler = adler32_combine(s->adler, st.adler, static_cast<z_off_t>(st.codedLength));
    ++s->sent;
  }
}

// Hands the stripe being filled to the workers and makes the next one
// ready: its slot's stripe sent, and (for zlib) its dictionary.
bool submit(StripeDeflateState* s, bool last) {
  Slot& st = s->slots[static_cast<size_t>(s->filled % s->slots.size())];
  st.last = last;
  if (s->onCaller) {
    deflateSlot(s, &st, 0);
    std::lock_guard<std::mutex> guard(s->lock);
    s->doneFlags[static_cast<size_t>(s->filled % s->slots.size())] = 1;
    ++s->submitted;
    ++s->taken;
  } else {
    {
      std::lock_guard<std::mutex> guard(s->lock);
      ++s->submitted;
    }
    s->work.notify_one();
  }
  ++s->filled;
  if (last) return true;
  // The next slot was last used by the stripe `slots` before it.
  const uint64_t slots = s->slots.size();
  if (!sendDone(s, true, s->filled >= slots ? s->filled - slots + 1 : 0)) return false;
  Slot& next = s->slots[static_cast<size_t>(s->filled % s->slots.size())];
  // A stripe holds its overlap at least: its end is the next one's start.
  const size_t overlap = s->setup.overlap;
  std::memcpy(next.in, st.in + st.inLength - overlap, overlap);
  next.inLength = overlap;
  next.dictLength = 0;
  if (!s->setup.coder && !s->setup.transform) {
    // The window before the next stripe: the end of this one (a stripe is
    // at least WINDOW long, but for the last, which has no next).
    const size_t take = st.inLength < WINDOW ? st.inLength : WINDOW;
    std::memcpy(next.dict, st.in + st.inLength - take, take);
    next.dictLength = take;
  }
  return true;
}

}  // namespace

uint32_t StripeCoder::crc32(uint32_t crc, const uint8_t* in, size_t n) const {
  // In pieces that uInt holds.
  while (n > 0) {
    const size_t take = n < (size_t{1} << 30) ? n : size_t{1} << 30;
    crc = static_cast<uint32_t>(::crc32(crc, in, static_cast<uInt>(take)));
    in += take;
    n -= take;
  }
  return crc;
}

StripeDeflate::StripeDeflate(const StripeDeflateSetup& setup, ByteSink sink, void* sinkArg) {
  state_.reset(new (std::nothrow) StripeDeflateState);
  if (!state_) return;
  StripeDeflateState* s = state_.get();
  s->setup = setup;
  if (s->setup.stripeBytes < WINDOW) s->setup.stripeBytes = WINDOW;
  if (s->setup.stripeBytes > (size_t{1} << 30)) s->setup.stripeBytes = size_t{1} << 30;
  if (s->setup.overlap >= s->setup.stripeBytes) {
    s->failed = true;  // no room in a stripe for anything but the overlap
    return;
  }
  if (s->setup.level < 0 || s->setup.level > 9) s->setup.level = 6;
  if (s->setup.strategy < Z_DEFAULT_STRATEGY || s->setup.strategy > Z_FIXED)
    s->setup.strategy = Z_DEFAULT_STRATEGY;
  s->sink = sink;
  s->sinkArg = sinkArg;
  int32_t threads = setup.threads;
  if (threads <= 0) threads = static_cast<int32_t>(std::thread::hardware_concurrency());
  if (threads <= 0) threads = 1;
  if (threads > 256) threads = 256;
  try {
    if (s->setup.coder && !s->setup.coder->start(threads)) throw std::bad_alloc();
    // The bytes a stripe deflates: the transform's, or its own.
    size_t coded = s->setup.stripeBytes;
    if (s->setup.transform) {
      coded = s->setup.transform->bound(s->setup.stripeBytes);
      if (coded > (size_t{1} << 31)) throw std::bad_alloc();
      s->midRoom = (coded + 63) / 64 * 64;
      if (!s->mids.allocate(static_cast<size_t>(threads) * s->midRoom)) throw std::bad_alloc();
    }
    size_t bound = deflateBound(nullptr, static_cast<uLong>(coded)) + 64;
    if (s->setup.coder) {
      const size_t coderBound = s->setup.coder->bound(coded);
      if (coderBound > bound) bound = coderBound;
    }
    bound = (bound + 63) / 64 * 64;
    s->outRoom = bound;
    // Two stripes a worker: one being deflated while the caller fills the
    // other, and room for the stripes to differ in how long they take.
    const size_t slots = 2 * static_cast<size_t>(threads);
    const bool zlibOnly = s->setup.coder == nullptr && s->setup.transform == nullptr;
    if (!s->ins.allocate(slots * s->setup.stripeBytes) || !s->outs.allocate(slots * bound) ||
        (zlibOnly && !s->dicts.allocate(slots * WINDOW)))
      throw std::bad_alloc();
    s->slots.resize(slots);
    s->doneFlags.assign(slots, 0);
    for (size_t i = 0; i < slots; ++i) {
      s->slots[i].in = s->ins.data() + i * s->setup.stripeBytes;
      s->slots[i].out = s->outs.data() + i * bound;
      s->slots[i].dict = zlibOnly ? s->dicts.data() + i * WINDOW : nullptr;
    }
    // The first stripe's overlap: zeros.
    if (s->setup.overlap > 0) std::memset(s->slots[0].in, 0, s->setup.overlap);
    s->slots[0].inLength = s->setup.overlap;
    s->workers.resize(static_cast<size_t>(threads));
    s->onCaller = threads == 1;
    for (int32_t t = 0; t < threads && !s->onCaller; ++t) {
      try {
        s->threads.emplace_back(workerLoop, s, t);
      } catch (const std::system_error&) {
        break;  // the threads started so far do the work
      }
    }
    if (s->threads.empty()) s->onCaller = true;  // no thread would start
  } catch (const std::bad_alloc&) {
    s->failed = true;
    s->noMemory = true;
  }
}

StripeDeflate::~StripeDeflate() = default;

bool StripeDeflate::outOfMemory() const { return !state_ || state_->noMemory; }

namespace {

bool header(StripeDeflateState* s) {
  if (s->headerOut) return true;
  // CMF: deflate with a 32 KiB window; FLG: the default level, and the
  // check bits that make the pair a multiple of 31.
  static const uint8_t bytes[2] = {0x78, 0x9C};
  if (!emit(s, bytes, 2)) return false;
  s->headerOut = true;
  return true;
}

}  // namespace

uint8_t* StripeDeflate::reserve(size_t n) {
  StripeDeflateState* s = state_.get();
  if (!s || s->failed || s->finished || !header(s)) return nullptr;
  const size_t stripeBytes = s->setup.stripeBytes;
  if (n > stripeBytes - s->setup.overlap) return nullptr;
  Slot* st = &s->slots[static_cast<size_t>(s->filled % s->slots.size())];
  // What is done goes out as each stripe is handed on.
  if (stripeBytes - st->inLength < n) {
    if (!submit(s, false)) return nullptr;
    st = &s->slots[static_cast<size_t>(s->filled % s->slots.size())];
  }
  uint8_t* room = st->in + st->inLength;
  st->inLength += n;
  return room;
}

bool StripeDeflate::put(const uint8_t* data, size_t n) {
  StripeDeflateState* s = state_.get();
  if (!s || s->failed || s->finished || !header(s)) return false;
  const size_t stripeBytes = s->setup.stripeBytes;
  while (n > 0) {
    Slot* st = &s->slots[static_cast<size_t>(s->filled % s->slots.size())];
    // A full stripe is handed on only when more bytes come, so that the
    // stripe holding the last byte is the one finish() ends the stream with.
    if (st->inLength == stripeBytes) {
      if (!submit(s, false)) return false;
      st = &s->slots[static_cast<size_t>(s->filled % s->slots.size())];
    }
    const size_t room = stripeBytes - st->inLength;
    const size_t take = n < room ? n : room;
    std::memcpy(st->in + st->inLength, data, take);
    st->inLength += take;
    data += take;
    n -= take;
  }
  // Whatever is done goes out now, without waiting.
  return sendDone(s, false, 0);
}

bool StripeDeflate::finish() {
  StripeDeflateState* s = state_.get();
  if (!s || s->failed || s->finished) return false;
  if (!s->headerOut && !put(nullptr, 0)) return false;
  s->finished = true;
  // The stripe being filled ends the stream, empty as it may be.
  if (!submit(s, true) || !sendDone(s, true, s->filled)) return false;
  const uint8_t trailer[4] = {
      static_cast<uint8_t>(s->adler >> 24), static_cast<uint8_t>(s->adler >> 16),
      static_cast<uint8_t>(s->adler >> 8), static_cast<uint8_t>(s->adler)};
  return emit(s, trailer, 4);
}

}  // namespace epswrite
