// SubFileDecode: passes its source through up to an end.
//   EODString empty, EODCount n > 0: exactly n bytes.
//   EODString empty, EODCount 0: everything, to the source's end.
//   EODString s: everything up to the (n + 1)-th occurrence of s; the n
//   occurrences before it are passed on, the last is taken from the source
//   and not passed, so that reading the source carries on after it.
// The string is matched across buffer refills (Knuth-Morris-Pratt); bytes
// held back while they might begin the string are given as soon as they
// cannot.
#include <cstring>

#include "ps/filters/filter.h"

namespace psf {
namespace {

// The longest end-of-data string: far past any a program writes
// (%%EndBinary, %%EndData, a line of a few words).
constexpr int32_t MAX_STRING = 65535;

struct SubFile {
  Filter head;
  Input in;
  uint8_t* string;      // a copy of EODString
  int32_t* border;      // border[i]: longest proper border of string[0..i]
  int32_t length;
  int64_t occurrences;  // occurrences still to pass on (string mode)
  uint64_t bytesLeft;   // bytes still to pass on (count mode)
  bool countMode;       // empty string, count > 0
  int32_t matched;      // bytes held back: string[0..matched)
  // Bytes due to be given: string[0..due[0]), then string[0..due[1]) (a
  // passed occurrence), then `extra` if emitByte.  emitPos counts what of
  // the first part went already.
  int32_t due[2];
  int32_t emitPos;
  bool emitByte;
  uint8_t extra;
  int32_t ending;
};

// Gives what is due of the held-back bytes; true when all of it went.
bool giveDue(SubFile* s, uint8_t* out, int32_t count, int32_t* made) {
  while (s->due[0] > 0) {
    while (s->emitPos < s->due[0] && *made < count)
      out[(*made)++] = s->string[s->emitPos++];
    if (s->emitPos < s->due[0]) return false;
    s->due[0] = s->due[1];
    s->due[1] = 0;
    s->emitPos = 0;
  }
  if (s->emitByte) {
    if (*made == count) return false;
    out[(*made)++] = s->extra;
    s->emitByte = false;
  }
  return true;
}

// Takes one byte of the source through the matcher.
void takeByte(SubFile* s, uint8_t b) {
  int32_t m = s->matched;
  const int32_t before = m;
  while (m > 0 && s->string[m] != b) m = s->border[m - 1];
  if (s->string[m] == b) {
    // Of the bytes held, those before the new match are due; they begin
    // the string, since all that was held did.
    s->due[0] = before - m;
    s->matched = m + 1;
  } else {
    s->due[0] = before;
    s->emitByte = true;
    s->extra = b;
    s->matched = 0;
  }
  s->emitPos = 0;
  if (s->matched == s->length) {
    s->matched = 0;
    if (s->occurrences == 0) {
      s->ending = PS_STREAM_END;
    } else {
      --s->occurrences;
      s->due[1] = s->length;  // after the bytes due, the string itself
      if (s->due[0] == 0) {
        s->due[0] = s->length;
        s->due[1] = 0;
      }
    }
  }
}

int32_t decodeString(SubFile* s, uint8_t* out, int32_t count) {
  int32_t made = 0;
  while (made < count) {
    if (!giveDue(s, out, count, &made)) break;
    if (s->ending <= 0) break;
    if (!inputFill(&s->in)) {
      // The source ended: what is held is passed on, then the end.
      s->ending = s->in.status;
      s->due[0] = s->matched;
      s->emitPos = 0;
      s->matched = 0;
      continue;
    }
    if (s->matched == 0) {
      // Straight through up to the first byte that may begin the string.
      const uint8_t* p = s->in.data + s->in.pos;
      uint32_t n = inputAvailable(&s->in);
      if (n > static_cast<uint32_t>(count - made)) n = static_cast<uint32_t>(count - made);
      const void* hit = std::memchr(p, s->string[0], n);
      const uint32_t run = hit ? static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - p) : n;
      std::memcpy(out + made, p, run);
      made += static_cast<int32_t>(run);
      s->in.pos += run;
      if (!hit) continue;
    }
    takeByte(s, s->in.data[s->in.pos++]);
  }
  return made;
}

int32_t decodeCount(SubFile* s, uint8_t* out, int32_t count) {
  int32_t made = 0;
  while (made < count) {
    if (s->countMode && s->bytesLeft == 0) {
      s->ending = PS_STREAM_END;
      break;
    }
    if (!inputFill(&s->in)) {
      s->ending = s->in.status;
      break;
    }
    uint64_t n = inputAvailable(&s->in);
    if (n > static_cast<uint64_t>(count - made)) n = static_cast<uint64_t>(count - made);
    if (s->countMode && n > s->bytesLeft) n = s->bytesLeft;
    std::memcpy(out + made, s->in.data + s->in.pos, static_cast<size_t>(n));
    s->in.pos += static_cast<uint32_t>(n);
    made += static_cast<int32_t>(n);
    if (s->countMode) s->bytesLeft -= n;
  }
  return made;
}

int32_t decode(Filter* f, uint8_t* out, int32_t count) {
  SubFile* s = self<SubFile>(f);
  const int32_t made = s->length > 0 ? decodeString(s, out, count)
                                     : decodeCount(s, out, count);
  return settle(f, made, s->ending, s->due[0] > 0 || s->emitByte);
}

void release(Filter* f) {
  SubFile* s = self<SubFile>(f);
  inputClose(&s->in, f->budget);
  if (s->length > 0) {
    psFree(f->budget, s->string, static_cast<size_t>(s->length));
    psFree(f->budget, s->border, static_cast<size_t>(s->length) * sizeof(int32_t));
  }
  s->string = nullptr;
  s->border = nullptr;
}

const FilterKind KIND = {decode, release, nullptr, unusedInput<SubFile>};

}  // namespace

PsStream* openSubFile(const PsFilterParams* params, PsStream* source, uint64_t,
                      PsBudget* budget, int32_t* error) {
  const int32_t length = params->subFileStringLength;
  if (params->subFileCount < 0 || length < 0 || length > MAX_STRING ||
      (length > 0 && !params->subFileString)) {
    *error = PS_FILTER_BAD_PARAM;
    return nullptr;
  }
  auto* s = newInputFilter<SubFile>(&KIND, source, budget, INPUT_SIZE, error);
  if (!s) return nullptr;
  s->ending = 1;
  if (length == 0) {
    s->countMode = params->subFileCount > 0;
    s->bytesLeft = static_cast<uint64_t>(params->subFileCount);
    return &s->head.stream;
  }
  s->length = length;
  s->occurrences = params->subFileCount;
  s->string = static_cast<uint8_t*>(psAlloc(budget, static_cast<size_t>(length)));
  s->border = static_cast<int32_t*>(
      psAlloc(budget, static_cast<size_t>(length) * sizeof(int32_t)));
  if (!s->string || !s->border) {
    destroyFilter(&s->head);
    *error = PS_FILTER_NO_MEMORY;
    return nullptr;
  }
  std::memcpy(s->string, params->subFileString, static_cast<size_t>(length));
  s->border[0] = 0;
  for (int32_t i = 1, k = 0; i < length; ++i) {
    while (k > 0 && s->string[i] != s->string[k]) k = s->border[k - 1];
    if (s->string[i] == s->string[k]) ++k;
    s->border[i] = k;
  }
  return &s->head.stream;
}

}  // namespace psf
