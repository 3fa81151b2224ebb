// Statement reader and word picker.
#include "read/statement.h"

#include <cstring>

#include "frame/kernel.h"

namespace {

// Stop handling bytes once more than this many are stored.
constexpr int32_t STORED_LIMIT = 4998;

bool isLetter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

bool endsWith(const char* text, int32_t length, const char* tail,
              int32_t tailLength) {
  return length >= tailLength &&
         std::memcmp(text + length - tailLength, tail, tailLength) == 0;
}

// The working state of one readStatement call; all of it starts at zero.
struct ReaderState {
  int32_t storedLength = 0;
  int32_t openDefinitions = 0;
  int32_t braceDepth = 0;
  bool pendingBlank = false;
  bool slashPending = false;
  bool sawLetter = false;
  int32_t blanksInserted = 0;
  int32_t lastSlashAt = 0;
};

bool readByte(KrnHandle file, uint8_t* byte) {
  return krnRead(file, byte, 1) == 1;
}

}  // namespace

int32_t readStatement(KrnHandle file, char* buffer, const char* defAlias) {
  ReaderState s;
  const int32_t aliasLength =
      defAlias ? static_cast<int32_t>(std::strlen(defAlias)) : 0;

  for (;;) {
    uint8_t c;
    if (!readByte(file, &c)) return -1;
    if (s.storedLength > STORED_LIMIT) return -1;
    if (isLetter(c)) s.sawLetter = true;

    if (c == '/') {
      ++s.openDefinitions;
      s.lastSlashAt = s.storedLength;
      s.slashPending = true;
      continue;
    }
    if (c == '{') {
      ++s.braceDepth;
      continue;
    }
    if (c == '}') {
      --s.braceDepth;
      continue;
    }
    if ((c == ' ' || c == '\t') && s.storedLength > 0) {
      s.pendingBlank = true;
      continue;
    }
    if (c == '\r') {
      uint8_t next;
      if (!readByte(file, &next) || next != '\n') return -1;
      c = '\n';
    }
    if (c == '\n') {
      if (s.openDefinitions > 0) {
        s.pendingBlank = true;
      } else if (s.storedLength > 0 && s.sawLetter) {
        return 1;
      }
      // Otherwise the line end is dropped; a blank owed before it stays owed.
      continue;
    }

    // Store the byte, with an owed blank and a pending "/" before it.
    const bool blankNow = s.pendingBlank && s.storedLength > 0;
    const int32_t need = (blankNow ? 1 : 0) + (s.slashPending ? 1 : 0) + 1;
    // The stored bytes and the terminator must fit in the buffer.
    if (s.storedLength + need + 1 > STATEMENT_BUFFER_SIZE) return -1;
    if (blankNow) {
      buffer[s.storedLength++] = ' ';
      ++s.blanksInserted;
      s.pendingBlank = false;
    }
    if (s.slashPending) {
      buffer[s.storedLength++] = '/';
      // A "/" directly followed by a digit opens no definition.
      if (isDigit(c) && s.openDefinitions > 0) --s.openDefinitions;
    }
    buffer[s.storedLength++] = static_cast<char>(c);
    s.slashPending = false;
    buffer[s.storedLength] = '\0';

    // Both closing texts end in the byte just stored; testing it first
    // keeps the common byte cheap.
    bool closed = false;
    if (c == 'f' && (s.braceDepth == 0 || s.lastSlashAt > 0) &&
        s.openDefinitions > 0 && endsWith(buffer, s.storedLength, "def", 3)) {
      --s.openDefinitions;
      closed = true;
    } else if (aliasLength > 0 &&
               c == static_cast<uint8_t>(defAlias[aliasLength - 1]) &&
               s.braceDepth == 0 &&
               aliasLength < s.storedLength && s.openDefinitions > 0 &&
               endsWith(buffer, s.storedLength, defAlias, aliasLength)) {
      // «/im /image bd»: two inserted blanks mean a three-word statement
      // whose two definitions both close here.
      if (s.blanksInserted == 2)
        s.openDefinitions = 0;
      else
        --s.openDefinitions;
      closed = true;
    }
    if (!closed || s.openDefinitions > 0) continue;

    // The last open definition is closed: peek at the byte behind it.
    uint8_t peeked;
    if (!readByte(file, &peeked)) return -1;
    krnSeek(file, -1, KRN_SEEK_CUR);
    if (peeked >= 0x20 && peeked <= 0x7F) return 1;
    // A control byte or one from 0x80 up: read it again as part of this
    // statement, so that a line end ends it the usual way.
  }
}

int32_t pickWord(const char* text, char* out, int32_t index, int32_t outSize) {
  auto copyOut = [&](const char* from, size_t length) -> int32_t {
    if (outSize < 1 || length > static_cast<size_t>(outSize - 1)) {
      if (outSize >= 1) out[0] = '\0';
      return PICK_TOO_LONG;
    }
    std::memcpy(out, from, length);
    out[length] = '\0';
    return 1;
  };

  const size_t length = std::strlen(text);
  if (index == -1) {
    // Search backwards down to the second byte; the first is not examined.
    for (size_t i = length; i > 1; --i) {
      if (text[i - 1] == ' ') return copyOut(text + i, length - i);
    }
    return copyOut(text, length);
  }
  if (index < 1 || length == 0) return -1;

  int32_t word = 1;
  size_t start = 0;
  for (;;) {
    if (word == index) {
      if (start == length && start > 0) return -1;  // behind a trailing blank
      const char* blank = static_cast<const char*>(
          std::memchr(text + start, ' ', length - start));
      const size_t end = blank ? static_cast<size_t>(blank - text) : length;
      return copyOut(text + start, end - start);
    }
    const char* blank = static_cast<const char*>(
        std::memchr(text + start, ' ', length - start));
    if (!blank) return -1;
    start = static_cast<size_t>(blank - text) + 1;
    ++word;
  }
}
