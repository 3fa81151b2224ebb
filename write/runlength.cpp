#include "write/runlength.h"

namespace epswrite {

namespace {

constexpr int32_t MAX_RECORD = 128;

void flushLiteral(RunLengthEncoder* e, int32_t count, std::vector<uint8_t>* out) {
  if (count <= 0) return;
  out->push_back(static_cast<uint8_t>(count - 1));
  out->insert(out->end(), e->literal, e->literal + count);
}

void flushRun(RunLengthEncoder* e, std::vector<uint8_t>* out) {
  if (e->runLength == 0) return;
  out->push_back(static_cast<uint8_t>(257 - e->runLength));
  out->push_back(e->runByte);
  e->runLength = 0;
}

}  // namespace

void runLengthPut(RunLengthEncoder* e, const uint8_t* data, size_t n,
                  std::vector<uint8_t>* out) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    if (e->runLength > 0) {
      if (b == e->runByte && e->runLength < MAX_RECORD) {
        ++e->runLength;
        continue;
      }
      flushRun(e, out);
      e->literal[0] = b;
      e->literalLength = 1;
      continue;
    }
    e->literal[e->literalLength++] = b;
    const int32_t n2 = e->literalLength;
    // Three equal bytes end a copy and begin a run; two do at the start of
    // a record, where the run costs no more than copying them.
    if (n2 >= 3 && e->literal[n2 - 2] == b && e->literal[n2 - 3] == b) {
      flushLiteral(e, n2 - 3, out);
      e->literalLength = 0;
      e->runByte = b;
      e->runLength = 3;
    } else if (n2 == 2 && e->literal[0] == b) {
      e->literalLength = 0;
      e->runByte = b;
      e->runLength = 2;
    } else if (n2 == MAX_RECORD) {
      flushLiteral(e, n2, out);
      e->literalLength = 0;
    }
  }
}

void runLengthFinish(RunLengthEncoder* e, std::vector<uint8_t>* out) {
  flushRun(e, out);
  flushLiteral(e, e->literalLength, out);
  e->literalLength = 0;
  out->push_back(128);
}

}  // namespace epswrite
