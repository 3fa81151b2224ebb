#include "host/pnginflate.h"

#include <isa-l/igzip_lib.h>

#include <cstring>
#include <new>
#include <vector>

#include "write/workers.h"

namespace host {

namespace {

// A batch holds at most this much of the stream (and one input piece more).
constexpr size_t BATCH_MAX = size_t{4} << 20;
// The output room of a piece inflated on its own: a piece that makes more
// is inflated in order.  (The host's writer makes pieces of 256 KiB.)
constexpr size_t PIECE_OUT = size_t{512} << 10;
constexpr size_t HISTORY = 32768;
constexpr int32_t MOST_WORKERS = 8;
// Pieces a batch, a worker: each batch costs a start and a wait of them all.
constexpr size_t PIECES_A_WORKER = 1;

struct Piece {
  size_t begin = 0, end = 0;  // in the batch
  bool alone = false;         // begins at a mark, or where the stream begins
  // What inflating it alone made.
  uint8_t* out = nullptr;
  size_t made = 0;
  bool ok = false;     // no error, and ended between two blocks at `end`, or ended the stream
  bool final = false;  // ended the stream, its trailer at `trailer`
  size_t trailer = 0;
};

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The ends of the marks in b[from - 4 .. to), in order, each where a
// piece may begin, appended to `ends`; `from` is at least 4.
void findMarks(const uint8_t* b, size_t from, size_t to, std::vector<size_t>* ends) {
  // By the marks' third byte, 0xFF, which memchr finds fast.
  size_t i = from - 2;
  while (i + 2 <= to) {
    const void* hit = std::memchr(b + i, 0xFF, to - 1 - i);
    if (!hit) return;
    i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - b);
    if (b[i + 1] == 0xFF && b[i - 1] == 0 && b[i - 2] == 0) ends->push_back(i + 2);
    ++i;
  }
}

bool betweenBlocks(const inflate_state& s) {
  return s.avail_in == 0 && s.read_in_length == 0 && s.block_state == ISAL_BLOCK_NEW_HDR;
}

// The byte after the final block, in the input `base` points into.
size_t afterFinal(const inflate_state& s, const uint8_t* base) {
  return static_cast<size_t>(s.next_in - base) - static_cast<size_t>(s.read_in_length / 8);
}

}  // namespace

struct PngInflateState {
  PngStreamInput input = nullptr;
  void* arg = nullptr;
  uint64_t rawBytes = 0;
  std::unique_ptr<epswrite::WorkerPool> pool;
  int32_t workers = 1;
  std::unique_ptr<inflate_state[]> alone;  // a worker's own
  std::unique_ptr<uint8_t[]> outs;         // each piece's output room
  size_t pieceOut = PIECE_OUT;

  std::vector<uint8_t> batch;
  size_t carryFrom = 0;       // the batch's bytes from here go on to the next
  bool nextAligned = true;    // the next batch begins between blocks, at a mark
  bool inputEnded = false;
  bool headerRead = false;
  std::vector<Piece> pieces;
  std::vector<size_t> marks;  // the ends of the batch's marks
  size_t at = 0;              // the piece being read
  size_t copied = 0;          // of its output, inflated alone

  bool inOrder = false;       // inflating in order, from `ordered`
  inflate_state ordered;
  size_t orderedAt = 0;       // its next input byte in the batch

  bool ended = false;         // the final block is out
  size_t trailer = 0;         // where the Adler-32 is in the batch
  bool failed = false;
  uint32_t adler = 1;
  uint8_t history[HISTORY];
  size_t historyLength = 0;
};

namespace {

// The bytes handed out: the Adler-32 of them all, and the last 32 KiB, the
// dictionary of a piece inflated in order after pieces inflated alone.
void account(PngInflateState* s, const uint8_t* p, size_t n) {
  if (n == 0) return;
  s->adler = isal_adler32(s->adler, p, n);
  if (n >= HISTORY) {
    std::memcpy(s->history, p + n - HISTORY, HISTORY);
    s->historyLength = HISTORY;
    return;
  }
  const size_t keep = s->historyLength + n > HISTORY ? HISTORY - n : s->historyLength;
  std::memmove(s->history, s->history + s->historyLength - keep, keep);
  std::memcpy(s->history + keep, p, n);
  s->historyLength = keep + n;
}

// zlib's header as libpng takes it: deflate, a window of at most 32 KiB,
// its check right, no preset dictionary.  A smaller window (libpng writes
// one for a small image) only where it holds all of the image's data:
// zlib's check of distances against it is then ISA-L's check of them
// against the data before, and the same.
bool headerTaken(const uint8_t* p, uint64_t rawBytes) {
  if ((p[0] & 0x0F) != 8 || (p[0] >> 4) > 7 || ((p[0] << 8) | p[1]) % 31 != 0 || (p[1] & 0x20) != 0)
    return false;
  return (p[0] >> 4) == 7 || rawBytes <= (uint64_t{1} << ((p[0] >> 4) + 8));
}

// Reads the next batch and cuts it into pieces, inflating on the workers
// those that begin at a mark; false if the stream has no more, or its
// header is not one to take.
bool nextBatch(PngInflateState* s) {
  std::vector<uint8_t>& b = s->batch;
  const size_t carried = b.size() - s->carryFrom;
  if (carried > 0) std::memmove(b.data(), b.data() + s->carryFrom, carried);
  b.resize(carried);
  s->carryFrom = 0;
  const bool aligned = s->nextAligned;
  // Input till a mark a worker, or the batch full, or the stream's end.
  std::vector<size_t>& marks = s->marks;
  marks.clear();
  const size_t want = static_cast<size_t>(s->workers);
  if (b.size() >= 4) findMarks(b.data(), 4, b.size(), &marks);
  while (!s->inputEnded && b.size() < BATCH_MAX && marks.size() < want + 1) {
    const uint8_t* p = nullptr;
    size_t n = 0;
    if (!s->input(s->arg, &p, &n)) {
      s->inputEnded = true;
      break;
    }
    const size_t from = b.size() + 1 > 4 ? b.size() + 1 : 4;  // marks across the join too
    b.insert(b.end(), p, p + n);
    if (b.size() >= 4 && from <= b.size()) findMarks(b.data(), from, b.size(), &marks);
  }
  size_t begin = 0;
  if (!s->headerRead) {
    if (b.size() < 2 || !headerTaken(b.data(), s->rawBytes)) return false;
    s->headerRead = true;
    begin = 2;
  }
  if (begin >= b.size()) return false;
  // Pieces from `begin` and from after every mark, one a worker (and the
  // rest of the stream where it is not carried on to the next batch).
  std::vector<size_t> starts{begin};
  for (const size_t end : marks)
    if (end >= begin + 4 && end < b.size() && starts.size() <= want) starts.push_back(end);
  s->pieces.clear();
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    Piece p;
    p.begin = starts[k];
    p.end = starts[k + 1];
    p.alone = k > 0 || aligned;
    s->pieces.push_back(p);
  }
  const size_t tail = starts.back();
  if (!s->inputEnded && !s->pieces.empty() && b.size() - tail < BATCH_MAX / 2) {
    s->carryFrom = tail;
    s->nextAligned = true;
  } else {
    Piece p;
    p.begin = tail;
    p.end = b.size();
    p.alone = tail > begin || aligned;
    s->pieces.push_back(p);
    s->carryFrom = b.size();
    s->nextAligned = false;
  }
  for (size_t k = 0; k < s->pieces.size(); ++k) s->pieces[k].out = s->outs.get() + k * s->pieceOut;
  s->at = 0;
  s->copied = 0;
  s->pool->start(static_cast<int32_t>(s->pieces.size()), [s](int32_t index, int32_t worker) {
    Piece& p = s->pieces[static_cast<size_t>(index)];
    if (!p.alone) return;
    inflate_state& z = s->alone[static_cast<size_t>(worker)];
    isal_inflate_init(&z);
    z.next_in = s->batch.data() + p.begin;
    z.avail_in = static_cast<uint32_t>(p.end - p.begin);
    z.next_out = p.out;
    z.avail_out = static_cast<uint32_t>(s->pieceOut);
    const int result = isal_inflate(&z);
    p.made = s->pieceOut - z.avail_out;
    if (result != ISAL_DECOMP_OK) return;
    if (z.block_state == ISAL_BLOCK_FINISH) {
      p.final = true;
      p.trailer = afterFinal(z, s->batch.data());
      p.ok = true;
    } else {
      p.ok = betweenBlocks(z);
    }
  });
  s->pool->wait();
  if (!s->inOrder) s->orderedAt = s->pieces[0].begin;
  return true;
}

// Moves to the next piece (of this batch or the next); false at the end of
// the stream's data.
bool nextPiece(PngInflateState* s) {
  ++s->at;
  s->copied = 0;
  if (s->at < s->pieces.size()) {
    s->orderedAt = s->pieces[s->at].begin;
    return true;
  }
  if (!nextBatch(s)) return false;
  s->orderedAt = s->pieces[0].begin;
  return true;
}

// Inflates the current piece in order into out[0 .. n); the bytes made.
size_t inOrder(PngInflateState* s, uint8_t* out, size_t n) {
  Piece& p = s->pieces[s->at];
  inflate_state& z = s->ordered;
  if (!s->inOrder) {
    // From between two blocks, on from the data before.
    isal_inflate_init(&z);
    if (s->historyLength > 0 &&
        isal_inflate_set_dict(&z, s->history, static_cast<uint32_t>(s->historyLength)) !=
            ISAL_DECOMP_OK) {
      s->failed = true;
      return 0;
    }
    s->inOrder = true;
  }
  z.next_in = s->batch.data() + s->orderedAt;
  z.avail_in = static_cast<uint32_t>(p.end - s->orderedAt);
  z.next_out = out;
  z.avail_out = static_cast<uint32_t>(n);
  const int result = isal_inflate(&z);
  const size_t made = n - z.avail_out;
  s->orderedAt = p.end - z.avail_in;
  if (result != ISAL_DECOMP_OK) {
    s->failed = true;
    return made;
  }
  if (z.block_state == ISAL_BLOCK_FINISH) {
    s->ended = true;
    s->trailer = afterFinal(z, s->batch.data());
    return made;
  }
  if (z.avail_in == 0) {
    // The piece's input is used: between two blocks at a mark, the pieces
    // after it are taken as inflated alone.
    const bool aligned = betweenBlocks(z);
    if (!nextPiece(s)) {
      s->failed = true;
      return made;
    }
    if (aligned && s->pieces[s->at].alone) s->inOrder = false;
  }
  return made;
}

}  // namespace

PngInflate::PngInflate() = default;
PngInflate::~PngInflate() = default;

uint64_t PngInflate::memory(int32_t threads) {
  const uint64_t workers = static_cast<uint64_t>(threads < 1 ? 1 : threads > MOST_WORKERS ? MOST_WORKERS : threads);
  return (workers * PIECES_A_WORKER + 2) * PIECE_OUT + 2 * BATCH_MAX + (workers + 1) * sizeof(inflate_state) +
         sizeof(PngInflateState);
}

bool PngInflate::start(PngStreamInput input, void* arg, uint64_t rawBytes, int32_t threads) {
  try {
    // Not zeroed: the buffers are written before they are read.
    state_.reset(new PngInflateState);
    PngInflateState* s = state_.get();
    s->input = input;
    s->arg = arg;
    s->rawBytes = rawBytes;
    s->workers = threads < 1 ? 1 : threads > MOST_WORKERS ? MOST_WORKERS : threads;
    s->pool = std::make_unique<epswrite::WorkerPool>(s->workers > 1 ? s->workers : 0);
    s->workers = s->pool->workers();
    s->alone.reset(new inflate_state[static_cast<size_t>(s->workers)]);
    // A piece that makes more than the image's data is inflated in order,
    // which finds the excess.
    if (rawBytes < s->pieceOut) s->pieceOut = static_cast<size_t>(rawBytes) + 1;
    s->outs.reset(new uint8_t[(static_cast<size_t>(s->workers) * PIECES_A_WORKER + 2) * s->pieceOut]);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

size_t PngInflate::read(uint8_t* out, size_t n, bool last) {
  PngInflateState* s = state_.get();
  size_t made = 0;
  if (s->pieces.empty() && !s->failed && !nextBatch(s)) s->failed = true;
  while (made < n && !s->failed && !s->ended) {
    Piece& p = s->pieces[s->at];
    if (!s->inOrder && p.alone && p.ok) {
      const size_t take = n - made < p.made - s->copied ? n - made : p.made - s->copied;
      std::memcpy(out + made, p.out + s->copied, take);
      account(s, out + made, take);
      s->copied += take;
      made += take;
      if (s->copied == p.made) {
        if (p.final) {
          s->ended = true;
          s->trailer = p.trailer;
        } else if (!nextPiece(s)) {
          s->failed = true;
        }
      }
      continue;
    }
    const size_t step = inOrder(s, out + made, n - made);
    account(s, out + made, step);
    made += step;
  }
  if (!last || made < n) return made;
  // All of it is out: the stream must end here.
  if (!s->ended && s->inOrder && !s->failed) {
    // The final block's end, maybe still to come in the piece's input.
    uint8_t beyond = 0;
    inflate_state& z = s->ordered;
    Piece& p = s->pieces[s->at];
    z.next_in = s->batch.data() + s->orderedAt;
    z.avail_in = static_cast<uint32_t>(p.end - s->orderedAt);
    z.next_out = &beyond;
    z.avail_out = 1;
    const int result = isal_inflate(&z);
    if (result == ISAL_DECOMP_OK && z.avail_out == 1 && z.block_state == ISAL_BLOCK_FINISH) {
      s->ended = true;
      s->trailer = afterFinal(z, s->batch.data());
    }
  }
  const bool whole = s->ended && !s->failed && s->inputEnded && s->trailer + 4 == s->batch.size() &&
                     s->at + 1 == s->pieces.size() &&
                     be32(s->batch.data() + s->trailer) == s->adler;
  return whole ? n : n - 1;
}

}  // namespace host
