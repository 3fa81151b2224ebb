// The definition store: the entries, their name index and the barren marks.
#include "read/definitions.h"

#include <cstring>

#include "frame/kernel.h"

namespace {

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
  if (length == 0 || length > MAX_NAME_LENGTH) return DefinitionStore::NO_NAME;
  return static_cast<int32_t>(length);
}

// The index slot that holds the entry named name, or the empty slot where
// it would go.  The table is never more than half full, so a slot is found.
size_t indexSlot(const DefinitionStore& defs, const char* name,
                 size_t length) {
  constexpr uint32_t MASK = DefinitionStore::INDEX_SLOTS - 1;
  for (uint32_t slot = nameHash(name, length) & MASK;;
       slot = (slot + 1) & MASK) {
    const int16_t entry = defs.index[slot];
    if (entry == DefinitionStore::EMPTY) return slot;
    if (defs.nameLength[entry] == static_cast<int32_t>(length) &&
        std::memcmp(defs.text[entry], name, length) == 0)
      return slot;
  }
}

// An entry whose name is already indexed stays hidden behind the first.
void indexEntry(DefinitionStore* defs, int32_t entry) {
  const int32_t length = defs->nameLength[entry];
  if (length == DefinitionStore::NO_NAME) return;
  const size_t slot =
      indexSlot(*defs, defs->text[entry], static_cast<size_t>(length));
  if (defs->index[slot] == DefinitionStore::EMPTY) {
    defs->index[slot] = static_cast<int16_t>(entry);
    defs->firstBytes.set(static_cast<uint8_t>(defs->text[entry][0]));
  }
}

}  // namespace

DefinitionStore::~DefinitionStore() {
  for (int32_t i = 0; i < count; ++i) krnFree(text[i]);
}

int32_t addDefinition(DefinitionStore* defs, std::string_view name,
                      std::string_view value) {
  if (defs->count >= MAX_DEFINITIONS) return RC_SUCCESS;
  // Both parts come from one statement of at most STATEMENT_BUFFER_SIZE
  // bytes, so the sum cannot wrap.
  const size_t length = name.size() + (value.empty() ? 0 : 1 + value.size());
  auto* copy = static_cast<char*>(krnAlloc(static_cast<uint32_t>(length + 1)));
  if (!copy) return RC_NO_MEMORY;
  if (!name.empty()) std::memcpy(copy, name.data(), name.size());
  if (!value.empty()) {
    copy[name.size()] = ' ';
    std::memcpy(copy + name.size() + 1, value.data(), value.size());
  }
  copy[length] = '\0';
  defs->text[defs->count] = copy;
  defs->nameLength[defs->count] = nameLengthOf(copy);
  indexEntry(defs, defs->count);
  ++defs->count;
  return RC_SUCCESS;
}

int32_t findDefinition(const DefinitionStore& defs, const char* name,
                       size_t length) {
  if (length == 0 || length > MAX_NAME_LENGTH ||
      !defs.firstBytes.test(static_cast<uint8_t>(name[0])))
    return -1;  // most words of a statement are no name: skip the hash
  return defs.index[indexSlot(defs, name, length)];
}

const char* definitionValue(const DefinitionStore& defs, int32_t e) {
  const char* entry = defs.text[e];
  const char* blank = std::strchr(entry, ' ');
  return blank ? blank + 1 : entry + std::strlen(entry);
}

int32_t definitionSecondWord(const DefinitionStore& defs, int32_t e,
                             char* word) {
  return pickWord(defs.text[e], word, 2);
}

void markBarren(DefinitionStore* defs, int32_t e) {
  defs->barrenAt[e] = defs->count;
}

bool isBarren(const DefinitionStore& defs, int32_t e) {
  return defs.barrenAt[e] == defs.count;
}
