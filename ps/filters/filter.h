// What every decode filter shares: the record head that carries the output
// limit and the final result, the input buffer through which a filter pulls
// from its source, and the allocation of a filter's record.
//
// A filter is a record that begins with a Filter.  Its kind's decode makes
// bytes; the common read around it counts them against the output limit and
// keeps the final result, so that no filter can forget either.
#ifndef EPSFILTER_PS_FILTERS_FILTER_H
#define EPSFILTER_PS_FILTERS_FILTER_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "ps/budget.h"
#include "ps/filters.h"
#include "ps/stream.h"
#include "ps/whitespace.h"

namespace psf {

struct Filter;
struct Input;

struct FilterKind {
  // Makes up to `count` (> 0) bytes at `out`: the count made (> 0), or the
  // final result (PS_STREAM_END, _ERROR, _LIMIT).  A decode that meets its
  // final result after making some bytes gives those and leaves the result
  // in Filter::deferred.  Never called again after a final result.
  int32_t (*decode)(Filter* filter, uint8_t* out, int32_t count);
  // Releases what the record holds besides itself (buffers, library state,
  // an inner stage); null where it holds nothing more.  Safe on a record
  // whose open failed half way (fields still zero).
  void (*release)(Filter* filter);
  // Back to the first byte; null where the filter cannot.
  int32_t (*reset)(Filter* filter);
  // Bytes taken from the source and not used; null where none can be.
  size_t (*unused)(const Filter* filter);
};

struct Filter {
  PsStream stream;
  const FilterKind* kind;
  PsBudget* budget;     // the budget given at open; all the filter holds is
                        // charged to it
  size_t recordSize;
  uint64_t limit;       // bytes the filter may give in all
  uint64_t given;
  int32_t result;       // 1 while bytes may follow, else the final result
  int32_t deferred;     // 1, or a final result to give at the next read
  Input* borrower;      // the filter's Input where it may borrow, else null
};

// The input side of a filter: a buffer refilled from the source.
// A filter whose decoding keeps no pointer into its input from one read to
// the next may borrow: where its source is the view of one of the
// evaluator's inputs, `data` is then that input's buffer itself, lent for
// the span of one read of the filter (the common read gives it back, taking
// from the input exactly the bytes used), so the bytes are not copied.
struct Input {
  PsStream* source;
  uint8_t* data;       // `own`, or the bytes lent
  uint32_t capacity;
  uint32_t pos;
  uint32_t end;
  int32_t status;      // 1 while the source may give more, else its final result
  uint8_t* own;        // the buffer, `capacity` bytes
  bool mayBorrow;      // set by the filter at open
  bool lent;           // data..end are lent by the source's input
  PsBudget* budget;    // charged for the bytes taken from the source
};

constexpr uint32_t INPUT_SIZE = 16384;

// Takes the buffer from the budget; false if it is short.
bool inputOpen(Input* in, PsStream* source, uint32_t capacity,
               PsBudget* budget);
void inputClose(Input* in, PsBudget* budget);
// Makes at least one byte available unless the source has given its final
// result: true with pos < end, or false with in->status ≤ 0.  Never reads
// the source again after its final result.
bool inputFill(Input* in);
// The same, asking the source for `most` bytes at most (the capacity where
// `most` is 0 or above it): for a filter whose data may be far shorter than
// its buffer, which would otherwise copy a whole buffer from the source to
// give most of it back at its end.
bool inputFillUpTo(Input* in, uint32_t most);
inline uint32_t inputAvailable(const Input* in) { return in->end - in->pos; }
// Lets a filter borrow its input from the source, where the source allows
// it (see Input); the filter must not keep a pointer into `data` past one
// decode call.
void inputAllowBorrowing(Filter* filter, Input* in);
// Gives bytes lent back at the end of a read: the bytes used are taken
// from the source's input, the rest stay there.
void inputGiveBack(Input* in);

// The final result a filter gives when its source ended in the middle of
// its data: damaged data, unless the source itself hit a bound.
inline int32_t truncatedResult(const Input* in) {
  return in->status == PS_STREAM_LIMIT ? PS_STREAM_LIMIT : PS_STREAM_ERROR;
}

// Allocates a zeroed record T (which begins with a Filter) and sets its
// head; null if the budget is short.  T must be trivially destructible:
// the record is released as plain memory.
void* allocRecord(size_t size, const FilterKind* kind, PsStream* source,
                  PsBudget* budget);
template <class T>
T* newFilter(const FilterKind* kind, PsStream* source, PsBudget* budget) {
  static_assert(std::is_standard_layout_v<T> &&
                std::is_trivially_destructible_v<T>);
  void* block = allocRecord(sizeof(T), kind, source, budget);
  return static_cast<T*>(block);
}
template <class T>
T* self(Filter* filter) {
  return reinterpret_cast<T*>(filter);
}
template <class T>
const T* self(const Filter* filter) {
  return reinterpret_cast<const T*>(filter);
}

// Releases a filter record and all it holds (the kind's release first).
void destroyFilter(Filter* filter);

// newFilter with an input buffer of `inputSize` bytes; T has `head` and
// `in`.  Null with *error = PS_FILTER_NO_MEMORY, nothing held, if the
// budget is short.
template <class T>
T* newInputFilter(const FilterKind* kind, PsStream* source, PsBudget* budget,
                  uint32_t inputSize, int32_t* error) {
  T* t = newFilter<T>(kind, source, budget);
  if (t && inputOpen(&t->in, source, inputSize, budget)) return t;
  if (t) destroyFilter(&t->head);
  *error = PS_FILTER_NO_MEMORY;
  return nullptr;
}

// The release and the unused count of a filter whose only holding is its
// Input `in`.
template <class T>
void releaseInput(Filter* f) {
  inputClose(&self<T>(f)->in, f->budget);
}
template <class T>
size_t unusedInput(const Filter* f) {
  return inputAvailable(&self<T>(f)->in);
}

// What a decode gives back once it has made `made` bytes and its data
// have `ending` (1 while they go on): the bytes now and the final result
// at the next read, or the final result at once.  `held`: bytes are still
// waiting to be given, so the final result is not due yet.
inline int32_t settle(Filter* f, int32_t made, int32_t ending, bool held = false) {
  if (ending <= 0 && !held) {
    if (made == 0) return ending;
    f->deferred = ending;
  }
  return made;
}

// Reads exactly as a stream's read does; for filters that pull from a stage
// of their own rather than from an Input.
inline int32_t pull(PsStream* stream, uint8_t* buffer, int32_t count) {
  return stream->ops->read(stream, buffer, count);
}

// Whitespace of the PostScript scanner: NUL, tab, LF, FF, CR and space.
constexpr bool isPsSpace(uint8_t b) { return psIsWhite(b); }

// Each filter's open: the record with its head set (its output limit is
// set by the caller), or null with *error.
using Opener = PsStream* (*)(const PsFilterParams* params, PsStream* source,
                             uint64_t outputLimit, PsBudget* budget, int32_t* error);
PsStream* openAsciiHex(const PsFilterParams*, PsStream*, uint64_t, PsBudget*, int32_t*);
PsStream* openAscii85(const PsFilterParams*, PsStream*, uint64_t, PsBudget*, int32_t*);
PsStream* openRunLength(const PsFilterParams*, PsStream*, uint64_t, PsBudget*, int32_t*);
PsStream* openLzw(const PsFilterParams*, PsStream*, uint64_t, PsBudget*, int32_t*);
PsStream* openFlate(const PsFilterParams*, PsStream*, uint64_t, PsBudget*, int32_t*);
PsStream* openSubFile(const PsFilterParams*, PsStream*, uint64_t, PsBudget*, int32_t*);
// Reads the source whole, up to outputLimit bytes.
PsStream* openReusable(const PsFilterParams*, PsStream*, uint64_t, PsBudget*, int32_t*);
PsStream* openDct(const PsFilterParams*, PsStream*, uint64_t, PsBudget*, int32_t*);
PsStream* openCcittFax(const PsFilterParams*, PsStream*, uint64_t, PsBudget*, int32_t*);
// Puts a Flate or LZW decoder's predictor over `decoder` (which the new
// filter owns from then on, also on failure), or gives `decoder` itself
// where the parameters ask for none.
PsStream* withPredictor(const PsFilterParams* params, PsStream* decoder,
                        PsStream* source, PsBudget* budget, int32_t* error);
// The predictor parameters alone, checked before a decoder is made: 0 or
// PS_FILTER_BAD_PARAM.
int32_t checkPredictorParams(const PsFilterParams* params);

}  // namespace psf

#endif
