#include "write/ascii85.h"

namespace epswrite {

namespace {

// The five characters of a group, most significant first.
inline void digits(uint32_t v, char* out) {
  for (int i = 4; i >= 0; --i) {
    out[i] = static_cast<char>('!' + v % 85);
    v /= 85;
  }
}

void putChars(Ascii85Encoder* e, const char* chars, int32_t n,
              std::vector<char>* out) {
  if (e->column > 0 && e->column + n <= ASCII85_LINE) {
    out->insert(out->end(), chars, chars + n);
    e->column += n;
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (e->column == ASCII85_LINE) {
      out->push_back('\r');
      out->push_back('\n');
      e->column = 0;
    }
    if (e->column == 0 && chars[i] == '%') {
      out->push_back(' ');
      ++e->column;
    }
    out->push_back(chars[i]);
    ++e->column;
  }
}

inline uint32_t bigEndian(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void putGroup(Ascii85Encoder* e, uint32_t v, std::vector<char>* out) {
  if (v == 0) {
    putChars(e, "z", 1, out);
    return;
  }
  char chars[5];
  digits(v, chars);
  putChars(e, chars, 5, out);
}

}  // namespace

void ascii85Put(Ascii85Encoder* e, const uint8_t* data, size_t n,
                std::vector<char>* out) {
  size_t i = 0;
  while (e->carried > 0 && e->carried < 4 && i < n) e->carry[e->carried++] = data[i++];
  if (e->carried == 4) {
    putGroup(e, bigEndian(e->carry), out);
    e->carried = 0;
  }
  if (e->carried > 0) return;  // the data ran out inside the group
  out->reserve(out->size() + (n - i) / 4 * 5 + (n - i) / 4 * 5 / ASCII85_LINE * 3 + 16);
  for (; i + 4 <= n; i += 4) putGroup(e, bigEndian(data + i), out);
  while (i < n) e->carry[e->carried++] = data[i++];
}

void ascii85Finish(Ascii85Encoder* e, std::vector<char>* out) {
  if (e->carried > 0) {
    uint8_t group[4] = {0, 0, 0, 0};
    for (int32_t k = 0; k < e->carried; ++k) group[k] = e->carry[k];
    char chars[5];
    digits(bigEndian(group), chars);
    putChars(e, chars, e->carried + 1, out);
    e->carried = 0;
  }
  // The marker stays whole on one line.
  if (e->column + 2 > ASCII85_LINE) {
    out->push_back('\r');
    out->push_back('\n');
    e->column = 0;
  }
  out->push_back('~');
  out->push_back('>');
  out->push_back('\r');
  out->push_back('\n');
  e->column = 0;
}

}  // namespace epswrite
