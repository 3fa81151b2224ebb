#include "host/pnginflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "host/pngbuffer.h"
#include "write/workers.h"

namespace host {

namespace {

// A batch holds at most this much of the stream (and one input piece more),
// or, while it has no mark (a stream inflated in order), this little.
constexpr size_t BATCH_MAX = size_t{2} << 20;
constexpr size_t IN_ORDER_BATCH = size_t{1} << 20;
// The first batch is read before anything can be inflated, and nothing is
// handed out till its pieces are: it is short, this many pieces at most,
// or of a stream without marks this many bytes.
constexpr size_t FIRST_PIECES = 2;
constexpr size_t FIRST_IN_ORDER = size_t{256} << 10;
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
  uint32_t adler = 1;  // of its output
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

// A batch of the stream, cut into pieces.  Three take turns: while the
// caller's thread hands out the output of one, the workers inflate the
// pieces of the next, and the reader reads the one after.
struct Batch {
  PngBytes bytes;
  std::vector<size_t> marks;  // the ends of its marks
  std::vector<Piece> pieces;
  size_t carryFrom = 0;       // its bytes from here go on to the next batch
  uint8_t* outs = nullptr;    // its pieces' output room
  bool prepared = false;      // read and cut into pieces: the stream goes on
  bool running = false;       // its pieces are being inflated (or it is being read)
};

struct PngInflateState {
  PngStreamInput input = nullptr;
  void* arg = nullptr;
  uint64_t rawBytes = 0;
  std::unique_ptr<epswrite::WorkerPool> pool;    // inflates pieces; made at the first
                                                 // batch that has any (a stream without
                                                 // marks starts none)
  std::unique_ptr<epswrite::WorkerPool> reader;  // reads the batch after (one thread)
  int32_t workers = 1;
  std::unique_ptr<inflate_state[]> alone;  // a worker's own
  PngBuffer outs;                          // each piece's output room
  size_t pieceOut = PIECE_OUT;

  Batch batches[3];
  int current = 0;            // the batch being read; the next ones follow it
  uint64_t launched = 0;      // batches whose pieces were started
  bool begun = false;
  bool nextAligned = true;    // the next batch begins between blocks, at a mark
  bool inputEnded = false;
  bool headerRead = false;
  size_t at = 0;              // the piece being read
  size_t copied = 0;          // of its output, inflated alone

  bool inOrder = false;       // inflating in order, from `ordered`
  inflate_state ordered;
  size_t orderedAt = 0;       // its next input byte in the current batch

  bool ended = false;         // the final block is out
  size_t trailer = 0;         // where the Adler-32 is in the current batch
  bool failed = false;
  uint32_t adler = 1;
  uint8_t history[HISTORY];
  size_t historyLength = 0;

  // The workers may be on a batch still: they are done before it goes.
  ~PngInflateState() {
    if (batches[0].running || batches[1].running || batches[2].running) {
      if (pool) pool->wait();
      reader->wait();
    }
  }
};

namespace {

// The bytes handed out: the last 32 KiB, the dictionary of a piece
// inflated in order after pieces inflated alone, and the Adler-32 of them
// all (but of those from pieces inflated alone, whose workers have it).
void account(PngInflateState* s, const uint8_t* p, size_t n, bool sum = true) {
  if (n == 0) return;
  if (sum) s->adler = isal_adler32(s->adler, p, n);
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

size_t piecesABatch(const PngInflateState* s) {
  return static_cast<size_t>(s->workers) * PIECES_A_WORKER + 1;
}

// Fills batch `b` with the bytes `before` carries on and the next input,
// and cuts it into pieces; b.prepared if it has any.  Not prepared: the
// stream has no more, or its header is not one to take.  Runs on the
// reader while the pieces of `before` are inflated (but the first batch's), so it
// reads no more of `before` than what it carries on, and of the state
// only what no other thread touches meanwhile.
void prepare(PngInflateState* s, Batch& b, const Batch& before, bool first) {
  b.prepared = false;
  PngBytes& bytes = b.bytes;
  bytes.assign(before.bytes.begin() + static_cast<long>(before.carryFrom), before.bytes.end());
  b.pieces.clear();
  b.carryFrom = 0;
  const bool aligned = s->nextAligned;
  // Input till a mark a piece, or the batch full, or the stream's end.
  std::vector<size_t>& marks = b.marks;
  marks.clear();
  if (bytes.size() >= 4) findMarks(bytes.data(), 4, bytes.size(), &marks);
  const size_t want = first && FIRST_PIECES < piecesABatch(s) - 1 ? FIRST_PIECES : piecesABatch(s) - 1;
  const size_t inOrder = first ? FIRST_IN_ORDER : IN_ORDER_BATCH;
  while (!s->inputEnded && bytes.size() < (marks.empty() ? inOrder : BATCH_MAX) && marks.size() < want + 1) {
    const size_t from = bytes.size() + 1 > 4 ? bytes.size() + 1 : 4;  // marks across the join too
    if (!s->input(s->arg, &bytes)) {
      s->inputEnded = true;
      break;
    }
    if (bytes.size() >= 4 && from <= bytes.size()) findMarks(bytes.data(), from, bytes.size(), &marks);
  }
  size_t begin = 0;
  if (!s->headerRead) {
    if (bytes.size() < 2 || !headerTaken(bytes.data(), s->rawBytes)) return;
    s->headerRead = true;
    begin = 2;
  }
  if (begin >= bytes.size()) return;
  // Pieces from `begin` and from after every mark, `want` at most (and
  // the rest of the stream where it is not carried on to the next batch).
  std::vector<size_t> starts{begin};
  for (const size_t end : marks)
    if (end >= begin + 4 && end < bytes.size() && starts.size() <= want) starts.push_back(end);
  for (size_t k = 0; k + 1 < starts.size(); ++k) {
    Piece p;
    p.begin = starts[k];
    p.end = starts[k + 1];
    p.alone = s->workers > 1 && (k > 0 || aligned);
    b.pieces.push_back(p);
  }
  const size_t tail = starts.back();
  if (!s->inputEnded && !b.pieces.empty() && bytes.size() - tail < BATCH_MAX / 2) {
    b.carryFrom = tail;
    s->nextAligned = true;
  } else {
    Piece p;
    p.begin = tail;
    p.end = bytes.size();
    p.alone = s->workers > 1 && (tail > begin || aligned);
    b.pieces.push_back(p);
    b.carryFrom = bytes.size();
    s->nextAligned = false;
  }
  b.prepared = true;
}

// Starts the workers on the pieces of `b` (a prepared batch) that begin
// at a mark, if any (a stream inflated in order wakes none), and the
// reader on preparing `after`, the batch after it.
void launch(PngInflateState* s, Batch& b, Batch& after) {
  b.outs = s->outs ? s->outs.get() + (s->launched % 2) * piecesABatch(s) * s->pieceOut : nullptr;
  ++s->launched;
  if (b.outs)
    for (size_t k = 0; k < b.pieces.size(); ++k) b.pieces[k].out = b.outs + k * s->pieceOut;
  Batch* batch = &b;
  Batch* next = &after;
  after.prepared = false;
  after.running = true;
  s->reader->start(1, [s, batch, next](int32_t, int32_t) { prepare(s, *next, *batch, false); });
  bool alone = false;
  for (const Piece& p : b.pieces) alone = alone || p.alone;
  if (alone && !s->pool) {
    // No pool (no memory): the pieces are not inflated alone, so they are
    // inflated in order.
    try {
      s->pool = std::make_unique<epswrite::WorkerPool>(s->workers);
    } catch (const std::exception&) {
      s->pool.reset();
    }
  }
  if (alone && s->pool) s->pool->start(static_cast<int32_t>(b.pieces.size()), [s, batch](int32_t task, int32_t worker) {
    Piece& p = batch->pieces[static_cast<size_t>(task)];
    if (!p.alone) return;
    inflate_state& z = s->alone[static_cast<size_t>(worker)];
    isal_inflate_init(&z);
    z.next_in = batch->bytes.data() + p.begin;
    z.avail_in = static_cast<uint32_t>(p.end - p.begin);
    z.next_out = p.out;
    z.avail_out = static_cast<uint32_t>(s->pieceOut);
    const int result = isal_inflate(&z);
    p.made = s->pieceOut - z.avail_out;
    if (result != ISAL_DECOMP_OK) return;
    p.adler = isal_adler32(1, p.out, p.made);
    if (z.block_state == ISAL_BLOCK_FINISH) {
      p.final = true;
      p.trailer = afterFinal(z, batch->bytes.data());
      p.ok = true;
    } else {
      p.ok = betweenBlocks(z);
    }
  });
  b.running = true;
}

Batch& batchAfter(PngInflateState* s, int k) { return s->batches[(s->current + k) % 3]; }

// Makes the next batch the current one, once its pieces are inflated (and
// the one after it read), and starts the one after it; false if the
// stream has no more.
bool nextBatch(PngInflateState* s) {
  if (!s->begun) {
    s->begun = true;
    Batch none;
    prepare(s, s->batches[0], none, true);
    if (!s->batches[0].prepared) return false;
    launch(s, s->batches[0], s->batches[1]);
  } else {
    s->current = (s->current + 1) % 3;
  }
  Batch& b = s->batches[s->current];
  if (!b.running) return false;  // no more
  if (s->pool) s->pool->wait();  // (at once, if it was not started)
  s->reader->wait();
  b.running = false;
  Batch& next = batchAfter(s, 1);
  next.running = false;
  s->at = 0;
  s->copied = 0;
  s->orderedAt = b.pieces[0].begin;
  // The batch read before this one is done with: the one after the next
  // is read there.
  if (next.prepared) launch(s, next, batchAfter(s, 2));
  return true;
}

// Moves to the next piece (of this batch or the next); false at the end of
// the stream's data.
bool nextPiece(PngInflateState* s) {
  ++s->at;
  s->copied = 0;
  const Batch& b = s->batches[s->current];
  if (s->at < b.pieces.size()) {
    s->orderedAt = b.pieces[s->at].begin;
    return true;
  }
  return nextBatch(s);
}

// Inflates the current piece in order into out[0 .. n); the bytes made.
size_t inOrder(PngInflateState* s, uint8_t* out, size_t n) {
  const Batch& b = s->batches[s->current];
  const Piece& p = b.pieces[s->at];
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
  z.next_in = const_cast<uint8_t*>(b.bytes.data()) + s->orderedAt;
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
    s->trailer = afterFinal(z, b.bytes.data());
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
    if (aligned && s->batches[s->current].pieces[s->at].alone) s->inOrder = false;
  }
  return made;
}

}  // namespace

PngInflate::PngInflate() = default;
PngInflate::~PngInflate() = default;

uint64_t PngInflate::memory(int32_t threads, size_t inputPiece) {
  const uint64_t workers = static_cast<uint64_t>(threads < 1 ? 1 : threads > MOST_WORKERS ? MOST_WORKERS : threads);
  const uint64_t batches = 3 * (BATCH_MAX + uint64_t{inputPiece});
  if (workers == 1) return batches + sizeof(PngInflateState);
  return 2 * (workers * PIECES_A_WORKER + 1) * PIECE_OUT + batches +
         (workers + 1) * sizeof(inflate_state) + sizeof(PngInflateState);
}

bool PngInflate::start(PngStreamInput input, void* arg, uint64_t rawBytes, int32_t threads, size_t inputPiece) {
  try {
    // Not zeroed: the buffers are written before they are read.
    state_.reset(new PngInflateState);
    PngInflateState* s = state_.get();
    // A batch reads on till it holds BATCH_MAX bytes: made once, at their
    // most, so that no batch moves its bytes to grow.
    for (Batch& b : s->batches) b.bytes.reserve(BATCH_MAX + inputPiece);
    s->input = input;
    s->arg = arg;
    s->rawBytes = rawBytes;
    s->workers = threads < 1 ? 1 : threads > MOST_WORKERS ? MOST_WORKERS : threads;
    // The next batch is read on a thread of its own, but with one worker.
    s->reader = std::make_unique<epswrite::WorkerPool>(s->workers > 1 ? 1 : 0);
    // One worker: every piece is inflated in order, straight into the
    // caller's buffer; nothing is made for pieces inflated alone.
    if (s->workers == 1) return true;
    s->alone.reset(new inflate_state[static_cast<size_t>(s->workers)]);
    // A piece that makes more than the image's data is inflated in order,
    // which finds the excess.
    if (rawBytes < s->pieceOut) s->pieceOut = static_cast<size_t>(rawBytes) + 1;
    s->outs = pngBuffer(2 * piecesABatch(s) * s->pieceOut);
    if (!s->outs) return false;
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
  if (!s->begun && !nextBatch(s)) s->failed = true;
  while (made < n && !s->failed && !s->ended) {
    const Piece& p = s->batches[s->current].pieces[s->at];
    if (!s->inOrder && p.alone && p.ok) {
      const size_t take = n - made < p.made - s->copied ? n - made : p.made - s->copied;
      std::memcpy(out + made, p.out + s->copied, take);
      account(s, out + made, take, false);
      // The piece's Adler-32 joins the stream's when the piece is begun:
      // it is all of it the stream's or none (the decoder stops).
      if (s->copied == 0)
        s->adler = static_cast<uint32_t>(adler32_combine(s->adler, p.adler, static_cast<z_off_t>(p.made)));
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
    const Batch& b = s->batches[s->current];
    const Piece& p = b.pieces[s->at];
    z.next_in = const_cast<uint8_t*>(b.bytes.data()) + s->orderedAt;
    z.avail_in = static_cast<uint32_t>(p.end - s->orderedAt);
    z.next_out = &beyond;
    z.avail_out = 1;
    const int result = isal_inflate(&z);
    if (result == ISAL_DECOMP_OK && z.avail_out == 1 && z.block_state == ISAL_BLOCK_FINISH) {
      s->ended = true;
      s->trailer = afterFinal(z, b.bytes.data());
    }
  }
  // The Adler-32 ends the stream's last piece, and nothing follows it.
  // (The next batch was read with this one's pieces: nothing of it is
  // being read now if it has nothing, and it has nothing only at the
  // input's end.)
  const Batch& b = s->batches[s->current];
  const bool whole = s->ended && !s->failed && s->trailer + 4 == b.bytes.size() && s->at + 1 == b.pieces.size() &&
                     !batchAfter(s, 1).prepared && be32(b.bytes.data() + s->trailer) == s->adler;
  return whole ? n : n - 1;
}

}  // namespace host
