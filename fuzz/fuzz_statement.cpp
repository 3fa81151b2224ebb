// libFuzzer target: readStatement and pickWord on arbitrary bytes.
//
// The first input byte chooses the defAlias: its low four bits give a length
// (0 to 15, past the 11 the analysis ever passes), taken from the bytes that
// follow; the rest is the file.  Every statement is read into a heap block of
// exactly STATEMENT_BUFFER_SIZE bytes and every word into one of exactly the
// size pickWord is told, so the sanitizers see any byte written outside.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/kernel.h"
#include "inputfile.h"
#include "kernel/kernel_testing.h"
#include "read/statement.h"

namespace {

void checkWords(const char* statement) {
  static const int32_t indexes[] = {1, 2, 3, 4, 9, -1, 0, -2, 1000000};
  for (const int32_t size : {WORD_BUFFER_SIZE, 4}) {
    auto* out = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    for (const int32_t index : indexes) {
      std::memcpy(out, "ok", 3);
      const int32_t r = pickWord(statement, out, index, size);
      if (r == 1 && std::strlen(out) >= static_cast<size_t>(size)) std::abort();
      if (r == -1 && std::strcmp(out, "ok") != 0) std::abort();
      if (r == PICK_TOO_LONG && out[0] != '\0') std::abort();
      if (r != 1 && r != -1 && r != PICK_TOO_LONG) std::abort();
      if (index == -1 && r == -1) std::abort();
    }
    std::free(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t aliasLength = data[0] & 15u;
  if (aliasLength > size - 1) aliasLength = size - 1;
  std::string alias(reinterpret_cast<const char*>(data + 1), aliasLength);
  alias = alias.c_str();  // up to a zero byte, as a text
  const size_t skip = 1 + aliasLength;

  if (!fuzzinput::put(data + skip, size - skip)) return 0;
  const KrnHandle h =
      krnOpen(fuzzinput::path().c_str(), KRN_OPEN_READ, KRN_PERM_READ);
  if (h < 0) std::abort();

  auto* buffer = static_cast<char*>(std::malloc(STATEMENT_BUFFER_SIZE));
  buffer[0] = '\0';
  int32_t lastPosition = 0;
  for (;;) {
    const int32_t r = readStatement(h, buffer, alias.c_str());
    const int32_t position = krnSeek(h, 0, KRN_SEEK_CUR);
    if (r != 1) break;
    // Each statement consumes at least one byte and holds no brace or line
    // end.
    if (position <= lastPosition) std::abort();
    lastPosition = position;
    const size_t length = std::strlen(buffer);
    if (length >= STATEMENT_BUFFER_SIZE) std::abort();
    if (std::strpbrk(buffer, "{}\r\n")) std::abort();
    checkWords(buffer);
  }
  std::free(buffer);
  krnClose(h);
  if (krnLiveBlocks() != 0 || krnOpenHandles() != 0) std::abort();
  return 0;
}
