// The common read of every decode filter, its destroy, the input buffer,
// and the opening of a filter by name.
#include "ps/filters/filter.h"

#include <cstring>
#include <string_view>

#include "ps/bounds.h"

namespace psf {
namespace {

int32_t filterRead(PsStream* stream, uint8_t* buffer, int32_t count) {
  Filter* f = reinterpret_cast<Filter*>(stream);
  if (f->result <= 0) return f->result;
  if (f->deferred <= 0) return f->result = f->deferred;
  if (count <= 0 || !buffer) return f->result = PS_STREAM_ERROR;
  const uint64_t room = f->limit - f->given;
  if (room == 0) {
    // The limit is reached: whether that is the end or a bound depends on
    // whether the data go on.
    uint8_t probe;
    const int32_t r = f->kind->decode(f, &probe, 1);
    if (f->borrower) inputGiveBack(f->borrower);
    return f->result = r > 0 ? PS_STREAM_LIMIT : r;
  }
  const int32_t want =
      room < static_cast<uint64_t>(count) ? static_cast<int32_t>(room) : count;
  const int32_t r = f->kind->decode(f, buffer, want);
  if (f->borrower) inputGiveBack(f->borrower);
  if (r <= 0) return f->result = r;
  // What a filter makes costs as a bulk operation does, like what it takes.
  if (!psCharge(f->budget, static_cast<uint32_t>(r) / psbounds::BYTES_PER_STEP))
    return f->result = PS_STREAM_LIMIT;
  f->given += static_cast<uint64_t>(r);
  return r;
}

int32_t filterReset(PsStream* stream) {
  Filter* f = reinterpret_cast<Filter*>(stream);
  const int32_t r = f->kind->reset ? f->kind->reset(f) : PS_STREAM_ERROR;
  if (r == 0) {
    f->given = 0;
    f->result = 1;
    f->deferred = 1;
  }
  return r;
}

void filterDestroy(PsStream* stream, PsBudget*) {
  // Everything was charged to the budget given at open, which the record
  // keeps; the evaluation has one budget, so the two are the same.
  destroyFilter(reinterpret_cast<Filter*>(stream));
}

const PsStreamOps FILTER_OPS = {filterRead, nullptr, filterDestroy};
const PsStreamOps RESETTABLE_OPS = {filterRead, filterReset, filterDestroy};

bool isFilter(const PsStream* stream) {
  return stream &&
         (stream->ops == &FILTER_OPS || stream->ops == &RESETTABLE_OPS);
}

}  // namespace

bool inputOpen(Input* in, PsStream* source, uint32_t capacity,
               PsBudget* budget) {
  in->source = source;
  in->capacity = capacity;
  in->pos = in->end = 0;
  in->status = 1;
  in->data = in->own = static_cast<uint8_t*>(psAlloc(budget, capacity));
  in->mayBorrow = in->lent = false;
  in->budget = budget;
  return in->data != nullptr;
}

namespace {

// The bytes a filter takes from its source cost as a bulk operation does,
// whether it makes anything of them or not: an ASCIIHexDecode filter opened
// again and again on a megabyte of white space passes it all each time.
bool chargeTaken(Input* in, uint32_t bytes) {
  if (psCharge(in->budget, bytes / psbounds::BYTES_PER_STEP)) return true;
  in->status = PS_STREAM_LIMIT;
  return false;
}

}  // namespace

void inputClose(Input* in, PsBudget* budget) {
  psFree(budget, in->own, in->capacity);
  in->data = in->own = nullptr;
}

void inputAllowBorrowing(Filter* filter, Input* in) {
  if (!psInputIsView(in->source)) return;
  in->mayBorrow = true;
  filter->borrower = in;
}

void inputGiveBack(Input* in) {
  if (!in->lent) return;
  psViewTake(in->source, in->pos);
  chargeTaken(in, in->pos);
  in->lent = false;
  in->data = in->own;
  in->pos = in->end = 0;
}

bool inputFill(Input* in) { return inputFillUpTo(in, in->capacity); }

bool inputFillUpTo(Input* in, uint32_t most) {
  if (in->pos < in->end) return true;
  if (in->status <= 0) return false;
  if (in->mayBorrow) {
    // All the source's input holds, however much that is: nothing is
    // copied, and only the bytes used are taken.
    inputGiveBack(in);
    const uint8_t* bytes = nullptr;
    const int32_t n = psViewLend(in->source, &bytes);
    if (n <= 0) {
      in->status = n;
      return false;
    }
    in->data = const_cast<uint8_t*>(bytes);  // only read
    in->end = static_cast<uint32_t>(n);
    in->lent = true;
    return true;
  }
  if (most == 0 || most > in->capacity) most = in->capacity;
  const int32_t n = in->source->ops->read(in->source, in->data, static_cast<int32_t>(most));
  in->pos = 0;
  if (n <= 0 || !chargeTaken(in, static_cast<uint32_t>(n))) {
    in->end = 0;
    if (n <= 0) in->status = n;
    return false;
  }
  // A source that claims more than was asked is trusted no further.
  in->end = static_cast<uint32_t>(n) < most ? static_cast<uint32_t>(n) : most;
  return true;
}

void* allocRecord(size_t size, const FilterKind* kind, PsStream* source,
                  PsBudget* budget) {
  auto* f = static_cast<Filter*>(psAllocClear(budget, size));
  if (!f) return nullptr;
  f->stream.ops = kind->reset ? &RESETTABLE_OPS : &FILTER_OPS;
  f->stream.source = source;
  f->kind = kind;
  f->budget = budget;
  f->recordSize = size;
  f->limit = UINT64_MAX;
  f->result = 1;
  f->deferred = 1;
  return f;
}

void destroyFilter(Filter* filter) {
  if (!filter) return;
  if (filter->kind->release) filter->kind->release(filter);
  psFree(filter->budget, filter, filter->recordSize);
}

}  // namespace psf

PsStream* psOpenDecodeFilter(const char* name, size_t nameLength,
                             const PsFilterParams* params, PsStream* source,
                             uint64_t outputLimit, PsBudget* budget,
                             int32_t* error) {
  using namespace psf;
  int32_t ignored;
  if (!error) error = &ignored;
  *error = PS_FILTER_BAD_PARAM;
  if (!name || !params || !source || !budget) return nullptr;
  static constexpr struct {
    std::string_view name;
    Opener open;
  } FILTERS[] = {
      {"ASCIIHexDecode", openAsciiHex},   {"ASCII85Decode", openAscii85},
      {"RunLengthDecode", openRunLength}, {"LZWDecode", openLzw},
      {"FlateDecode", openFlate},         {"SubFileDecode", openSubFile},
      {"ReusableStreamDecode", openReusable}, {"DCTDecode", openDct},
      {"CCITTFaxDecode", openCcittFax},
  };
  const std::string_view n(name, nameLength);
  PsStream* s = nullptr;
  bool known = false;
  for (const auto& entry : FILTERS) {
    if (entry.name != n) continue;
    known = true;
    s = entry.open(params, source, outputLimit, budget, error);
    break;
  }
  if (!known) {
    *error = PS_FILTER_UNKNOWN;
    return nullptr;
  }
  if (s) reinterpret_cast<Filter*>(s)->limit = outputLimit;
  return s;
}

size_t psFilterUnused(const PsStream* filter) {
  if (!psf::isFilter(filter)) return 0;
  const auto* f = reinterpret_cast<const psf::Filter*>(filter);
  return f->kind->unused ? f->kind->unused(f) : 0;
}
