// Image operator analysis: the description of a text EPS file.
//
// The file is read statement by statement.  Definitions («/name ... def»)
// are kept in a table of at most MAX_DEFINITIONS entries; every other
// statement that is not a comment is searched for "image" or "colorimage",
// directly or through the names defined so far, and in the first statement
// where the operator is found its width, height and bits operands are
// resolved.
#include "read/analysis.h"

#include <array>
#include <bitset>
#include <climits>
#include <cstring>
#include <string_view>

#include "frame/kernel.h"
#include "read/statement.h"

namespace {

constexpr int32_t MAX_DEFINITIONS = 500;
// defAlias holds at most this many bytes, plus its terminating zero.
constexpr int32_t ALIAS_CAPACITY = 11;

// Names longer than a word buffer can hold match no word: a word that long
// is never picked (pickWord answers PICK_TOO_LONG), so neither side of a
// comparison is ever cut down to a false match.
constexpr int32_t MAX_NAME_LENGTH = WORD_BUFFER_SIZE - 1;
constexpr int32_t NO_NAME = -1;

// The definitions met so far, in file order.  Each entry is the text of one
// definition statement without its "/" and its last four bytes; its name is
// its first word.  The first entry with a given name wins every lookup.
//
// Lookups come for every word of every statement the operator search walks
// (and a large prolog has thousands of them), so the names are indexed: an
// open-addressing hash table maps each name to the first entry that has it.
// An entry whose name is already indexed is hidden and never indexed.
struct DefinitionTable {
  static constexpr int32_t INDEX_SLOTS = 1024;  // a power of two > 2 x 500
  static constexpr int16_t EMPTY = -1;

  std::array<char*, MAX_DEFINITIONS> text{};
  std::array<int32_t, MAX_DEFINITIONS> nameLength{};  // NO_NAME: matches none
  std::array<int16_t, INDEX_SLOTS> index;
  std::bitset<256> firstBytes;  // first bytes of the indexed names
  int32_t count = 0;
  // barrenAt[e] == count: with the table as it stands, searching entry e's
  // value from its end meets no entry but e itself and no operator, so the
  // search that expands e ends there, not found.  A procedure called by
  // name line after line is then searched once, not once per line.  Any new
  // definition changes count and so forgets every such finding.
  std::array<int32_t, MAX_DEFINITIONS> barrenAt{};

  static_assert(INDEX_SLOTS >= 2 * MAX_DEFINITIONS &&
                    (INDEX_SLOTS & (INDEX_SLOTS - 1)) == 0,
                "index: a power of two, at most half full");
  static_assert(MAX_DEFINITIONS <= INT16_MAX, "entry numbers fit int16_t");

  DefinitionTable() { index.fill(EMPTY); }
  ~DefinitionTable() {
    for (int32_t i = 0; i < count; ++i) krnFree(text[i]);
  }
  DefinitionTable(const DefinitionTable&) = delete;
  DefinitionTable& operator=(const DefinitionTable&) = delete;
};

using EntrySet = std::bitset<MAX_DEFINITIONS>;

uint32_t nameHash(const char* name, size_t length) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < length; ++i) {
    h ^= static_cast<uint8_t>(name[i]);
    h *= 16777619u;
  }
  return h;
}

int32_t nameLengthOf(const char* entry) {
  const char* blank = std::strchr(entry, ' ');
  const size_t length = blank ? static_cast<size_t>(blank - entry)
                              : std::strlen(entry);
  if (length == 0 || length > MAX_NAME_LENGTH) return NO_NAME;
  return static_cast<int32_t>(length);
}

// The index slot that holds the entry named name, or the empty slot where
// it would go.  The table is never more than half full, so a slot is found.
size_t indexSlot(const DefinitionTable& defs, const char* name,
                 size_t length) {
  constexpr uint32_t MASK = DefinitionTable::INDEX_SLOTS - 1;
  for (uint32_t slot = nameHash(name, length) & MASK;;
       slot = (slot + 1) & MASK) {
    const int16_t entry = defs.index[slot];
    if (entry == DefinitionTable::EMPTY) return slot;
    if (defs.nameLength[entry] == static_cast<int32_t>(length) &&
        std::memcmp(defs.text[entry], name, length) == 0)
      return slot;
  }
}

// Index of the first entry named by the length bytes at word, or -1.
int32_t findEntry(const DefinitionTable& defs, const char* word,
                  size_t length) {
  if (length == 0 || length > MAX_NAME_LENGTH ||
      !defs.firstBytes.test(static_cast<uint8_t>(word[0])))
    return -1;  // most words of a statement are no name: skip the hash
  return defs.index[indexSlot(defs, word, length)];
}

int32_t findEntry(const DefinitionTable& defs, const char* word) {
  return findEntry(defs, word, std::strlen(word));
}

bool wordIs(const char* word, size_t length, std::string_view name) {
  return length == name.size() && std::memcmp(word, name.data(), length) == 0;
}

void indexEntry(DefinitionTable& defs, int32_t entry) {
  const int32_t length = defs.nameLength[entry];
  if (length == NO_NAME) return;
  const size_t slot =
      indexSlot(defs, defs.text[entry], static_cast<size_t>(length));
  if (defs.index[slot] == DefinitionTable::EMPTY) {
    defs.index[slot] = static_cast<int16_t>(entry);
    defs.firstBytes.set(static_cast<uint8_t>(defs.text[entry][0]));
  }
}

// The entry's value: its text behind the name and the blank after it.
const char* entryValue(const DefinitionTable& defs, int32_t i) {
  const char* entry = defs.text[i];
  const char* blank = std::strchr(entry, ' ');
  return blank ? blank + 1 : entry + std::strlen(entry);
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
// "def".  RC_SUCCESS, or RC_NO_MEMORY if the copy cannot be had.
//
// Beyond MAX_DEFINITIONS entries a definition makes no entry (its name stays
// unknown, as a later definition of a known name is hidden anyway); its
// "bind def" alias is still taken, so that reading goes on as it would.
// A name that cannot be held in defAlias (empty, or over ALIAS_CAPACITY
// bytes) is not remembered: defAlias keeps what it held.
int32_t addDefinition(DefinitionTable& defs, const char* statement,
                      size_t statementLength, char* defAlias) {
  const size_t length = statementLength >= 5 ? statementLength - 5 : 0;
  const char* from = statement + 1;

  const bool alias = hasAliasMarker(from, length);
  if (alias) {
    const char* blank =
        static_cast<const char*>(std::memchr(from, ' ', length));
    const size_t nameLength =
        blank ? static_cast<size_t>(blank - from) : length;
    if (nameLength > 0 && nameLength <= ALIAS_CAPACITY) {
      std::memcpy(defAlias, from, nameLength);
      defAlias[nameLength] = '\0';
    }
  }
  if (defs.count >= MAX_DEFINITIONS) return RC_SUCCESS;

  auto* copy = static_cast<char*>(krnAlloc(static_cast<uint32_t>(length + 1)));
  if (!copy) return RC_NO_MEMORY;
  std::memcpy(copy, from, length);
  copy[length] = '\0';
  if (alias) {
    // The entry becomes «name def»; the marker's eight bytes and the two
    // behind them guarantee the room.
    char* blank = std::strchr(copy, ' ');
    if (blank) std::memcpy(blank, " def", 5);
  }
  defs.text[defs.count] = copy;
  defs.nameLength[defs.count] = nameLengthOf(copy);
  indexEntry(defs, defs.count);
  ++defs.count;
  return RC_SUCCESS;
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
bool findImageOperator(char* statement, DefinitionTable& defs,
                       Search& search) {
  std::array<char, WORD_BUFFER_SIZE> word{};
  EntrySet expanded;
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
      const int32_t entry = findEntry(defs, last, wordLength);
      if (entry >= 0 && entry != current) barren = false;
      if (entry >= 0 && !expanded.test(static_cast<size_t>(entry))) {
        expanded.set(static_cast<size_t>(entry));
        text = entryValue(defs, entry);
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
        if (defs.barrenAt[entry] == defs.count) return false;
        current = entry;
        barren = true;
        continue;
      }
    }
    // Cut the last word and the blank before it, if a word stands before.
    if (start == 0) {
      if (current >= 0 && barren) defs.barrenAt[current] = defs.count;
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
                       int32_t fallback, const DefinitionTable& defs) {
  std::array<char, WORD_BUFFER_SIZE> word{};
  if (pickWord(statement, word.data(), position) != 1) return 0;
  bool fallbackOpen = fallback > 0;
  EntrySet followed;
  for (;;) {
    const int32_t value = parseOperand(word.data());
    if (value > 0) return value;
    if (value == 0 && fallbackOpen) {
      fallbackOpen = false;
      followed.reset();
      if (pickWord(statement, word.data(), fallback) != 1) return 0;
      continue;
    }
    const int32_t entry = findEntry(defs, word.data());
    if (entry < 0 || followed.test(static_cast<size_t>(entry))) return 0;
    followed.set(static_cast<size_t>(entry));
    if (pickWord(defs.text[entry], word.data(), 2) != 1) return 0;
  }
}

// The scan and the operand evaluation, on a file that begins with "%!PS".
int32_t analyseText(KrnHandle file, char* statement, FileInfo* info) {
  DefinitionTable defs;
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
      if (addDefinition(defs, statement, length, defAlias.data()) != RC_SUCCESS)
        return RC_NO_MEMORY;
      continue;
    }
    if (findImageOperator(statement, defs, search)) break;
  }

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
