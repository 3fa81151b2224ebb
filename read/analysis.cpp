// Image operator analysis: the description of a text EPS file.
//
// The file is read statement by statement.  Definitions («/name ... def»)
// go into the definition store (read/definitions.h); every other
// statement that is not a comment is searched for "image" or "colorimage",
// directly or through the names defined so far, and in the first statement
// where the operator is found its width, height and bits operands are
// resolved.
#include "read/analysis.h"

#include <array>
#include <climits>
#include <cstring>
#include <string_view>

#include "frame/kernel.h"
#include "read/definitions.h"
#include "read/statement.h"

namespace {

// defAlias holds at most this many bytes, plus its terminating zero.
constexpr int32_t ALIAS_CAPACITY = 11;

bool wordIs(const char* word, size_t length, std::string_view name) {
  return length == name.size() && std::memcmp(word, name.data(), length) == 0;
}

// Whether "bind def" or "load def" begins somewhere in text with at least
// two more bytes behind it: one that lies within all but the last two bytes.
bool hasAliasMarker(const char* text, size_t length) {
  if (length < 10) return false;
  const std::string_view head(text, length - 2);
  return head.find("bind def") != std::string_view::npos ||
         head.find("load def") != std::string_view::npos;
}

// The Definition step, for a statement that begins with "/" and ends in
// "def": its text without the "/" and its last four bytes makes an entry of
// the store.  RC_SUCCESS, or RC_NO_MEMORY if the copy cannot be had.
//
// A definition that ends in "bind def" or "load def" (an alias of a
// procedure) makes the entry «name def», and its name becomes defAlias, the
// word that closes later definitions.  A name that cannot be held in
// defAlias (empty, or over ALIAS_CAPACITY bytes) is not remembered: defAlias
// keeps what it held.  Beyond MAX_DEFINITIONS entries a definition makes no
// entry (its name stays unknown, as a later definition of a known name is
// hidden anyway); its alias is still taken, so that reading goes on as it
// would.
int32_t takeDefinition(DefinitionStore* defs, const char* statement,
                       size_t statementLength, char* defAlias) {
  const size_t length = statementLength >= 5 ? statementLength - 5 : 0;
  const std::string_view text(statement + 1, length);
  const size_t blank = text.find(' ');
  const std::string_view name = text.substr(0, blank);
  const std::string_view value = blank == std::string_view::npos
                                     ? std::string_view()
                                     : text.substr(blank + 1);

  if (!hasAliasMarker(text.data(), length))
    return addDefinition(defs, name, value);
  if (name.size() > 0 && name.size() <= ALIAS_CAPACITY) {
    std::memcpy(defAlias, name.data(), name.size());
    defAlias[name.size()] = '\0';
  }
  // The marker's blank lies within the text, so the name ends at a blank.
  return addDefinition(defs, name, "def");
}

struct Search {
  int32_t componentCount = 1;
  int32_t operandOffset = 0;
};

// Looks for the image operator at the end of statement.  On success the
// statement buffer holds the text the operator was found in (the statement
// with words cut from its end, or a definition's value so cut), terminated.
//
// The text under examination, S, is kept as a start and a length: cutting a
// word shortens it, expanding a name points it at the entry's value, and
// only the text that held the operator is copied back into the buffer.
//
// Termination.  Every step either cuts a word off S or expands a name; each
// entry is expanded at most once per search.  The search is deterministic
// from the moment an entry is expanded, so a second expansion of the same
// entry could only repeat the first for ever (a procedure that ends with its
// own name, names defined through each other); such a name is treated as an
// unknown word instead, and the search cuts it and goes on.
//
// Barren entries.  When S, the value of entry e, is cut down to nothing
// without meeting an operator or any entry but e, every later search that
// expands e ends the same way, not found, for as long as the store holds
// the same entries: e is marked barren (markBarren), and a search that
// expands a barren entry stops there.  A procedure called by name line
// after line is then searched once, not once per line.
bool findImageOperator(char* statement, DefinitionStore& defs,
                       Search& search) {
  std::array<char, WORD_BUFFER_SIZE> word{};
  DefinitionSet expanded;
  int32_t current = -1;  // the entry whose value S is, if S meets no entry
  bool barren = false;   // ...but that entry itself, so far
  const char* text = statement;
  size_t length = std::strlen(statement);
  for (;;) {
    // The last word, as pickWord(S, word, -1) gives it: the bytes behind the
    // last blank at or after the second byte, or the whole text.
    size_t start = length;
    while (start > 1 && text[start - 1] != ' ') --start;
    if (start <= 1) start = 0;
    const size_t wordLength = length - start;
    const char* last = text + start;
    if (wordLength <= MAX_NAME_LENGTH) {  // a longer word matches nothing
      const bool image = wordIs(last, wordLength, "image");
      if (image || wordIs(last, wordLength, "colorimage")) {
        // The byte 12 before the end: the last byte of the word before the
        // operator, as the «3» of «false 3 colorimage», read as an unsigned
        // byte.  A text shorter than that has no byte there (it is
        // «colorimage» alone): nothing before it is read, and the operator
        // counts as one component.
        search.componentCount =
            image || length < 12
                ? 1
                : static_cast<int32_t>(
                      static_cast<uint8_t>(text[length - 12])) - 48;
        std::memmove(statement, text, length);
        statement[length] = '\0';
        return true;
      }
      const int32_t entry = findDefinition(defs, last, wordLength);
      if (entry >= 0 && entry != current) barren = false;
      if (entry >= 0 && !expanded.test(static_cast<size_t>(entry))) {
        expanded.set(static_cast<size_t>(entry));
        text = definitionValue(defs, entry);
        length = std::strlen(text);
        // The word the value offers: its third, or else its second (and
        // then S becomes that word alone), or else the name itself, which
        // is not "image" (that was found above).
        int32_t picked = pickWord(text, word.data(), 3);
        if (picked == -1) {
          picked = pickWord(text, word.data(), 2);
          if (picked != -1) {
            const char* from = std::strchr(text, ' ') + 1;
            const char* end = std::strchr(from, ' ');
            length = end ? static_cast<size_t>(end - from) : std::strlen(from);
            text = from;
          }
        }
        if (picked == 1 && std::strcmp(word.data(), "image") == 0)
          search.operandOffset = 1;
        if (isBarren(defs, entry)) return false;
        current = entry;
        barren = true;
        continue;
      }
    }
    // Cut the last word and the blank before it, if a word stands before.
    if (start == 0) {
      if (current >= 0 && barren) markBarren(&defs, current);
      return false;
    }
    length = start - 1;
  }
}

// Resolves the operand at word position (1-based) of statement, with an
// optional zero fallback position (0: none).  A value above 0, or 0 when
// unresolved.
//
// Termination.  A position behind the last word, and an entry without a
// second word, leave the operand unresolved (the word buffer is not left
// holding an earlier word).  The zero fallback is taken once: a fallback
// that yields 0 again would be taken for ever, so the second 0 is looked up
// as a name like any other.  While following names, each entry is followed
// at most once between two uses of the fallback: following one twice would
// repeat the same steps for ever (names defined through each other), so the
// operand is then unresolved.
int32_t resolveOperand(const char* statement, int32_t position,
                       int32_t fallback, const DefinitionStore& defs) {
  std::array<char, WORD_BUFFER_SIZE> word{};
  if (pickWord(statement, word.data(), position) != 1) return 0;
  bool fallbackOpen = fallback > 0;
  DefinitionSet followed;
  for (;;) {
    const int32_t value = parseOperand(word.data());
    if (value > 0) return value;
    if (value == 0 && fallbackOpen) {
      fallbackOpen = false;
      followed.reset();
      if (pickWord(statement, word.data(), fallback) != 1) return 0;
      continue;
    }
    const int32_t entry =
        findDefinition(defs, word.data(), std::strlen(word.data()));
    if (entry < 0 || followed.test(static_cast<size_t>(entry))) return 0;
    followed.set(static_cast<size_t>(entry));
    if (definitionSecondWord(defs, entry, word.data()) != 1) return 0;
  }
}

// Whether a word of the statement is "filter": the data reach the operator
// through a decode filter (ASCII85, Flate...), so they are not the hex rows
// this analysis reads, even where the digits "def" in them closed the
// statement that holds the operator.
bool pipesThroughFilter(const char* statement) {
  const char* word = statement;
  for (;;) {
    const char* end = std::strchr(word, ' ');
    const size_t length = end ? static_cast<size_t>(end - word) : std::strlen(word);
    if (wordIs(word, length, "filter")) return true;
    if (!end) return false;
    word = end + 1;
  }
}

// The scan and the operand evaluation, on a file that begins with "%!PS".
int32_t analyseText(KrnHandle file, char* statement, FileInfo* info) {
  DefinitionStore defs;
  std::array<char, ALIAS_CAPACITY + 1> defAlias{};

  krnSeek(file, 0, KRN_SEEK_SET);
  readStatement(file, statement, defAlias.data());  // the first is skipped

  Search search;
  for (;;) {
    if (readStatement(file, statement, defAlias.data()) != 1)
      return RC_NOT_MINE;
    if (statement[0] == '%') continue;
    const size_t length = std::strlen(statement);
    if (statement[0] == '/' && length >= 4 &&
        std::memcmp(statement + length - 3, "def", 3) == 0) {
      if (takeDefinition(&defs, statement, length, defAlias.data()) !=
          RC_SUCCESS)
        return RC_NO_MEMORY;
      continue;
    }
    if (findImageOperator(statement, defs, search)) break;
  }
  if (pipesThroughFilter(statement)) return RC_NOT_MINE;

  if (std::strncmp(statement, "gsave", 5) == 0) ++search.operandOffset;
  const int32_t offset = search.operandOffset;

  const int32_t width = resolveOperand(statement, offset + 1, offset + 4, defs);
  if (width <= 0) return RC_NOT_MINE;
  info->width = width;
  const int32_t height =
      resolveOperand(statement, offset + 2, offset + 9, defs);
  if (height <= 0) return RC_NOT_MINE;
  info->height = height;
  const int32_t bits = resolveOperand(statement, offset + 3, 0, defs);
  if (bits <= 0) return RC_NOT_MINE;

  // componentCount is at most 255 - 48, so the product stays small.
  const int32_t bitsPerPixel = bits == 8 ? search.componentCount * 8 : bits;
  info->bitsPerPixel = bitsPerPixel;
  info->format = EPS_FORMAT_RASTER;
  // Unsigned 32-bit arithmetic, wrapping as the host's record does.
  const uint32_t rowBits =
      static_cast<uint32_t>(width) * static_cast<uint32_t>(bitsPerPixel) + 31u;
  info->imageSize = 4u * (rowBits / 32u) * static_cast<uint32_t>(height);
  std::memcpy(info->compression, "None", 5);
  return RC_SUCCESS;
}

}  // namespace

int32_t parseOperand(const char* word) {
  int64_t value = 0;
  for (const char* p = word; *p; ++p) {
    const char c = *p;
    if (c == '[' || c == ']') continue;
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return -1;
  }
  return static_cast<int32_t>(value);
}

int32_t describeTextEps(KrnHandle file, char* buffer, FileInfo* info) {
  if (std::memcmp(buffer, "%!PS", 4) != 0) return RC_NOT_MINE;
  return analyseText(file, buffer, info);
}
