// The definition store of the image operator analysis: the definitions
// («/name value def») a file makes before its image, in file order, at most
// MAX_DEFINITIONS of them.  An entry's name is the text before its first
// blank; the first entry with a given name answers every lookup of that
// name, and a later entry of the same name is hidden.
//
// Two speed-ups stand behind the plain rule, which fuzz/fuzz_definitions.cpp
// checks them against (a walk from the first entry to the first match):
// - a name index, so that a lookup costs a hash, not a walk: lookups come
//   for every word of every statement the operator search walks, and a
//   large prolog has thousands of them;
// - the "barren" marks of the operator search (findImageOperator in
//   analysis.cpp), which any new entry forgets.
#ifndef EPSFILTER_READ_DEFINITIONS_H
#define EPSFILTER_READ_DEFINITIONS_H

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "read/statement.h"

constexpr int32_t MAX_DEFINITIONS = 500;

// Names longer than a word buffer can hold match no word: a word that long
// is never picked (pickWord answers PICK_TOO_LONG), so neither side of a
// comparison is ever cut down to a false match.
constexpr int32_t MAX_NAME_LENGTH = WORD_BUFFER_SIZE - 1;

// A set of entries, by number.
using DefinitionSet = std::bitset<MAX_DEFINITIONS>;

// The store.  Its fields are the implementation's (definitions.cpp); the
// functions below are its interface.  It owns the entries' texts and frees
// them when it goes.
struct DefinitionStore {
  static constexpr int32_t INDEX_SLOTS = 1024;  // a power of two > 2 x 500
  static constexpr int16_t EMPTY = -1;
  static constexpr int32_t NO_NAME = -1;

  // Entry e's text: its name, then, if it has a value, a blank and the
  // value; zero-terminated.
  std::array<char*, MAX_DEFINITIONS> text{};
  std::array<int32_t, MAX_DEFINITIONS> nameLength{};  // NO_NAME: matches none
  // Open addressing: each name that some entry has, mapped to the first
  // entry that has it.  A hidden entry is never indexed.
  std::array<int16_t, INDEX_SLOTS> index;
  std::bitset<256> firstBytes;  // first bytes of the indexed names
  int32_t count = 0;
  // barrenAt[e] == count: e was marked barren with the store as it stands.
  std::array<int32_t, MAX_DEFINITIONS> barrenAt{};

  static_assert(INDEX_SLOTS >= 2 * MAX_DEFINITIONS &&
                    (INDEX_SLOTS & (INDEX_SLOTS - 1)) == 0,
                "index: a power of two, at most half full");
  static_assert(MAX_DEFINITIONS <= INT16_MAX, "entry numbers fit int16_t");

  DefinitionStore() { index.fill(EMPTY); }
  ~DefinitionStore();
  DefinitionStore(const DefinitionStore&) = delete;
  DefinitionStore& operator=(const DefinitionStore&) = delete;
};

// Adds an entry named name whose value is value (none if empty), copying
// both.  RC_SUCCESS; also when the store is full, and then nothing is kept.
// RC_NO_MEMORY if the copy cannot be had.  An empty name, or one longer
// than MAX_NAME_LENGTH, is kept but matches no lookup.
int32_t addDefinition(DefinitionStore* defs, std::string_view name,
                      std::string_view value);

// The first entry named by the length bytes at name, or -1.
int32_t findDefinition(const DefinitionStore& defs, const char* name,
                       size_t length);

// Entry e's value (the empty text for none).
const char* definitionValue(const DefinitionStore& defs, int32_t e);

// Copies the first word of entry e's value into word (WORD_BUFFER_SIZE
// bytes), as pickWord(text, word, 2) does on the entry's text: 1, or -1 if
// the value is empty, or PICK_TOO_LONG.
int32_t definitionSecondWord(const DefinitionStore& defs, int32_t e,
                             char* word);

// The operator search's finding that searching entry e's value meets no
// entry but e and no operator.  It holds only for the store as it stands
// when it was marked: any entry added since forgets it.
void markBarren(DefinitionStore* defs, int32_t e);
bool isBarren(const DefinitionStore& defs, int32_t e);

#endif
