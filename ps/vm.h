// The memory of one evaluation: every block it takes is charged to its
// PsBudget and linked into one list, so that the whole of it goes back to
// the kernel when the evaluation ends, whichever way it ends.  On top of it:
// the name table and the dictionaries.
#ifndef EPSFILTER_PS_VM_H
#define EPSFILTER_PS_VM_H

#include <cstddef>
#include <cstdint>

#include "ps/budget.h"
#include "ps/object.h"

struct PsBlock;

struct PsNameEntry {
  const uint8_t* text;
  uint32_t length;
  uint32_t hash;
};

struct PsVm {
  PsBudget* budget;
  PsBlock* blocks;  // every live block (and chunk), newest first
  // Small blocks are cut from chunks: most objects of a program are a few
  // bytes, and a kernel allocation each would cost more than the object.
  uint8_t* chunkNext;
  size_t chunkLeft;
  bool short_;      // the kernel (not the budget) refused a block
  // Names: entries in order of creation, and an open-addressing index.
  PsNameEntry* names;
  uint32_t nameCount, nameCapacity;
  uint32_t* nameIndex;  // entry + 1; 0 is free
  uint32_t nameIndexSlots;
  // Moves on whenever a name lookup through the dictionary stack could
  // find another entry than before: a key added to or removed from a
  // dictionary that has been on the stack, or its slots moved (the
  // evaluator changes it as well when the stack itself changes).  Name
  // lookups keep what they found with the epoch they found it in.
  uint64_t dictEpoch;
};

void vmInit(PsVm* vm, PsBudget* budget);
// Releases every block the evaluation still holds.
void vmReleaseAll(PsVm* vm);

// A block of `size` bytes (zeroed when `clear`), or null when the budget or
// the kernel is short (vm->short_ tells the two apart).  A small block lives
// until the evaluation ends (vmFree leaves it); a large one is returned to
// the kernel by vmFree.
void* vmAlloc(PsVm* vm, size_t size, bool clear = false);
void vmFree(PsVm* vm, void* block);

// Storage for a new string or array; null when out of memory.
uint8_t* vmString(PsVm* vm, uint32_t length);
PsObject* vmArray(PsVm* vm, uint32_t length);

// The name's index, made on first use; false when out of memory.
bool vmName(PsVm* vm, const uint8_t* text, uint32_t length, uint32_t* index);

// A name table made once for the process from names in static storage (the
// operators'), so that an evaluation starts from a copy of it instead of
// interning every operator's name again.
struct PsNameSeed {
  static constexpr uint32_t CAPACITY = 1024;
  PsNameEntry names[CAPACITY];
  uint32_t count;
  uint32_t index[2 * CAPACITY];  // as PsVm::nameIndex, 2 * CAPACITY slots
};
// Adds a name (its text stays where it is); its index, an earlier one for a
// name given twice.  False when the seed is full.
bool vmSeedName(PsNameSeed* seed, const char* text, uint32_t* index);
// Starts the (empty) name table of vm as a copy of the seed.
bool vmNamesFromSeed(PsVm* vm, const PsNameSeed& seed);
bool vmName(PsVm* vm, const char* text, uint32_t* index);
const PsNameEntry& vmNameText(const PsVm* vm, uint32_t index);

// ---- Dictionaries ----------------------------------------------------------
struct PsDictEntry {
  PsObject key;    // PS_NULL: free slot (spare = 1: a removed entry)
  PsObject value;
};

struct PsDict {
  PsDictEntry* slots;
  uint32_t capacity;   // a power of two
  uint32_t count;      // live entries
  uint32_t used;       // live and removed slots
  uint32_t maxLength;  // as the program asked, for `maxlength`
  bool readonly;
  bool stacked;        // has been on the dictionary stack: its changes of
                       // keys move PsVm::dictEpoch
};

enum PsDictResult { PS_DICT_OK = 0, PS_DICT_NO_MEMORY = -1, PS_DICT_FULL = -2,
                    PS_DICT_BAD_KEY = -3 };

PsDict* vmDict(PsVm* vm, uint32_t maxLength);
// A dictionary over caller-owned slots (capacity a power of two, zeroed),
// for tables built outside an evaluation; it must never need to grow.
void dictInitFixed(PsDict* dict, PsDictEntry* slots, uint32_t capacity);
// A new dictionary of the evaluation holding a copy of `model`'s entries.
PsDict* vmDictCopy(PsVm* vm, const PsDict& model, uint32_t maxLength);
// Keys: a string key stands for the name of its text; a real of integer
// value for that integer.  Null is no key.
PsDictResult dictNormaliseKey(PsVm* vm, PsObject* key);
// Lookup with a normalised key; null if absent.
PsObject* dictFind(const PsDict* dict, const PsObject& key);
PsObject* dictFindName(const PsDict* dict, uint32_t name);
// The same with the name's hash already known (psNameHash), for lookups
// through the dictionary stack, which probe several dictionaries for one
// name.
uint32_t psNameHash(uint32_t name);
PsObject* dictFindNameHashed(const PsDict* dict, uint32_t name, uint32_t hash);
PsDictResult dictPut(PsVm* vm, PsDict* dict, const PsObject& key,
                     const PsObject& value);
PsDictResult dictPutName(PsVm* vm, PsDict* dict, const char* name,
                         const PsObject& value);
bool dictRemove(PsVm* vm, PsDict* dict, const PsObject& key);

#endif
