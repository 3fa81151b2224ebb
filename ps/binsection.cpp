#include "ps/binsection.h"

#include <climits>
#include <cstring>

#include "ps/input.h"
#include "ps/interp.h"

namespace {

bool startsWith(const uint8_t* text, uint32_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(text, prefix, n) == 0;
}

bool isBlank(uint8_t c) { return c == ' ' || c == '\t'; }

// A decimal count at text[*at], blanks before it skipped; counts past
// INT32_MAX are taken as INT32_MAX (no file of the filter's is longer).
bool readCount(const uint8_t* text, uint32_t length, uint32_t* at, int64_t* count) {
  while (*at < length && isBlank(text[*at])) ++*at;
  const uint32_t first = *at;
  int64_t v = 0;
  for (; *at < length && text[*at] >= '0' && text[*at] <= '9'; ++*at)
    if (v <= INT32_MAX) v = v * 10 + (text[*at] - '0');
  *count = v > INT32_MAX ? INT32_MAX : v;
  return *at > first;
}

// The word at text[*at], blanks before it skipped.
void readWord(const uint8_t* text, uint32_t length, uint32_t* at, uint32_t* from, uint32_t* to) {
  while (*at < length && isBlank(text[*at])) ++*at;
  *from = *at;
  while (*at < length && !isBlank(text[*at]) && text[*at] != '\r' && text[*at] != '\n') ++*at;
  *to = *at;
}

}  // namespace

void psNoteComment(PsInterp* in, const uint8_t* text, uint32_t length, int64_t lineEnd) {
  uint32_t at = 0;
  bool byLines = false;
  if (startsWith(text, length, "%BeginBinary:")) {
    at = 13;
  } else if (startsWith(text, length, "%BeginData:")) {
    at = 11;
  } else {
    return;
  }
  int64_t count = 0;
  if (!readCount(text, length, &at, &count)) return;
  if (startsWith(text, length, "%BeginData:")) {
    uint32_t from, to;
    readWord(text, length, &at, &from, &to);  // the type: Hex, Binary, ASCII
    readWord(text, length, &at, &from, &to);  // Bytes (the default) or Lines
    byLines = to - from == 5 && std::memcmp(text + from, "Lines", 5) == 0;
  }
  if (byLines) return;
  PsBinarySection& s = in->binary;
  s.open = true;
  s.start = lineEnd;
  s.end = lineEnd + count;
  s.lastTokenEnd = lineEnd;
}

int32_t psBeforeProgramToken(PsInterp* in) {
  PsBinarySection& s = in->binary;
  if (!s.open) return PS_OK;
  PsInput& input = in->program->input;
  const int64_t at = inputPosition(&input);
  if (at < s.start || at >= s.end) {
    s.open = false;
    return PS_OK;
  }
  if (at == s.lastTokenEnd) return PS_OK;
  s.open = false;
  // The section's end may lie past the file's: then the file has ended.
  const int64_t room = int64_t{INT32_MAX} - in->programStart;
  if (s.end > room || psSeekProgram(in, static_cast<int32_t>(s.end)) != PS_OK) {
    input.pos = input.end = 0;
    input.status = PS_STREAM_END;
  }
  return PS_OK;
}

void psAfterProgramToken(PsInterp* in) {
  if (in->binary.open) in->binary.lastTokenEnd = inputPosition(&in->program->input);
}
