/*
 * Provides the evaluator's storage: a block allocator, a table that gives each distinct name one
 * index, and hash dictionaries keyed by objects. Names and dictionaries take their memory from
 * vmAlloc, so it is charged to the budget and vmReleaseAll can give it back in one sweep. Call
 * vmInit before anything else. The dictionary functions compare keys as they are given, so a key
 * from a program goes through dictNormaliseKey first, which turns strings into names and whole
 * reals into integers. Both tables use linear probing with a mask, so their slot counts must be
 * powers of two.
 */
#include "ps/vm.h"

#include <cstring>

#include "ps/bounds.h"

// Header in front of a large block or a chunk. The tag comes last so that it fills the 8 bytes
// just before the caller's memory, where vmFree looks for it whatever the block's kind.
struct PsBlock {
  PsBlock* prev;
  PsBlock* next;
  size_t size;  // of the whole block, header included, as charged
  uint64_t tag; // BLOCK_TAG; the tag of a small block is 0
};
static_assert(sizeof(PsBlock) % 8 == 0, "blocks keep doubles aligned");

namespace {

constexpr uint64_t BLOCK_TAG = 0x50534B42u;

// Zeroes a small block through the C library's memset, which the compiler
// would otherwise inline as `rep stos`, whose start costs more than
// clearing the few hundred bytes of a dictionary's slots.
void* (*const volatile clearBytes)(void*, int, size_t) = std::memset;
inline void zero(void* at, size_t size) { clearBytes(at, 0, size); }
constexpr size_t SMALL = 2048;        // blocks up to this size come from chunks
constexpr size_t CHUNK = 32u << 10;   // bytes of a chunk

void* takeLarge(PsVm* vm, size_t size, bool clear) {
  // Keeps the addition of the header from wrapping to a small total.
  if (size > SIZE_MAX - sizeof(PsBlock)) return nullptr;
  const size_t total = size + sizeof(PsBlock);
  // A request over the budget returns null with short_ still false; a failed allocation within the
  // budget sets it below. That flag is how a caller tells the two apart.
  if (total > vm->budget->bytesLeft) return nullptr;
  auto* block = static_cast<PsBlock*>(clear ? psAllocClear(vm->budget, total)
                                            : psAlloc(vm->budget, total));
  if (!block) {
    vm->short_ = true;
    return nullptr;
  }
  block->prev = nullptr;
  block->next = vm->blocks;
  block->size = total;
  block->tag = BLOCK_TAG;
  if (vm->blocks) vm->blocks->prev = block;
  vm->blocks = block;
  return block + 1;
}

}  // namespace

void vmInit(PsVm* vm, PsBudget* budget) {
  std::memset(vm, 0, sizeof *vm);
  vm->budget = budget;
}

// Memory comes back uncleared unless `clear` is set. short_ is reset on each call, so it describes
// the latest allocation only.
void* vmAlloc(PsVm* vm, size_t size, bool clear) {
  vm->short_ = false;
  if (size > SMALL) return takeLarge(vm, size, clear);
  // A small block: an 8-byte tag of 0, then the bytes, rounded to 8.
  const size_t need = 8 + ((size + 7) & ~size_t{7});
  // For 13 bytes `need` is 8 + 16 = 24. When the chunk is too short its remainder is abandoned,
  // but the old chunk stays on the block list until vmReleaseAll. The largest small block needs
  // 2056 bytes, so a new chunk always has room.
  if (need > vm->chunkLeft) {
    auto* chunk = static_cast<uint8_t*>(takeLarge(vm, CHUNK, false));
    if (!chunk) return nullptr;
    vm->chunkNext = chunk;
    vm->chunkLeft = CHUNK;
  }
  uint8_t* at = vm->chunkNext;
  vm->chunkNext += need;
  vm->chunkLeft -= need;
  std::memset(at, 0, 8);
  if (clear) zero(at + 8, need - 8);
  return at + 8;
}

// Takes only pointers that vmAlloc returned, or null, since it reads the 8 bytes before them.
// Freeing a small block does nothing: its bytes are neither reused nor credited to the budget.
void vmFree(PsVm* vm, void* memory) {
  if (!memory) return;
  uint64_t tag;
  std::memcpy(&tag, static_cast<uint8_t*>(memory) - 8, sizeof tag);
  if (tag != BLOCK_TAG) return;  // a small block: it goes with its chunk
  PsBlock* block = static_cast<PsBlock*>(memory) - 1;
  if (block->prev) block->prev->next = block->next;
  else vm->blocks = block->next;
  if (block->next) block->next->prev = block->prev;
  psFree(vm->budget, block, block->size);
}

void vmReleaseAll(PsVm* vm) {
  PsBlock* block = vm->blocks;
  while (block) {
    // Read before the free, because the link lies inside the block being released.
    PsBlock* next = block->next;
    psFree(vm->budget, block, block->size);
    block = next;
  }
  // Chunks, the name array and the name index were themselves on the list, so the pointers to them
  // are cleared as well. A second call then finds nothing to free.
  vm->blocks = nullptr;
  vm->chunkNext = nullptr;
  vm->chunkLeft = 0;
  vm->names = nullptr;
  vm->nameIndex = nullptr;
  vm->nameCount = vm->nameCapacity = vm->nameIndexSlots = 0;
}

uint8_t* vmString(PsVm* vm, uint32_t length) {
  // A zero-length string still gets a (one-byte) block, so that its bytes
  // pointer is never null.
  return static_cast<uint8_t*>(vmAlloc(vm, length ? length : 1, true));
}

PsObject* vmArray(PsVm* vm, uint32_t length) {
  auto* a = static_cast<PsObject*>(
      vmAlloc(vm, (length ? length : 1) * sizeof(PsObject), true));
  // Zeroed objects are nulls.
  return a;
}

// ---- Names -------------------------------------------------------------------
namespace {

// The result is stored in the name's entry, so growing the index does not have to read the text
// again.
uint32_t hashBytes(const uint8_t* text, uint32_t length) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (uint32_t i = 0; i < length; ++i) {
    h ^= text[i];
    h *= 16777619u;
  }
  return h;
}

// Doubles the index, starting at 1024 slots, and enters each name again under the new mask. The
// old index is freed only after the new one is filled, so a failed allocation leaves the table
// usable.
bool growNameIndex(PsVm* vm) {
  const uint32_t slots = vm->nameIndexSlots ? vm->nameIndexSlots * 2 : 1024;
  auto* index = static_cast<uint32_t*>(vmAlloc(vm, slots * sizeof(uint32_t), true));
  if (!index) return false;
  for (uint32_t e = 0; e < vm->nameCount; ++e) {
    uint32_t s = vm->names[e].hash & (slots - 1);
    while (index[s]) s = (s + 1) & (slots - 1);
    // Slots hold the entry number plus one, because 0 marks an empty slot: name 0 is stored as 1.
    index[s] = e + 1;
  }
  vmFree(vm, vm->nameIndex);
  vm->nameIndex = index;
  vm->nameIndexSlots = slots;
  return true;
}

}  // namespace

// Finds the name or adds it, with a copy of its text, so that equal texts get equal indexes. False
// means out of memory.
bool vmName(PsVm* vm, const uint8_t* text, uint32_t length, uint32_t* index) {
  const uint32_t h = hashBytes(text, length);
  if (vm->nameIndexSlots) {
    uint32_t s = h & (vm->nameIndexSlots - 1);
    // Ends at an empty slot at the latest; there is one because the index is at most half full.
    // With 1024 slots, the 513th name makes it grow.
    while (uint32_t e = vm->nameIndex[s]) {
      const PsNameEntry& n = vm->names[e - 1];
      if (n.hash == h && n.length == length &&
          (length == 0 || std::memcmp(n.text, text, length) == 0)) {
        *index = e - 1;
        return true;
      }
      s = (s + 1) & (vm->nameIndexSlots - 1);
    }
  }
  // A new name.  The index stays at most half full.
  if ((vm->nameCount + 1) * 2 > vm->nameIndexSlots && !growNameIndex(vm))
    return false;
  // Growing moves the entry array but keeps the indexes, so indexes may be held for long while
  // references to entries may not.
  if (vm->nameCount == vm->nameCapacity) {
    const uint32_t capacity = vm->nameCapacity ? vm->nameCapacity * 2 : 512;
    auto* names = static_cast<PsNameEntry*>(
        vmAlloc(vm, capacity * sizeof(PsNameEntry)));
    if (!names) return false;
    if (vm->nameCount)
      std::memcpy(names, vm->names, vm->nameCount * sizeof(PsNameEntry));
    vmFree(vm, vm->names);
    vm->names = names;
    vm->nameCapacity = capacity;
  }
  auto* copy = static_cast<uint8_t*>(vmAlloc(vm, length ? length : 1));
  if (!copy) return false;
  if (length) std::memcpy(copy, text, length);
  // The count rises only after the text copy has succeeded, so a failure above leaves no half-made
  // entry.
  const uint32_t e = vm->nameCount++;
  vm->names[e] = {copy, length, h};
  // Probed afresh, since growNameIndex may have replaced the index since the search above.
  uint32_t s = h & (vm->nameIndexSlots - 1);
  while (vm->nameIndex[s]) s = (s + 1) & (vm->nameIndexSlots - 1);
  vm->nameIndex[s] = e + 1;
  *index = e;
  return true;
}

// Does the work of vmName on a table of fixed size, without allocating. The text is not copied:
// the pointer is kept, so it must outlive the seed and every PsVm filled from it. False means the
// seed is full.
bool vmSeedName(PsNameSeed* seed, const char* text, uint32_t* index) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  const auto length = static_cast<uint32_t>(std::strlen(text));
  const uint32_t h = hashBytes(bytes, length);
  constexpr uint32_t SLOTS = 2 * PsNameSeed::CAPACITY;
  uint32_t s = h & (SLOTS - 1);
  while (uint32_t e = seed->index[s]) {
    const PsNameEntry& n = seed->names[e - 1];
    if (n.hash == h && n.length == length && std::memcmp(n.text, bytes, length) == 0) {
      *index = e - 1;
      return true;
    }
    s = (s + 1) & (SLOTS - 1);
  }
  if (seed->count == PsNameSeed::CAPACITY) return false;
  const uint32_t e = seed->count++;
  seed->names[e] = {bytes, length, h};
  seed->index[s] = e + 1;
  *index = e;
  return true;
}

// Fills a PsVm that has no names yet with a copy of the seed's tables, so names keep the indexes
// they had in the seed. The entries still point to the seed's texts.
bool vmNamesFromSeed(PsVm* vm, const PsNameSeed& seed) {
  constexpr uint32_t SLOTS = 2 * PsNameSeed::CAPACITY;
  vm->names = static_cast<PsNameEntry*>(vmAlloc(vm, PsNameSeed::CAPACITY * sizeof(PsNameEntry)));
  vm->nameIndex = static_cast<uint32_t*>(vmAlloc(vm, SLOTS * sizeof(uint32_t)));
  if (!vm->names || !vm->nameIndex) return false;
  std::memcpy(vm->names, seed.names, seed.count * sizeof(PsNameEntry));
  std::memcpy(vm->nameIndex, seed.index, sizeof seed.index);
  // The counts are set last; if an allocation fails, the new table still counts as empty.
  vm->nameCount = seed.count;
  vm->nameCapacity = PsNameSeed::CAPACITY;
  vm->nameIndexSlots = SLOTS;
  return true;
}

bool vmName(PsVm* vm, const char* text, uint32_t* index) {
  return vmName(vm, reinterpret_cast<const uint8_t*>(text),
                static_cast<uint32_t>(std::strlen(text)), index);
}

// The reference is good until a new name makes the entry array grow. The index is not checked
// against nameCount.
const PsNameEntry& vmNameText(const PsVm* vm, uint32_t index) {
  return vm->names[index];
}

// ---- Dictionaries ------------------------------------------------------------
namespace {

// Reduces a key to 64 bits for hashing and comparing. Different types can share a value, such as
// integer 1 and true, so keyHash and sameKey take the type into account as well.
uint64_t keyBits(const PsObject& key) {
  switch (key.type) {
    case PS_NAME: return key.name;
    case PS_INTEGER: return static_cast<uint32_t>(key.integer);
    case PS_BOOLEAN: return key.boolean ? 1 : 0;
    case PS_REAL: {
      uint64_t bits;
      std::memcpy(&bits, &key.real, sizeof bits);
      return bits;
    }
    case PS_MARK: return 0;
    case PS_OPERATOR: return key.op;
    default:  // composite: by identity of its storage
      return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key.bytes)) ^
             (static_cast<uint64_t>(key.length) << 40);
  }
}

uint32_t keyHash(const PsObject& key) {
  // The multiplication spreads small, consecutive name indexes, and the fold below brings the high
  // half into the low bits that the mask keeps.
  uint64_t x = keyBits(key) * 0x9E3779B97F4A7C15ull + key.type;
  return static_cast<uint32_t>(x >> 32) ^ static_cast<uint32_t>(x);
}

// For composite keys the length is compared separately, because keyBits mixes address and length
// by exclusive or and two different pairs could give the same bits. The first test relies on the
// simple types being numbered up to PS_NAME.
bool sameKey(const PsObject& a, const PsObject& b) {
  return a.type == b.type && keyBits(a) == keyBits(b) &&
         (a.type <= PS_NAME || a.type == PS_MARK || a.type == PS_OPERATOR ||
          a.length == b.length);
}

// True both for a slot never used and for one that dictRemove emptied; key.spare is 0 in the first
// and 1 in the second.
bool isFree(const PsDictEntry& e) { return e.key.type == PS_NULL; }

// The slot holding the key, or (when absent) the first free slot on its
// probe sequence: a removed slot before it if any.  Names, the keys of
// nearly every dictionary, compare by their index alone.
PsDictEntry* probe(const PsDict* dict, const PsObject& key, bool* found) {
  const uint32_t mask = dict->capacity - 1;
  uint32_t s = keyHash(key) & mask;
  PsDictEntry* reuse = nullptr;
  const bool name = key.type == PS_NAME;
  for (uint32_t n = 0; n < dict->capacity; ++n) {
    PsDictEntry* e = &dict->slots[s];
    if (isFree(*e)) {
      // Only a never-used slot ends the search. A removed one does not, since the key may have
      // been placed further along while that slot was taken.
      if (e->key.spare == 0) {
        *found = false;
        return reuse ? reuse : e;
      }
      if (!reuse) reuse = e;
    } else if (name ? e->key.type == PS_NAME && e->key.name == key.name
                    : sameKey(e->key, key)) {
      *found = true;
      return e;
    }
    s = (s + 1) & mask;
  }
  *found = false;
  // Null if no slot is free, which dictPut has to check for.
  return reuse;
}

// Moves the live entries into a cleared table. The capacity may be the same as before, which just
// sheds removed slots. Pointers to values in the old table are no longer good afterwards.
bool rehash(PsVm* vm, PsDict* dict, uint32_t capacity) {
  auto* slots = static_cast<PsDictEntry*>(
      vmAlloc(vm, capacity * sizeof(PsDictEntry), true));
  if (!slots) return false;
  PsDictEntry* old = dict->slots;
  const uint32_t oldCapacity = dict->capacity;
  dict->slots = slots;
  dict->capacity = capacity;
  // Removed slots are not carried over, so the slots in use equal the live entries again.
  dict->used = dict->count;
  for (uint32_t i = 0; i < oldCapacity; ++i) {
    if (isFree(old[i])) continue;
    bool found;
    PsDictEntry* e = probe(dict, old[i].key, &found);
    *e = old[i];
  }
  vmFree(vm, old);
  return true;
}

}  // namespace

PsDict* vmDict(PsVm* vm, uint32_t maxLength) {
  auto* dict = static_cast<PsDict*>(vmAlloc(vm, sizeof(PsDict), true));
  if (!dict) return nullptr;
  uint32_t capacity = 8;
  // Capped so that a huge requested length does not reserve a huge table. For 100 entries, 128
  // slots allow only 96, so the loop goes on to 256, which allow 192.
  const uint32_t want = maxLength < psbounds::DICT_ENTRIES ? maxLength : psbounds::DICT_ENTRIES;
  while (capacity / 4 * 3 < want) capacity *= 2;
  dict->slots = static_cast<PsDictEntry*>(
      vmAlloc(vm, capacity * sizeof(PsDictEntry), true));
  if (!dict->slots) {
    vmFree(vm, dict);
    return nullptr;
  }
  dict->capacity = capacity;
  // Stored as asked for, without the cap. dictPut does not test it; its limit is DICT_ENTRIES.
  dict->maxLength = maxLength;
  return dict;
}

// Sets up a dictionary over slots the caller provides. They must already be zeroed, as only the
// record is cleared here. With 64 slots maxLength is 48, the most dictPut fills before it rebuilds
// the table through the PsVm.
void dictInitFixed(PsDict* dict, PsDictEntry* slots, uint32_t capacity) {
  std::memset(dict, 0, sizeof *dict);
  dict->slots = slots;
  dict->capacity = capacity;
  dict->maxLength = capacity / 4 * 3;
}

PsDict* vmDictCopy(PsVm* vm, const PsDict& model, uint32_t maxLength) {
  auto* dict = static_cast<PsDict*>(vmAlloc(vm, sizeof(PsDict), true));
  if (!dict) return nullptr;
  dict->slots = static_cast<PsDictEntry*>(vmAlloc(vm, model.capacity * sizeof(PsDictEntry)));
  if (!dict->slots) {
    vmFree(vm, dict);
    return nullptr;
  }
  // The slots are copied in place, removed ones included, so probe sequences stay valid without
  // rehashing. Composite values go on sharing their storage with the model.
  std::memcpy(dict->slots, model.slots, model.capacity * sizeof(PsDictEntry));
  dict->capacity = model.capacity;
  dict->count = model.count;
  dict->used = model.used;
  dict->maxLength = maxLength;
  return dict;
}

PsDictResult dictNormaliseKey(PsVm* vm, PsObject* key) {
  if (key->type == PS_NAME) {
    // Literal and executable forms of a name become the same key.
    key->flags = 0;
    key->spare = 0;
    key->length = 0;
    return PS_DICT_OK;
  }
  if (key->type == PS_NULL) return PS_DICT_BAD_KEY;
  if (key->type == PS_STRING) {
    uint32_t n;
    if (key->length > psbounds::NAME_LENGTH) return PS_DICT_FULL;
    if (!vmName(vm, key->bytes, key->length, &n)) return PS_DICT_NO_MEMORY;
    *key = psName(n, false);
  } else if (key->type == PS_REAL) {
    const double r = key->real;
    // The range is tested first because converting a double outside int32_t is undefined. 3.0
    // becomes the integer 3 and -0.0 becomes 0, while 2.5 stays real.
    if (r >= -2147483648.0 && r <= 2147483647.0 &&
        static_cast<double>(static_cast<int32_t>(r)) == r)
      *key = psInt(static_cast<int32_t>(r));
  }
  // Attributes do not make keys different.
  key->flags = 0;
  key->spare = 0;
  // keyBits mixes the length into composite keys, so a leftover value in this field would make
  // equal keys differ.
  if (key->type != PS_STRING && key->type != PS_ARRAY) key->length = 0;
  return PS_DICT_OK;
}

// The pointer leads into the slots, so it holds only until the table is rebuilt or the key
// removed. Null when the key is absent.
PsObject* dictFind(const PsDict* dict, const PsObject& key) {
  bool found;
  PsDictEntry* e = probe(dict, key, &found);
  return found ? &e->value : nullptr;
}

PsObject* dictFindName(const PsDict* dict, uint32_t name) {
  return dictFindNameHashed(dict, name, psNameHash(name));
}

// Depends on the name alone and not on a dictionary's capacity, so one value serves for lookups in
// several dictionaries.
uint32_t psNameHash(uint32_t name) { return keyHash(psName(name, false)); }

// The walk of probe reduced to name keys. `hash` must be psNameHash(name), or the search starts at
// the wrong slot.
PsObject* dictFindNameHashed(const PsDict* dict, uint32_t name, uint32_t hash) {
  const uint32_t mask = dict->capacity - 1;
  uint32_t s = hash & mask;
  for (uint32_t n = 0; n < dict->capacity; ++n) {
    PsDictEntry* e = &dict->slots[s];
    if (e->key.type == PS_NAME) {
      if (e->key.name == name) return &e->value;
    } else if (e->key.type == PS_NULL && e->key.spare == 0) {
      return nullptr;
    }
    s = (s + 1) & mask;
  }
  return nullptr;
}

PsDictResult dictPut(PsVm* vm, PsDict* dict, const PsObject& key,
                     const PsObject& value) {
  bool found;
  PsDictEntry* e = probe(dict, key, &found);
  if (found) {
    e->value = value;
    return PS_DICT_OK;
  }
  // Tested only for new keys, so a value can still be replaced in a dictionary that is full.
  if (dict->count >= psbounds::DICT_ENTRIES) return PS_DICT_FULL;
  // A new key (and perhaps moved slots) where lookups may have been.
  if (vm && dict->stacked) ++vm->dictEpoch;
  // Kept at most three quarters used, removed slots counted.
  if (!e || (dict->used + 1) > dict->capacity / 4 * 3) {
    // With 8 slots the limit is 6 used. Six live entries double the table to 16; three live and
    // three removed keep it at 8 and only clear out the removed ones.
    const uint32_t capacity =
        (dict->count + 1) > dict->capacity / 2 ? dict->capacity * 2 : dict->capacity;
    if (!rehash(vm, dict, capacity)) return PS_DICT_NO_MEMORY;
    // The earlier slot pointer refers to the old table, so the place is looked up again.
    e = probe(dict, key, &found);
  }
  // A reused removed slot was counted in `used` when it was first filled.
  if (e->key.spare == 0) ++dict->used;
  e->key = key;
  e->key.spare = 0;
  e->value = value;
  ++dict->count;
  return PS_DICT_OK;
}

PsDictResult dictPutName(PsVm* vm, PsDict* dict, const char* name,
                         const PsObject& value) {
  uint32_t n;
  if (!vmName(vm, name, &n)) return PS_DICT_NO_MEMORY;
  return dictPut(vm, dict, psName(n, false), value);
}

bool dictRemove(PsVm* vm, PsDict* dict, const PsObject& key) {
  bool found;
  PsDictEntry* e = probe(dict, key, &found);
  if (!found) return false;
  // A removal changes what a lookup through a stacked dictionary finds, so the epoch moves here as
  // it does for a new key.
  if (dict->stacked) ++vm->dictEpoch;
  e->key = psNull();
  // Marks the slot as removed, so that searches for keys placed beyond it go on. `used` stays as
  // it is until a rehash, and only `count` drops.
  e->key.spare = 1;
  e->value = psNull();
  --dict->count;
  return true;
}
