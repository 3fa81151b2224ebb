// CCITTFaxDecode: Group 3 one-dimensional (K = 0), Group 3 two-dimensional
// (K > 0: a tag bit before each row tells which coding it has) and Group 4
// (K < 0), a row at a time.
//
// Our own decoder rather than libtiff's: libtiff decodes a strip whose
// length it knows, held whole in memory, and reports through handlers
// shared by the process, where this filter reads a stream of unknown
// length a buffer at a time, keeps two rows of changing elements, and
// answers with its own results.
//
// Rows.  A row is Columns pixels, given as (Columns + 7) / 8 bytes, 1 for
// white and 0 for black unless BlackIs1 (the bits past Columns are white).
// Before a row, fill bits and EOL codes are taken wherever they stand,
// required or not; EncodedByteAlign starts each row on a byte, except for
// K ≥ 0 with EndOfLine, where the fill before the EOL does that.  The data
// end at Rows rows (Rows > 0), at two EOLs in a row (EOFB, RTC) when
// EndOfBlock, or where the source ends between rows.
//
// Damage.  A row whose runs pass Columns, a code that is none, or data that
// end inside a row is an error; with EndOfLine and DamagedRowsBeforeError
// > 0, that many damaged rows are given white and decoding picks up at the
// next EOL.
#include <cstring>

#include "ps/filters/faxcodes.h"
#include "ps/filters/filter.h"

namespace psf {
namespace {

// Wider than any fax or scan a program paints; the budget bounds the rest.
constexpr int32_t MAX_COLUMNS = 1 << 24;

struct Fax {
  Filter head;
  Input in;
  int32_t k, columns, rows, damagedLimit;
  bool endOfLine, byteAlign, endOfBlock, blackIs1;
  uint64_t acc;        // the next bits of the stream, in its low accBits
  int32_t accBits;
  bool sourceEnded;    // the source has given its last byte
  bool overrun;        // a code was taken from past the end of the data
  uint64_t bitsTaken;  // since the start, for byte alignment
  int32_t* ref;        // changing elements of the row above, then three
                       // sentinels at `columns`
  int32_t* cur;        // those of the row being decoded
  int32_t refCount, curCount;
  uint32_t lineSize;   // entries of ref and of cur
  uint8_t* row;
  uint32_t rowBytes, rowPos, rowEnd;
  int32_t rowsDone, damaged;
  int32_t ending;
};

// ---- Bits ----------------------------------------------------------------

void fillBits(Fax* x) {
  while (x->accBits <= 56) {
    if (x->in.pos == x->in.end && !inputFill(&x->in)) {
      x->sourceEnded = true;
      return;
    }
    x->acc = x->acc << 8 | x->in.data[x->in.pos++];
    x->accBits += 8;
  }
}

// The next n (≤ 32) bits, zeros past the end of the data.
inline uint32_t peek(Fax* x, int n) {
  if (x->accBits < n) fillBits(x);
  const uint32_t mask = n == 32 ? ~0u : (1u << n) - 1;
  if (x->accBits >= n) return static_cast<uint32_t>(x->acc >> (x->accBits - n)) & mask;
  return static_cast<uint32_t>(x->acc << (n - x->accBits)) & mask;
}

inline void take(Fax* x, int n) {
  if (n > x->accBits) {
    x->overrun = true;
    x->accBits = 0;
  } else {
    x->accBits -= n;
  }
  x->bitsTaken += static_cast<uint64_t>(n);
}

bool dataLeft(Fax* x) {
  if (x->accBits == 0) fillBits(x);
  return x->accBits > 0;
}

void alignToByte(Fax* x) {
  const int extra = static_cast<int>(x->bitsTaken % 8);
  if (extra) take(x, 8 - extra);
}

// Takes zero bits up to the next one bit; how many there were, or −1 if
// the data end first (all of them taken).
int64_t takeZeros(Fax* x) {
  int64_t zeros = 0;
  for (;;) {
    const uint32_t w = peek(x, 32);
    if (w != 0) {
      const int z = __builtin_clz(w);
      take(x, z);
      return zeros + z;
    }
    if (!dataLeft(x)) return -1;
    const int n = x->accBits < 32 ? x->accBits : 32;
    take(x, n);
    zeros += n;
  }
}

// ---- Runs and rows --------------------------------------------------------

// A run of one colour: make-up codes, then a terminating code.  −1 on a
// code that is none.
int32_t readRun(Fax* x, bool black) {
  int32_t total = 0;
  for (;;) {
    const fax::Entry e = black ? fax::BLACK_TABLE.entries[peek(x, fax::BLACK_BITS)]
                               : fax::WHITE_TABLE.entries[peek(x, fax::WHITE_BITS)];
    if (e.length == 0) return -1;
    take(x, e.length);
    total += e.value;
    if (e.value < 64) return total;
    // Make-up codes alone can pass any row; they stop at the row's width.
    if (total > x->columns) return total;
  }
}

// Adds a changing element; two at one place cancel out.
inline void addChange(Fax* x, int32_t at) {
  if (x->curCount > 0 && x->cur[x->curCount - 1] == at) {
    --x->curCount;
  } else {
    x->cur[x->curCount++] = at;
  }
}

// One-dimensional coding: alternate white and black runs.
bool decode1D(Fax* x) {
  int32_t at = 0;
  bool black = false;
  while (at < x->columns) {
    const int32_t run = readRun(x, black);
    if (run < 0 || run > x->columns - at || x->overrun) return false;
    at += run;
    if (at < x->columns) addChange(x, at);
    black = !black;
  }
  return true;
}

// Two-dimensional coding against the row above (T.4 4.2, T.6).
bool decode2D(Fax* x) {
  const int32_t columns = x->columns;
  const int32_t* ref = x->ref;  // ends in three sentinels at `columns`
  int32_t a0 = -1;
  bool black = false;
  int32_t i = 0;  // the first element of ref past a0
  while (a0 < columns) {
    while (ref[i] <= a0 && i < x->refCount) ++i;
    // b1: past a0, and a change to the colour opposite a0's; changes at
    // even places turn white to black.
    const int32_t j = (i % 2 == 0) == !black ? i : i + 1;
    const int32_t b1 = ref[j], b2 = ref[j + 1];
    const fax::Entry m = fax::MODE_TABLE.entries[peek(x, fax::MODE_BITS)];
    if (m.length == 0) return false;
    take(x, m.length);
    if (x->overrun) return false;
    switch (m.value) {
      case fax::PASS:
        if (b2 > columns) return false;
        a0 = b2;
        break;
      case fax::HORIZONTAL: {
        const int32_t start = a0 < 0 ? 0 : a0;
        const int32_t r1 = readRun(x, black);
        if (r1 < 0 || r1 > columns - start) return false;
        const int32_t r2 = readRun(x, !black);
        if (r2 < 0 || r2 > columns - start - r1 || x->overrun) return false;
        const int32_t a1 = start + r1, a2 = a1 + r2;
        if (a1 < columns) addChange(x, a1);
        if (a2 < columns) addChange(x, a2);
        a0 = a2;
        break;
      }
      default: {
        static constexpr int32_t SHIFT[] = {0, 0, 0, 1, 2, 3, -1, -2, -3};
        const int32_t a1 = b1 + SHIFT[m.value];
        if (a1 < (a0 < 0 ? 0 : a0) || a1 > columns) return false;
        if (a1 < columns) addChange(x, a1);
        a0 = a1;
        black = !black;
        break;
      }
    }
  }
  return true;
}

// The row's pixels from its changing elements.
void render(Fax* x) {
  const uint8_t white = x->blackIs1 ? 0x00 : 0xFF;
  std::memset(x->row, white, x->rowBytes);
  for (int32_t c = 0; c < x->curCount; c += 2) {
    const auto from = static_cast<uint32_t>(x->cur[c]);
    const auto to = static_cast<uint32_t>(c + 1 < x->curCount ? x->cur[c + 1] : x->columns);
    for (uint32_t p = from; p < to;) {
      const uint32_t byte = p / 8, bit = p % 8;
      if (bit == 0 && to - p >= 8) {
        const uint32_t whole = (to - p) / 8;
        std::memset(x->row + byte, white ^ 0xFF, whole);
        p += whole * 8;
        continue;
      }
      x->row[byte] = static_cast<uint8_t>(x->row[byte] ^ (0x80u >> bit));
      ++p;
    }
  }
}

// What comes before a row: fill, EOLs, the tag bit.  1: a row follows (in
// *twoD its coding); 0: the data have ended.
int32_t rowStart(Fax* x, bool* twoD) {
  if (x->byteAlign && !(x->k >= 0 && x->endOfLine)) alignToByte(x);
  int32_t eols = 0;
  for (;;) {
    if (!dataLeft(x)) return 0;
    if (peek(x, 11) != 0) break;  // no EOL: the row's first code
    if (takeZeros(x) < 0) return 0;  // only fill up to the end
    take(x, 1);
    ++eols;
    if (eols >= 2 && x->endOfBlock) return 0;  // EOFB, or RTC
    // Group 3 2-D: after an EOL its tag bit, and in RTC another EOL.
    if (x->k > 0) {
      if ((peek(x, 13) & 0xFFF) != 1) break;
      take(x, 1);
    }
  }
  if (x->k > 0) {
    *twoD = peek(x, 1) == 0;
    take(x, 1);
  } else {
    *twoD = x->k < 0;
  }
  return x->overrun ? -1 : 1;
}

// Picks up after a damaged row at the next EOL; false where there is none.
bool resync(Fax* x) {
  for (;;) {
    const int64_t zeros = takeZeros(x);
    if (zeros < 0) return false;
    take(x, 1);
    if (zeros >= 11) return true;
  }
}

// Decodes the next row into x->row.  1, or a final result.
int32_t nextRow(Fax* x) {
  if (x->rows > 0 && x->rowsDone >= x->rows) return PS_STREAM_END;
  for (;;) {
    bool twoD = false;
    const int32_t start = rowStart(x, &twoD);
    if (start == 0) return PS_STREAM_END;
    x->curCount = 0;
    x->overrun = false;
    const bool ok = start > 0 && (twoD ? decode2D(x) : decode1D(x));
    if (ok) break;
    if (!(x->endOfLine && x->damaged < x->damagedLimit)) return PS_STREAM_ERROR;
    // A damaged row: white, and on from the next EOL.
    ++x->damaged;
    x->curCount = 0;
    x->overrun = false;
    if (!resync(x)) return PS_STREAM_ERROR;
    break;
  }
  render(x);
  // The row becomes the one above the next, ending in its sentinels.
  std::memcpy(x->ref, x->cur, static_cast<size_t>(x->curCount) * sizeof(int32_t));
  x->refCount = x->curCount;
  x->ref[x->refCount] = x->ref[x->refCount + 1] = x->ref[x->refCount + 2] = x->columns;
  ++x->rowsDone;
  return 1;
}

int32_t decode(Filter* f, uint8_t* out, int32_t count) {
  Fax* x = self<Fax>(f);
  int32_t made = 0;
  while (made < count) {
    if (x->rowPos < x->rowEnd) {
      uint32_t n = x->rowEnd - x->rowPos;
      if (n > static_cast<uint32_t>(count - made)) n = static_cast<uint32_t>(count - made);
      std::memcpy(out + made, x->row + x->rowPos, n);
      x->rowPos += n;
      made += static_cast<int32_t>(n);
      continue;
    }
    if (x->ending <= 0) break;
    const int32_t r = nextRow(x);
    if (r <= 0) {
      // A source that failed, rather than ended, says so.
      x->ending = x->in.status < 0 ? x->in.status : r;
      break;
    }
    x->rowPos = 0;
    x->rowEnd = x->rowBytes;
  }
  return settle(f, made, x->ending, x->rowPos < x->rowEnd);
}

void release(Filter* f) {
  Fax* x = self<Fax>(f);
  psFree(f->budget, x->ref, x->lineSize * sizeof(int32_t));
  psFree(f->budget, x->cur, x->lineSize * sizeof(int32_t));
  psFree(f->budget, x->row, x->rowBytes);
  x->ref = x->cur = nullptr;
  x->row = nullptr;
  inputClose(&x->in, f->budget);
}

size_t unused(const Filter* f) {
  const Fax* x = self<Fax>(f);
  return static_cast<size_t>(x->accBits / 8) + inputAvailable(&x->in);
}

const FilterKind KIND = {decode, release, nullptr, unused};

}  // namespace

PsStream* openCcittFax(const PsFilterParams* params, PsStream* source, uint64_t,
                       PsBudget* budget, int32_t* error) {
  const int32_t columns = params->hasColumns ? params->columns : 1728;
  const int32_t rows = params->hasRows ? params->rows : 0;
  const int32_t damagedLimit =
      params->hasDamagedRowsBeforeError ? params->damagedRowsBeforeError : 0;
  if (columns < 1 || columns > MAX_COLUMNS || rows < 0 || damagedLimit < 0) {
    *error = PS_FILTER_BAD_PARAM;
    return nullptr;
  }
  auto* x = newFilter<Fax>(&KIND, source, budget);
  if (!x) {
    *error = PS_FILTER_NO_MEMORY;
    return nullptr;
  }
  x->k = params->hasK ? params->k : 0;
  x->columns = columns;
  x->rows = rows;
  x->damagedLimit = damagedLimit;
  x->endOfLine = params->hasEndOfLine && params->endOfLine;
  x->byteAlign = params->hasEncodedByteAlign && params->encodedByteAlign;
  x->endOfBlock = !params->hasEndOfBlock || params->endOfBlock;
  x->blackIs1 = params->hasBlackIs1 && params->blackIs1;
  x->ending = 1;
  x->lineSize = static_cast<uint32_t>(columns) + 4;
  x->rowBytes = (static_cast<uint32_t>(columns) + 7) / 8;
  x->ref = static_cast<int32_t*>(psAlloc(budget, x->lineSize * sizeof(int32_t)));
  x->cur = static_cast<int32_t*>(psAlloc(budget, x->lineSize * sizeof(int32_t)));
  x->row = static_cast<uint8_t*>(psAlloc(budget, x->rowBytes));
  if (!x->ref || !x->cur || !x->row || !inputOpen(&x->in, source, INPUT_SIZE, budget)) {
    destroyFilter(&x->head);
    *error = PS_FILTER_NO_MEMORY;
    return nullptr;
  }
  // The row above the first is white.
  x->ref[0] = x->ref[1] = x->ref[2] = columns;
  return &x->head.stream;
}

}  // namespace psf
