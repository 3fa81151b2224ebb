#include "host/pngfast.h"

#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "host/pngbuffer.h"
#include "host/pngunfilter.h"
#include "write/workers.h"

#if defined(EPS_PNG_ISAL)
#include <isa-l/crc.h>

#include "host/pnginflate.h"
#endif

namespace host {

namespace {

// A chunk's data of at most this many bytes is read whole and checked
// before it is inflated; a longer one is read twice, once to check its CRC
// and once to inflate it, this many bytes at a time.
constexpr size_t INPUT_BYTES = size_t{1} << 20;
// Rows of about this many bytes a stripe, four stripes: one the inflating
// thread fills, one it holds back (see inflating), one unfiltered, one the
// caller reads.
constexpr size_t STRIPE_BYTES = size_t{1} << 20;
constexpr int STRIPES = 4;
// An image of at most this much data is decoded whole on the caller's
// thread, at its first row: starting threads would cost more than they
// win (and a batch of small files runs on every core already).
constexpr uint64_t SMALL_IMAGE = uint64_t{2} << 20;
// Rows of at least this many bytes are unfiltered on several threads, a
// row a thread in turn, each a span of bytes behind the row above (see
// unfilterAcross); spans of this many bytes, whole pixels of every size.
constexpr size_t ACROSS_ROW = 4096;
constexpr size_t SPAN = 24 * 16;
constexpr int32_t ACROSS_THREADS = 3;
// Rows longer than this are left to libpng (four stripes of one row each
// would be too much memory beside libpng's own, should it take over).
constexpr uint64_t LONGEST_ROW = uint64_t{16} << 20;
static_assert(LONGEST_ROW <= UINT32_MAX, "a row's progress is counted in 32 bits");
// Ancillary chunks before the image data: at most this many, this long.
constexpr int MOST_ANCILLARY = 64;
constexpr uint32_t LONGEST_TEXT = 64 * 1024;

// A wait for a row above, the time of a span or two: a pause at first (a
// yield is a system call, and would mostly come back at once), the
// processor's to others after a while.
inline void relax(unsigned spins) {
#if defined(__SSE2__)
  if (spins < 256) {
    _mm_pause();
    return;
  }
#endif
  if (spins % 16 == 15) std::this_thread::yield();
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t crc32Of(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(EPS_PNG_ISAL)
  return crc32_gzip_refl(crc, p, n);
#else
  while (n > 0) {
    const uInt take = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
    crc = static_cast<uint32_t>(crc32(crc, p, take));
    p += take;
    n -= take;
  }
  return crc;
#endif
}

// Reads exactly n bytes at `at`; false on a short read or an error.
bool readAt(int fd, int64_t at, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = pread(fd, p, n, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

bool isLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int channelsOf(int colorType) {
  switch (colorType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

bool depthAllowed(int colorType, int depth) {
  switch (colorType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
  }
}

// Ancillary chunks that change nothing of the rows as the libpng reader
// delivers them, each with the length it must have (0: up to
// LONGEST_TEXT), and whether it must come before PLTE.
struct Ancillary {
  char type[5];
  uint32_t length;
  bool beforePalette;
};
constexpr Ancillary ANCILLARY[] = {
    {"gAMA", 4, true}, {"cHRM", 32, true}, {"sRGB", 1, true}, {"pHYs", 9, false},
    {"tIME", 7, false}, {"tEXt", 0, false}, {"zTXt", 0, false}, {"iTXt", 0, false},
};

}  // namespace

struct PngFast {
  int fd = -1;
  int64_t fileSize = 0;
  PngFastHeader header;
  int64_t idatAt = 0;   // the first IDAT chunk's offset
  uint64_t idatLimit = 0;  // the longest IDAT chunk libpng takes, or less
  size_t rowBytes = 0;
  size_t bpp = 1;
  uint8_t padding = 0;  // the bits of a row's last byte past its last pixel
  size_t stripeRows = 0;
  int stripeCount = STRIPES;  // one for a small image
  bool decoded = false;   // a small image: decoded whole, at the first row
  uint64_t rawBytes = 0;  // the image's data inflated: rows and filter bytes

  // ---- The decoding thread's own -----------------------------------------
  std::vector<uint8_t> input;  // a long chunk's data, a piece at a time, for its CRC
#if !defined(EPS_PNG_ISAL)
  std::vector<uint8_t> pending;  // the piece of the stream zlib inflates
#endif
  int64_t chunkAt = 0;         // the next chunk's offset
  int64_t bigAt = 0;           // a long chunk: where its data not yet inflated starts
  uint64_t bigLeft = 0;        // and how much of it is left
#if defined(EPS_PNG_ISAL)
  PngInflate stream;
  int32_t threads = 1;
#else
  z_stream inflater{};
  bool zlibOpen = false;
  bool started = false;        // the zlib header has been checked
  uint8_t beyond = 0;          // where a byte past the image's data would go
#endif

  // ---- Shared, under `lock` ------------------------------------------------
  // A stripe goes from the inflating thread (which fills it, then vouches
  // for it, see inflating()) to the unfiltering thread and on to the
  // caller, who frees it once read.
  struct Stripe {
    uint8_t* data = nullptr;  // rows of rowBytes + 1 bytes, filter byte first
    bool used = false;        // being filled, unfiltered or read
    int64_t seq = 0;          // its place among the image's stripes
    bool inflated = false;    // its `rows` are in
    size_t rows = 0;
    bool vouched = false;     // `deliver` is set
    size_t deliver = 0;       // rows the caller may take
    bool stopAfter = false;   // and then libpng takes over
    bool unfiltered = false;  // its first `good` rows are done
    size_t good = 0;
  };
  std::mutex lock;
  std::condition_variable changed;
  Stripe stripes[STRIPES];
  bool cancel = false;
  bool inflateEnded = false;       // the inflating thread has no more stripes
  PngBuffer memory;                // the stripes, not zeroed
  std::vector<uint8_t> above;      // the unfiltering thread's row before its stripe
  std::thread inflateThread;
  std::thread unfilterThread;
  std::unique_ptr<epswrite::WorkerPool> across;  // unfiltering on several threads
  std::unique_ptr<std::atomic<uint32_t>[]> progress;  // bytes of each row of a stripe done
  std::atomic<size_t> rowsTaken{0};                   // of the stripe, by the workers

  // ---- The caller's own ------------------------------------------------------
  int current = 0;      // the stripe being read
  size_t nextInStripe = 0;
  // Its rows to be had, once known: they do not change then, so the lock
  // is taken once a stripe, not once a row.
  bool known = false;
  size_t take = 0;
  bool stop = false;
  int64_t delivered = 0;
  bool stopped = false;
};

namespace {

// Parses the chunks up to the first IDAT.
bool parseHeader(PngFast* f) {
  static const uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t head[8 + 8 + 13 + 4];
  if (f->fileSize < static_cast<int64_t>(sizeof head) || !readAt(f->fd, 0, head, sizeof head))
    return false;
  if (std::memcmp(head, SIGNATURE, 8) != 0) return false;
  if (be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) return false;
  if (crc32Of(0, head + 12, 17) != be32(head + 29)) return false;
  const uint8_t* ihdr = head + 16;
  PngFastHeader& h = f->header;
  h.width = be32(ihdr);
  h.height = be32(ihdr + 4);
  h.depth = ihdr[8];
  h.colorType = ihdr[9];
  if (h.width == 0 || h.height == 0 || h.width > 0x7fffffffu || h.height > 0x7fffffffu) return false;
  if (!depthAllowed(h.colorType, h.depth)) return false;
  if (ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0) return false;  // deflate, filters, no interlace
  const uint64_t channels = static_cast<uint64_t>(channelsOf(h.colorType));
  h.rowBytes = (uint64_t{h.width} * channels * static_cast<uint64_t>(h.depth) + 7) / 8;
  if (h.rowBytes > LONGEST_ROW) return false;
  // libpng refuses an IDAT chunk longer than the rows could need with
  // deflate's overhead, by its own count; this one is never above it.
  const uint64_t raw = uint64_t{h.height} * (h.rowBytes + 1);
  uint64_t limit = raw + 6 + 5 * (raw / 32566 + 1);
  if (limit > 0x7fffffffu) limit = 0x7fffffffu;
  f->idatLimit = limit;

  int64_t at = 8 + 25;
  int ancillary = 0;
  bool palette = false, transparency = false;
  uint32_t seen = 0;  // the ANCILLARY entries met
  std::vector<uint8_t> data;
  for (;;) {
    uint8_t chunk[8];
    if (at > f->fileSize - 12 || !readAt(f->fd, at, chunk, 8)) return false;
    const uint32_t length = be32(chunk);
    const uint8_t* type = chunk + 4;
    if (length > 0x7fffffffu) return false;
    for (int i = 0; i < 4; ++i)
      if (!isLetter(type[i])) return false;
    if (static_cast<uint64_t>(f->fileSize - at - 12) < length) return false;
    if (std::memcmp(type, "IDAT", 4) == 0) {
      if (h.colorType == 3 && !palette) return false;
      f->idatAt = at;
      return true;
    }
    const bool isPalette = std::memcmp(type, "PLTE", 4) == 0;
    const bool isTrns = std::memcmp(type, "tRNS", 4) == 0;
    int known = -1;
    for (size_t i = 0; i < sizeof ANCILLARY / sizeof ANCILLARY[0]; ++i)
      if (std::memcmp(type, ANCILLARY[i].type, 4) == 0) known = static_cast<int>(i);
    if (isPalette) {
      // Only a palette image's own; 1 to 2^depth entries.
      if (h.colorType != 3 || palette || length == 0 || length % 3 != 0 ||
          length / 3 > (1u << h.depth))
        return false;
    } else if (isTrns) {
      // A palette's alpha only, after it, no longer than it.
      if (h.colorType != 3 || !palette || transparency || length == 0 ||
          length > h.palette.size())
        return false;
    } else if (known >= 0) {
      const Ancillary& a = ANCILLARY[known];
      if ((seen >> known) & 1) {
        if (a.length != 0) return false;  // a second of a kind there is one of
      }
      if (a.length != 0 ? length != a.length : length > LONGEST_TEXT) return false;
      if (a.beforePalette && palette) return false;
      if (++ancillary > MOST_ANCILLARY) return false;
      seen |= 1u << known;
    } else {
      return false;
    }
    try {
      data.resize(size_t{length} + 8);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!readAt(f->fd, at + 4, data.data(), size_t{length} + 8)) return false;
    if (crc32Of(0, data.data(), size_t{length} + 4) != be32(data.data() + 4 + length)) return false;
    const uint8_t* body = data.data() + 4;
    if (isPalette) {
      h.palette.resize(length / 3);
      for (size_t i = 0; i < h.palette.size(); ++i)
        h.palette[i] = {body[3 * i], body[3 * i + 1], body[3 * i + 2], 255};
      palette = true;
    } else if (isTrns) {
      for (size_t i = 0; i < length; ++i) h.palette[i].alpha = body[i];
      transparency = true;
    }
    at += int64_t{length} + 12;
  }
}

// ---- Input: the data of the IDAT chunks, each checked before use -----------

// Appends the next piece of the zlib stream to `to`, read straight into
// it and checked there; false (and `to` as it was) at the end of the IDAT
// chunks (another chunk follows) or at anything wrong with them.
template <typename Bytes>
bool appendInput(PngFast* f, Bytes* to) {
  const size_t had = to->size();
  const auto fail = [&] {
    to->resize(had);
    return false;
  };
  if (f->bigLeft > 0) {
    const size_t take = f->bigLeft < INPUT_BYTES ? static_cast<size_t>(f->bigLeft) : INPUT_BYTES;
    to->resize(had + take);
    if (!readAt(f->fd, f->bigAt, to->data() + had, take)) return fail();
    f->bigAt += static_cast<int64_t>(take);
    f->bigLeft -= take;
    return true;
  }
  for (;;) {
    const int64_t at = f->chunkAt;
    uint8_t chunk[8];
    if (at > f->fileSize - 12 || !readAt(f->fd, at, chunk, 8)) return false;
    const uint32_t length = be32(chunk);
    if (std::memcmp(chunk + 4, "IDAT", 4) != 0 || length > f->idatLimit) return false;
    if (static_cast<uint64_t>(f->fileSize - at - 12) < length) return false;
    f->chunkAt = at + 12 + int64_t{length};
    if (length > INPUT_BYTES) {
      // A long chunk: its CRC over all of it first, then its data, a
      // piece at a time.
      uint32_t crc = crc32Of(0, chunk + 4, 4);
      uint64_t left = length;
      int64_t from = at + 8;
      if (f->input.empty()) {
        // Made for the first such chunk only: most files have none.
        try {
          f->input.resize(INPUT_BYTES);
        } catch (const std::bad_alloc&) {
          return false;
        }
      }
      while (left > 0) {
        const size_t room = f->input.size();
        const size_t take = left < room ? static_cast<size_t>(left) : room;
        if (!readAt(f->fd, from, f->input.data(), take)) return false;
        crc = crc32Of(crc, f->input.data(), take);
        from += static_cast<int64_t>(take);
        left -= take;
      }
      uint8_t stored[4];
      if (!readAt(f->fd, from, stored, 4) || crc != be32(stored)) return false;
      f->bigAt = at + 8;
      f->bigLeft = length;
      return appendInput(f, to);
    }
    // The data and the CRC after it, the CRC over the type and the data.
    to->resize(had + length + 4);
    uint8_t* p = to->data() + had;
    if (!readAt(f->fd, at + 8, p, size_t{length} + 4)) return fail();
    if (crc32Of(crc32Of(0, chunk + 4, 4), p, length) != be32(p + length)) return fail();
    to->resize(had + length);
    if (length > 0) return true;
  }
}

#if !defined(EPS_PNG_ISAL)
// The next piece of the stream, in f->pending.
bool nextInput(PngFast* f, const uint8_t** data, size_t* size) {
  f->pending.clear();
  if (!appendInput(f, &f->pending)) return false;
  *data = f->pending.data();
  *size = f->pending.size();
  return true;
}
#endif

// ---- Inflate -------------------------------------------------------------------

#if defined(EPS_PNG_ISAL)
bool inputPiece(void* arg, PngBytes* to) {
  return appendInput(static_cast<PngFast*>(arg), to);
}
#endif

bool inflaterOpen(PngFast* f) {
#if defined(EPS_PNG_ISAL)
  return f->stream.start(inputPiece, f, f->rawBytes, f->threads, INPUT_BYTES + 4);
#else
  f->zlibOpen = inflateInit(&f->inflater) == Z_OK;
  return f->zlibOpen;
#endif
}

void inflaterClose(PngFast* f) {
#if !defined(EPS_PNG_ISAL)
  if (f->zlibOpen) inflateEnd(&f->inflater);
  f->zlibOpen = false;
#else
  (void)f;
#endif
}

#if defined(EPS_PNG_ISAL)
size_t inflateInto(PngFast* f, uint8_t* out, size_t n, bool last) { return f->stream.read(out, n, last); }
#else
// Fills out[0 .. n) from the stream; the bytes made, less than n where it
// stopped (damaged or short data).  With `last`, the stream must end there,
// with its Adler-32 right and nothing after it in its chunk, or the count
// is n - 1 (the last byte withheld).
size_t inflateInto(PngFast* f, uint8_t* out, size_t n, bool last) {
  auto& z = f->inflater;
  z.next_out = out;
  z.avail_out = static_cast<uInt>(n);
  int result = Z_OK;
  const auto made = [&] { return n - z.avail_out; };
  const auto ended = [&] { return result == Z_STREAM_END; };
  const auto step = [&] {
    result = inflate(&z, Z_NO_FLUSH);
    return result == Z_OK || result == Z_STREAM_END || result == Z_BUF_ERROR;
  };
  const auto extra = [&] { return z.avail_in > 0; };
  // The next piece of input; false at the end of the IDAT chunks or at a
  // damaged one.
  const auto fetch = [&] {
    const uint8_t* p = nullptr;
    size_t size = 0;
    if (!nextInput(f, &p, &size)) return false;
    if (!f->started) {
      // zlib's header as libpng takes it: deflate, a window of at most
      // 32 KiB, its check right, no preset dictionary.  A smaller window
      // (libpng writes one for a small image) only where it holds all of
      // the image's data: zlib's check of distances against it is then the
      // decoder's check of them against the data before, and the same.
      if (size < 2 || (p[0] & 0x0F) != 8 || (p[0] >> 4) > 7 || ((p[0] << 8) | p[1]) % 31 != 0 ||
          (p[1] & 0x20) != 0)
        return false;
      if ((p[0] >> 4) < 7 && f->rawBytes > (uint64_t{1} << ((p[0] >> 4) + 8))) return false;
      f->started = true;
    }
    z.next_in = const_cast<uint8_t*>(p);
    z.avail_in = static_cast<uint32_t>(size);
    return true;
  };
  // Stopped short: what was made, less the last byte if that was all.
  const auto stop = [&] { return last && made() == n ? n - 1 : made(); };
  for (;;) {
    if (z.avail_out == 0) {
      if (!last) return n;
      if (ended()) break;
      // All the rows are made: the stream must end here, its trailer maybe
      // still to come, and not one byte more.
      z.next_out = &f->beyond;
      z.avail_out = 1;
      const auto input = z.avail_in;
      const bool ok = step();
      const bool wrote = z.avail_out == 0;
      z.avail_out = 0;
      if (!ok || wrote) return n - 1;
      if (ended()) break;
      if (z.avail_in == 0) {
        if (!fetch()) return n - 1;
      } else if (z.avail_in == input) {
        return n - 1;
      }
      continue;
    }
    if (ended()) return made();  // ended short
    if (z.avail_in == 0 && !fetch()) return stop();
    const size_t before = made();
    const auto input = z.avail_in;
    if (!step()) return stop();
    if (made() == before && z.avail_in == input && !ended()) return stop();
  }
  if (extra() || f->bigLeft > 0) return n - 1;
  return n;
}
#endif

// ---- The decoding thread ----------------------------------------------------------

// Stripes are vouched for one behind: a stripe's rows are the caller's
// once the next has been inflated (or the stream has ended, checked), and
// where inflating stops, the stripe before is withheld with the one it
// stopped in.  zlib refuses a damaged block at its header, where ISA-L may
// decode some of it first: held back, those rows stay unseen, and libpng,
// taking over at the first row withheld, gives its own rows and words from
// there.
void inflating(PngFast* f) {
  const int64_t height = f->header.height;
  const size_t stride = f->rowBytes + 1;
  const auto vouch = [](PngFast::Stripe& s, size_t rows, bool stop) {
    s.deliver = rows;
    s.stopAfter = stop;
    s.vouched = true;
  };
  PngFast::Stripe* held = nullptr;
  int k = 0;
  for (int64_t first = 0; first < height;
       first += static_cast<int64_t>(f->stripeRows), k = (k + 1) % STRIPES) {
    PngFast::Stripe& s = f->stripes[k];
    {
      std::unique_lock<std::mutex> hold(f->lock);
      f->changed.wait(hold, [&] { return f->cancel || !s.used; });
      if (f->cancel) break;
      s = PngFast::Stripe{s.data};
      s.used = true;
      s.seq = first / static_cast<int64_t>(f->stripeRows);
    }
    const int64_t left = height - first;
    const size_t want = left < static_cast<int64_t>(f->stripeRows) ? static_cast<size_t>(left)
                                                                   : f->stripeRows;
    const bool last = first + static_cast<int64_t>(want) == height;
    const size_t rows = inflateInto(f, s.data, want * stride, last) / stride;
    bool done = false;
    {
      std::lock_guard<std::mutex> hold(f->lock);
      s.rows = rows;
      s.inflated = true;
      if (rows < want) {
        vouch(held ? *held : s, 0, true);
        done = true;
      } else {
        if (held) vouch(*held, held->rows, false);
        held = &s;
        if (last) {
          vouch(s, rows, false);
          done = true;
        }
      }
      if (done) f->inflateEnded = true;
    }
    f->changed.notify_all();
    if (done) return;
  }
  {
    std::lock_guard<std::mutex> hold(f->lock);
    f->inflateEnded = true;
  }
  f->changed.notify_all();
}

// Unfilters the stripe's rows on the workers of f->across: each takes the
// next row not taken, and does it a span at a time, once the row above is
// done past that span (Up, Average and Paeth read the bytes above and
// above to the left, pngUnfilterSpan nothing beyond).  Rows are taken in
// turn, not dealt out in advance: a Paeth row of single bytes takes several
// times longer than the others, and the rows below it wait on it, so a
// worker dealt a fixed share would wait behind it with rows to do that need
// nothing of it.  Every worker has a thread of its own, so each waits only
// on rows that are being done.  The rows done: those before the first with
// a filter type above 4.
size_t unfilterAcross(PngFast* f, uint8_t* data, size_t rows, const uint8_t* before) {
  const size_t stride = f->rowBytes + 1;
  const size_t n = f->rowBytes;
  size_t good = 0;
  bool filtered = false;  // a row to unfilter: else no worker need wake
  for (; good < rows && data[good * stride] <= 4; ++good) filtered = filtered || data[good * stride] != 0;
  if (!filtered) return good;
  for (size_t y = 0; y < good; ++y) f->progress[y].store(0, std::memory_order_relaxed);
  const auto workers = f->across->workers();
  std::atomic<size_t>& taken = f->rowsTaken;
  taken.store(0, std::memory_order_relaxed);
  f->across->start(workers, [=, &taken](int32_t, int32_t) {
    for (size_t y = taken.fetch_add(1, std::memory_order_relaxed); y < good;
         y = taken.fetch_add(1, std::memory_order_relaxed)) {
      uint8_t* row = data + y * stride;
      const uint8_t type = row[0];
      const uint8_t* above = y == 0 ? before : row - stride + 1;
      const bool waits = y > 0 && type >= 2;
      for (size_t begin = 0; begin < n; begin += SPAN) {
        const size_t end = n - begin < SPAN ? n : begin + SPAN;
        const auto need = static_cast<uint32_t>(end);
        if (waits) {
          std::atomic<uint32_t>& done = f->progress[y - 1];
          for (unsigned spins = 0; done.load(std::memory_order_acquire) < need; ++spins) relax(spins);
        }
        pngUnfilterSpan(type, row + 1, above, n, f->bpp, begin, end);
        f->progress[y].store(static_cast<uint32_t>(end), std::memory_order_release);
      }
    }
  });
  f->across->wait();
  return good;
}

// Unfilters the stripes in turn as they are inflated.  The row above a
// stripe's first is kept aside: the stripe before may be read and filled
// again meanwhile.
void unfiltering(PngFast* f) {
  const size_t stride = f->rowBytes + 1;
  bool first = true;
  for (int64_t seq = 0;; ++seq) {
    PngFast::Stripe& s = f->stripes[seq % STRIPES];
    size_t rows = 0;
    {
      // (A stripe of a turn before may still be the caller's.)
      const auto inflated = [&] { return s.used && s.inflated && s.seq == seq; };
      std::unique_lock<std::mutex> hold(f->lock);
      f->changed.wait(hold, [&] { return f->cancel || inflated() || f->inflateEnded; });
      if (f->cancel || !inflated()) return;
      rows = s.rows;
    }
    const uint8_t* before = first ? nullptr : f->above.data();
    const size_t good = f->across ? unfilterAcross(f, s.data, rows, before)
                                  : pngUnfilterRows(s.data, stride, rows, before, f->rowBytes, f->bpp);
    if (good > 0) {
      std::memcpy(f->above.data(), s.data + (good - 1) * stride + 1, f->rowBytes);
      first = false;
    }
    bool more = true;
    {
      std::lock_guard<std::mutex> hold(f->lock);
      s.good = good;
      s.unfiltered = true;
      // A stripe short of rows, or with a row it cannot unfilter, is the
      // last anyone will read.
      more = good == f->stripeRows;
    }
    f->changed.notify_all();
    if (!more) return;
  }
}

}  // namespace

PngFast* pngFastOpen(int fd, int64_t fileSize, PngFastHeader* header) {
  auto* f = new (std::nothrow) PngFast;
  if (!f) return nullptr;
  f->fd = fd;
  f->fileSize = fileSize;
  bool ok = false;
  try {
    ok = parseHeader(f);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    delete f;
    return nullptr;
  }
  const PngFastHeader& h = f->header;
  f->rowBytes = static_cast<size_t>(h.rowBytes);
  const int bits = channelsOf(h.colorType) * h.depth;
  f->bpp = bits >= 8 ? static_cast<size_t>(bits / 8) : 1;
  const uint64_t used = uint64_t{h.width} * static_cast<uint64_t>(bits) % 8;
  f->padding = static_cast<uint8_t>(used == 0 ? 0u : 0xFFu >> used);
  f->stripeRows = STRIPE_BYTES / (f->rowBytes + 1);
  if (f->stripeRows < 1) f->stripeRows = 1;
  if (f->stripeRows > h.height) f->stripeRows = h.height;
  if (uint64_t{h.height} * (f->rowBytes + 1) <= SMALL_IMAGE) {
    f->stripeRows = h.height;
    f->stripeCount = 1;
  }
  f->chunkAt = f->idatAt;
  f->rawBytes = uint64_t{h.height} * (h.rowBytes + 1);
#if defined(EPS_PNG_ISAL)
  // Workers to inflate pieces alone: no more than the data has pieces of
  // 256 KiB (the host writer's), nor than there are cores.
  const uint64_t pieces = f->stripeCount == 1 ? 1 : f->rawBytes / (uint64_t{256} << 10) + 1;
  const uint64_t cores = std::thread::hardware_concurrency();
  f->threads = static_cast<int32_t>(pieces < cores ? pieces : cores > 64 ? 64 : cores);
  if (f->threads < 1) f->threads = 1;
#endif
  *header = h;
  return f;
}

uint64_t pngFastMemory(const PngFast* f) {
  uint64_t stream = 0;
#if defined(EPS_PNG_ISAL)
  stream = PngInflate::memory(f->threads, INPUT_BYTES + 4);
#endif
  const uint64_t stripes = uint64_t(f->stripeCount) * f->stripeRows * (f->rowBytes + 1);
  return stripes + INPUT_BYTES + 8 + sizeof(PngFast) + stream;
}

bool pngFastStart(PngFast* f) {
  const size_t stripe = f->stripeRows * (f->rowBytes + 1);
  try {
    f->memory = pngBuffer(stripe * static_cast<size_t>(f->stripeCount));
    if (!f->memory) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int i = 0; i < STRIPES; ++i)
    f->stripes[i].data = f->memory.get() + stripe * static_cast<size_t>(i % f->stripeCount);
  if (!inflaterOpen(f)) return false;
  try {
    f->above.resize(f->rowBytes);
    if (f->stripeCount == 1) return true;
    const unsigned cores = std::thread::hardware_concurrency();
    if (f->rowBytes >= ACROSS_ROW && f->stripeRows > 1 && cores >= 4) {
      f->progress.reset(new std::atomic<uint32_t>[f->stripeRows]);
      f->across = std::make_unique<epswrite::WorkerPool>(ACROSS_THREADS);
      if (f->across->workers() < 2) f->across.reset();
    }
    f->inflateThread = std::thread(inflating, f);
    f->unfilterThread = std::thread(unfiltering, f);
  } catch (...) {
    return false;
  }
  return true;
}

bool pngFastRow(PngFast* f, uint8_t* row) {
  if (f->stopped) return false;
  if (f->stripeCount == 1 && !f->decoded) {
    // One stripe: inflated, checked and vouched for, then unfiltered;
    // neither waits for anything.
    inflating(f);
    unfiltering(f);
    f->decoded = true;
  }
  const size_t last = f->rowBytes - 1;
  const uint8_t padding = f->padding;
  for (;;) {
    PngFast::Stripe& s = f->stripes[f->current];
    if (!f->known) {
      std::unique_lock<std::mutex> hold(f->lock);
      f->changed.wait(hold, [&] { return s.vouched && (s.unfiltered || s.deliver == 0); });
      // Rows past one that cannot be unfiltered are not to be had.
      f->take = s.deliver == 0 || s.good >= s.deliver ? s.deliver : s.good;
      f->stop = s.stopAfter || f->take < s.deliver;
      f->known = true;
    }
    if (f->nextInStripe < f->take) {
      // libpng leaves the bits past a row's last pixel as the caller had
      // them: so does this.
      const uint8_t kept = row[last];
      std::memcpy(row, s.data + f->nextInStripe * (f->rowBytes + 1) + 1, f->rowBytes);
      row[last] = static_cast<uint8_t>((row[last] & ~padding) | (kept & padding));
      ++f->nextInStripe;
      ++f->delivered;
      return true;
    }
    if (f->stop) {
      f->stopped = true;
      return false;
    }
    // All of this one read: the inflating thread may fill it again.
    {
      std::lock_guard<std::mutex> hold(f->lock);
      s = PngFast::Stripe{s.data};
    }
    f->changed.notify_all();
    f->current = (f->current + 1) % STRIPES;
    f->nextInStripe = 0;
    f->known = false;
  }
}

int64_t pngFastRowsRead(const PngFast* f) { return f->delivered; }

void pngFastClose(PngFast* f) {
  if (!f) return;
  {
    std::lock_guard<std::mutex> hold(f->lock);
    f->cancel = true;
  }
  f->changed.notify_all();
  if (f->inflateThread.joinable()) f->inflateThread.join();
  if (f->unfilterThread.joinable()) f->unfilterThread.join();
  inflaterClose(f);
  delete f;
}

}  // namespace host
