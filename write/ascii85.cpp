#include "write/ascii85.h"

#include <cstring>

namespace epswrite {

namespace {

// The five characters of a group, most significant first.
inline void digits(uint32_t v, char* out) {
  for (int i = 4; i >= 0; --i) {
    out[i] = static_cast<char>('!' + v % 85);
    v /= 85;
  }
}

// Puts n characters of one group at `at`, breaking the line where it is
// full and keeping '%' from the start of a line; returns the new end.
char* putChars(Ascii85Encoder* e, const char* chars, int32_t n, char* at) {
  if (e->column > 0 && e->column + n <= ASCII85_LINE) {
    std::memcpy(at, chars, static_cast<size_t>(n));
    e->column += n;
    return at + n;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (e->column == ASCII85_LINE) {
      *at++ = '\r';
      *at++ = '\n';
      e->column = 0;
    }
    if (e->column == 0 && chars[i] == '%') {
      *at++ = ' ';
      ++e->column;
    }
    *at++ = chars[i];
    ++e->column;
  }
  return at;
}

inline uint32_t bigEndian(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

char* putGroup(Ascii85Encoder* e, uint32_t v, char* at) {
  if (v == 0) return putChars(e, "z", 1, at);
  char chars[5];
  digits(v, chars);
  return putChars(e, chars, 5, at);
}

// The most characters `groups` groups can take: five each, a line end and
// a blank for every line begun.
size_t roomFor(size_t groups) {
  const size_t chars = 5 * groups;
  return chars + 3 * (chars / (ASCII85_LINE - 5) + 2);
}

}  // namespace

void ascii85Put(Ascii85Encoder* e, const uint8_t* data, size_t n,
                std::vector<char>* out) {
  size_t i = 0;
  while (e->carried > 0 && e->carried < 4 && i < n) e->carry[e->carried++] = data[i++];
  const size_t groups = (n - i) / 4 + 1;
  const size_t base = out->size();
  out->resize(base + roomFor(groups));
  char* at = out->data() + base;
  if (e->carried == 4) {
    at = putGroup(e, bigEndian(e->carry), at);
    e->carried = 0;
  }
  if (e->carried == 0) {
    for (; i + 4 <= n; i += 4) at = putGroup(e, bigEndian(data + i), at);
    while (i < n) e->carry[e->carried++] = data[i++];
  }
  out->resize(static_cast<size_t>(at - out->data()));
}

void ascii85Finish(Ascii85Encoder* e, std::vector<char>* out) {
  const size_t base = out->size();
  out->resize(base + roomFor(1) + 6);
  char* at = out->data() + base;
  if (e->carried > 0) {
    uint8_t group[4] = {0, 0, 0, 0};
    for (int32_t k = 0; k < e->carried; ++k) group[k] = e->carry[k];
    char chars[5];
    digits(bigEndian(group), chars);
    at = putChars(e, chars, e->carried + 1, at);
    e->carried = 0;
  }
  // The marker stays whole on one line.
  if (e->column + 2 > ASCII85_LINE) {
    *at++ = '\r';
    *at++ = '\n';
  }
  std::memcpy(at, "~>\r\n", 4);
  at += 4;
  e->column = 0;
  out->resize(static_cast<size_t>(at - out->data()));
}

}  // namespace epswrite
