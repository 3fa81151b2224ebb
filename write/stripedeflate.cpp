#include "write/stripedeflate.h"

#include <zlib.h>

#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "write/workers.h"

namespace epswrite {

namespace {

constexpr size_t WINDOW = 32 * 1024;

struct Stripe {
  std::vector<uint8_t> out;  // room for the deflated stripe
  size_t outLength = 0;
  uLong adler = 1;
  size_t inLength = 0;
  bool ok = true;
};

struct Band {
  std::vector<uint8_t> in;       // the band's bytes, in.size() the capacity
  size_t length = 0;             // bytes held
  std::vector<uint8_t> dict;     // the bytes before the band, at most WINDOW
  std::vector<Stripe> stripes;
  int32_t used = 0;              // stripes of the dispatched band
  bool last = false;
};

struct Worker {
  z_stream z{};
  bool ready = false;
};

}  // namespace

struct StripeDeflateState {
  StripeDeflateSetup setup;
  ByteSink sink = nullptr;
  void* sinkArg = nullptr;
  std::unique_ptr<WorkerPool> pool;
  std::vector<Worker> workers;
  Band bands[2];
  int32_t filling = 0;        // the band being filled
  bool pending = false;       // the other band is being deflated
  bool headerOut = false;
  uLong adler = 1;
  bool failed = false;
  bool noMemory = false;
  bool finished = false;

  ~StripeDeflateState() {
    if (pool) pool->wait();
    pool.reset();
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

void deflateStripe(StripeDeflateState* s, Band* band, int32_t index, int32_t worker) {
  Stripe& st = band->stripes[static_cast<size_t>(index)];
  Worker& w = s->workers[static_cast<size_t>(worker)];
  const size_t begin = static_cast<size_t>(index) * s->setup.stripeBytes;
  const size_t end = begin + s->setup.stripeBytes < band->length
                         ? begin + s->setup.stripeBytes : band->length;
  const uint8_t* in = band->in.data() + begin;
  st.inLength = end - begin;
  st.outLength = 0;
  st.ok = false;
  if (!w.ready) {
    // Raw deflate: the zlib header and trailer are written once, for all.
    if (deflateInit2(&w.z, s->setup.level, Z_DEFLATED, -15, 8, s->setup.strategy) != Z_OK)
      return;
    w.ready = true;
  } else if (deflateReset(&w.z) != Z_OK) {
    return;
  }
  // The dictionary: the window before the stripe, from this band or the
  // band before it.
  if (index > 0) {
    const size_t take = begin < WINDOW ? begin : WINDOW;
    if (deflateSetDictionary(&w.z, in - take, static_cast<uInt>(take)) != Z_OK) return;
  } else if (!band->dict.empty()) {
    if (deflateSetDictionary(&w.z, band->dict.data(), static_cast<uInt>(band->dict.size())) != Z_OK)
      return;
  }
  const bool lastStripe = band->last && index == band->used - 1;
  w.z.next_in = const_cast<Bytef*>(in);
  w.z.avail_in = static_cast<uInt>(st.inLength);
  w.z.next_out = st.out.data();
  w.z.avail_out = static_cast<uInt>(st.out.size());
  const int flush = lastStripe ? Z_FINISH : Z_SYNC_FLUSH;
  const int r = deflate(&w.z, flush);
  // The room is deflateBound's and more, so one call does it all.
  if (w.z.avail_in != 0 || (lastStripe ? r != Z_STREAM_END : r != Z_OK)) return;
  st.outLength = st.out.size() - w.z.avail_out;
  st.adler = adler32(1, in, static_cast<uInt>(st.inLength));
  st.ok = true;
}

// Sends the deflated stripes of a band that has been waited for.
bool emitBand(StripeDeflateState* s, Band* band) {
  for (int32_t i = 0; i < band->used; ++i) {
    const Stripe& st = band->stripes[static_cast<size_t>(i)];
    if (!st.ok) {
      s->failed = true;
      s->noMemory = true;
      return false;
    }
    if (!emit(s, st.out.data(), st.outLength)) return false;
    s->adler = adler32_combine(s->adler, st.adler, static_cast<z_off_t>(st.inLength));
  }
  band->length = 0;
  band->used = 0;
  return true;
}

// Hands the band being filled to the workers; the band before it, if any,
// is waited for first and sent while this one is deflated.
bool dispatch(StripeDeflateState* s, bool last) {
  Band* band = &s->bands[s->filling];
  Band* other = &s->bands[1 - s->filling];
  band->last = last;
  const size_t stripeBytes = s->setup.stripeBytes;
  band->used = static_cast<int32_t>((band->length + stripeBytes - 1) / stripeBytes);
  if (band->used == 0) band->used = 1;  // an empty stream still needs its end
  if (s->pending) s->pool->wait();
  s->pending = false;
  s->pool->start(band->used, [s, band](int32_t index, int32_t worker) {
    deflateStripe(s, band, index, worker);
  });
  s->pending = true;
  if (other->used > 0 && !emitBand(s, other)) return false;
  // The next band's dictionary: the last window of this one (or of this
  // one and the bytes before it, when this band is short).
  std::vector<uint8_t>& next = other->dict;
  if (band->length >= WINDOW) {
    next.assign(band->in.data() + band->length - WINDOW, band->in.data() + band->length);
  } else {
    std::vector<uint8_t> joined(band->dict);
    joined.insert(joined.end(), band->in.data(), band->in.data() + band->length);
    const size_t keep = joined.size() < WINDOW ? joined.size() : WINDOW;
    next.assign(joined.end() - static_cast<long>(keep), joined.end());
  }
  s->filling = 1 - s->filling;
  return true;
}

}  // namespace

StripeDeflate::StripeDeflate(const StripeDeflateSetup& setup, ByteSink sink, void* sinkArg) {
  state_.reset(new (std::nothrow) StripeDeflateState);
  if (!state_) return;
  StripeDeflateState* s = state_.get();
  s->setup = setup;
  if (s->setup.stripeBytes < 1024) s->setup.stripeBytes = 1024;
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
    s->pool = std::make_unique<WorkerPool>(threads);
    s->workers.resize(static_cast<size_t>(s->pool->workers()));
    // Two stripes a worker in a band keep every worker busy while the
    // stripes differ in how long they take.
    const size_t stripes = 2 * static_cast<size_t>(s->pool->workers());
    const size_t bound = deflateBound(nullptr, static_cast<uLong>(s->setup.stripeBytes)) + 64;
    for (Band& b : s->bands) {
      b.in.resize(stripes * s->setup.stripeBytes);
      b.stripes.resize(stripes);
      for (Stripe& st : b.stripes) st.out.resize(bound);
    }
  } catch (const std::bad_alloc&) {
    s->failed = true;
    s->noMemory = true;
  }
}

StripeDeflate::~StripeDeflate() = default;

bool StripeDeflate::outOfMemory() const { return !state_ || state_->noMemory; }

bool StripeDeflate::put(const uint8_t* data, size_t n) {
  StripeDeflateState* s = state_.get();
  if (!s || s->failed || s->finished) return false;
  if (!s->headerOut) {
    // CMF: deflate with a 32 KiB window; FLG: the default level, and the
    // check bits that make the pair a multiple of 31.
    static const uint8_t header[2] = {0x78, 0x9C};
    if (!emit(s, header, 2)) return false;
    s->headerOut = true;
  }
  while (n > 0) {
    Band* band = &s->bands[s->filling];
    // A full band is dispatched only when more bytes come, so that the
    // band holding the last byte is the one finish() ends the stream with.
    if (band->length == band->in.size()) {
      if (!dispatch(s, false)) return false;
      band = &s->bands[s->filling];
    }
    const size_t room = band->in.size() - band->length;
    const size_t take = n < room ? n : room;
    std::memcpy(band->in.data() + band->length, data, take);
    band->length += take;
    data += take;
    n -= take;
  }
  return true;
}

bool StripeDeflate::finish() {
  StripeDeflateState* s = state_.get();
  if (!s || s->failed || s->finished) return false;
  if (!s->headerOut && !put(nullptr, 0)) return false;
  s->finished = true;
  if (!dispatch(s, true)) return false;
  s->pool->wait();
  s->pending = false;
  Band* last = &s->bands[1 - s->filling];
  if (!emitBand(s, last)) return false;
  const uint8_t trailer[4] = {
      static_cast<uint8_t>(s->adler >> 24), static_cast<uint8_t>(s->adler >> 16),
      static_cast<uint8_t>(s->adler >> 8), static_cast<uint8_t>(s->adler)};
  return emit(s, trailer, 4);
}

}  // namespace epswrite
