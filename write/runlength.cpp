#include "write/runlength.h"

#include <cstring>

namespace epswrite {

namespace {

constexpr size_t MAX_RECORD = 128;

}  // namespace

void runLengthEncode(const uint8_t* data, size_t n, std::vector<uint8_t>* out) {
  const size_t base = out->size();
  out->resize(base + n + n / MAX_RECORD + 1);
  uint8_t* o = out->data() + base;
  size_t i = 0;
  while (i < n) {
    const uint8_t b = data[i];
    size_t j = i + 1;
    while (j < n && j - i < MAX_RECORD && data[j] == b) ++j;
    if (j - i >= 3) {  // a run: two bytes for up to 128
      *o++ = static_cast<uint8_t>(257 - (j - i));
      *o++ = b;
      i = j;
      continue;
    }
    // A copy, up to where three equal bytes begin a run.  The first bytes
    // do not begin one (the test above), so the copy is never empty.
    const size_t start = i;
    while (i < n && i - start < MAX_RECORD &&
           !(i + 2 < n && data[i] == data[i + 1] && data[i] == data[i + 2]))
      ++i;
    *o++ = static_cast<uint8_t>(i - start - 1);
    std::memcpy(o, data + start, i - start);
    o += i - start;
  }
  out->resize(static_cast<size_t>(o - out->data()));
}

void runLengthEnd(std::vector<uint8_t>* out) { out->push_back(128); }

}  // namespace epswrite
