// A zlib stream made on every core.  The bytes come in bands; each band is
// cut into stripes, and every stripe is deflated on its own by a worker,
// with the 32 KiB before it as its dictionary, and ended by a sync flush, so
// that the stripes joined in order are one deflate stream (the last stripe
// of all ends it).  The Adler-32 of the whole comes from the stripes' own by
// adler32_combine.  While the workers deflate one band, the caller fills the
// next and the stripes of the band before go out through the sink, so
// memory is two bands and their output, whatever the length of the data.
// With one worker (or where no thread starts) the caller deflates each
// stripe itself as it hands it on, and no thread is started.
//
// A StripeCoder may deflate the stripes in zlib's place, each on its own
// (no dictionary); a stripe it declines is deflated by zlib as above.
//
// A StripeTransform turns each stripe's bytes into the bytes deflated, on
// the worker, before the coder: the PNG writer hands rows over as they
// come, and the workers filter them.  Each stripe can start with the last
// `overlap` bytes of the stripe before it (zeros for the first), which the
// transform sees but which are not part of the stream themselves: the row
// above a stripe's first row.  With a transform, zlib takes no dictionary.
#ifndef EPSFILTER_WRITE_STRIPEDEFLATE_H
#define EPSFILTER_WRITE_STRIPEDEFLATE_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace epswrite {

// Receives the stream in order; false stops it (a failed write).
typedef bool (*ByteSink)(void* arg, const uint8_t* data, size_t n);
// Receives a stripe's output whole, with the CRC-32 of its bytes (zlib's
// crc32 from 0), computed on its worker; false stops the stream.
typedef bool (*StripeSink)(void* arg, const uint8_t* data, size_t n, uint32_t crc);

// Deflates one stripe on its own, on worker `worker` (0 .. workers - 1,
// one stripe a worker at a time).
class StripeCoder {
 public:
  virtual ~StripeCoder() = default;
  // Called once, before any stripe, with the number of workers.
  virtual bool start(int32_t workers) = 0;
  // The room a stripe of n bytes may need.
  virtual size_t bound(size_t n) const = 0;
  // Deflates in[0 .. n) into out[0 .. room) as raw deflate data, ended by
  // a final block if `last`, else so that the data of another stripe can
  // follow from the next byte.  False: declined.
  virtual bool code(int32_t worker, const uint8_t* in, size_t n, bool last, uint8_t* out,
                    size_t room, size_t* written) = 0;
  virtual uint32_t adler32(uint32_t adler, const uint8_t* in, size_t n) const = 0;
  // zlib's crc32, or one as fast or faster.
  virtual uint32_t crc32(uint32_t crc, const uint8_t* in, size_t n) const;
};

// Turns a stripe's bytes, its overlap first, into the bytes deflated.
class StripeTransform {
 public:
  virtual ~StripeTransform() = default;
  // The most bytes a stripe of n bytes (its overlap included) becomes.
  virtual size_t bound(size_t n) const = 0;
  // On worker `worker`, as for StripeCoder::code.  False: failed, and the
  // stream with it.
  virtual bool apply(int32_t worker, const uint8_t* in, size_t n, uint8_t* out,
                     size_t* written) = 0;
};

struct StripeDeflateSetup {
  int32_t threads = 0;             // workers; 0: one a core; 1: the caller's thread
  int32_t level = 6;               // zlib's compression level
  int32_t strategy = 0;            // zlib's strategy (Z_DEFAULT_STRATEGY, Z_FILTERED, ...)
  size_t stripeBytes = 256 * 1024; // input bytes a stripe
  StripeCoder* coder = nullptr;    // not owned; nullptr: zlib for every stripe
  StripeTransform* transform = nullptr;  // not owned; nullptr: the bytes as they are
  size_t overlap = 0;              // bytes of the stripe before that a stripe starts with
  // Not nullptr: the stripes' output goes here, with its CRC-32, and only
  // the zlib header and trailer to the ByteSink (the PNG writer's chunks).
  StripeSink stripeSink = nullptr;
};

struct StripeDeflateState;

class StripeDeflate {
 public:
  StripeDeflate(const StripeDeflateSetup& setup, ByteSink sink, void* sinkArg);
  ~StripeDeflate();
  StripeDeflate(const StripeDeflate&) = delete;
  StripeDeflate& operator=(const StripeDeflate&) = delete;

  // Takes `n` more bytes.  False once anything failed.
  bool put(const uint8_t* data, size_t n);
  // Room for `n` more bytes, all in one stripe, for the caller to fill
  // before its next call: a stripe with less room left than that is handed
  // on first.  nullptr once anything failed, or if n bytes and the overlap
  // exceed a stripe.
  uint8_t* reserve(size_t n);
  // Ends the stream: the last band, then the Adler-32.  False if anything
  // failed, now or before.
  bool finish();
  // Whether a failure was a lack of memory (rather than the sink's).
  bool outOfMemory() const;

 private:
  std::unique_ptr<StripeDeflateState> state_;
};

}  // namespace epswrite

#endif
