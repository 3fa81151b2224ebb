// The objects of the PostScript evaluator.  An object is a 16-byte value:
// simple objects (numbers, booleans, names, marks, null, operators) carry
// their value; composite objects (strings, arrays, dictionaries, files)
// point into storage the evaluation's memory (ps/vm.h) owns, so that copies
// share it as PostScript requires.  A string or array object is a view:
// getinterval gives another view of the same bytes or elements.
#ifndef EPSFILTER_PS_OBJECT_H
#define EPSFILTER_PS_OBJECT_H

#include <cstddef>
#include <cstdint>

enum PsType : uint8_t {
  PS_NULL = 0,
  PS_INTEGER,
  PS_REAL,
  PS_BOOLEAN,
  PS_NAME,
  PS_STRING,
  PS_ARRAY,      // arrays and packed arrays (PS_FLAG_PACKED)
  PS_DICT,
  PS_MARK,
  PS_OPERATOR,
  PS_FILE,
  PS_SAVE,
  PS_FONTID,
  PS_GSTATE,
  PS_TYPE_COUNT
};

enum : uint8_t {
  PS_FLAG_EXEC = 1,      // executable (otherwise literal)
  PS_FLAG_READONLY = 2,  // readonly, executeonly or noaccess was applied
  PS_FLAG_PACKED = 4,    // a packed array
  PS_FLAG_HEX = 8        // a string written as <hex> or <~ascii85~>
};

struct PsDict;
struct PsFile;
struct PsGState;

struct PsObject {
  uint8_t type;
  uint8_t flags;
  uint16_t spare;
  uint32_t length;  // string: bytes; array: elements
  union {
    int32_t integer;
    double real;
    bool boolean;
    uint32_t name;      // index in the name table
    uint32_t op;        // index in the operator table
    uint32_t level;     // save: gsave depth at the save
    uint8_t* bytes;     // string
    PsObject* elements; // array
    PsDict* dict;
    PsFile* file;
    PsGState* gstate;
  };
};
static_assert(sizeof(PsObject) == 16, "objects stay small");

inline PsObject psNull() {
  PsObject o{};
  o.type = PS_NULL;
  return o;
}
inline PsObject psInt(int32_t v) {
  PsObject o{};
  o.type = PS_INTEGER;
  o.integer = v;
  return o;
}
// Reals are kept at the single precision PostScript interpreters use, so
// that computed sizes round as they do there.
inline PsObject psReal(double v) {
  PsObject o{};
  o.type = PS_REAL;
  o.real = static_cast<double>(static_cast<float>(v));
  return o;
}
inline PsObject psBool(bool v) {
  PsObject o{};
  o.type = PS_BOOLEAN;
  o.boolean = v;
  return o;
}
inline PsObject psMark() {
  PsObject o{};
  o.type = PS_MARK;
  return o;
}
inline PsObject psName(uint32_t index, bool executable) {
  PsObject o{};
  o.type = PS_NAME;
  o.flags = executable ? PS_FLAG_EXEC : 0;
  o.name = index;
  return o;
}
inline PsObject psString(uint8_t* bytes, uint32_t length) {
  PsObject o{};
  o.type = PS_STRING;
  o.length = length;
  o.bytes = bytes;
  return o;
}
inline PsObject psArray(PsObject* elements, uint32_t length) {
  PsObject o{};
  o.type = PS_ARRAY;
  o.length = length;
  o.elements = elements;
  return o;
}
inline PsObject psDictObject(PsDict* dict) {
  PsObject o{};
  o.type = PS_DICT;
  o.dict = dict;
  return o;
}
inline PsObject psFileObject(PsFile* file) {
  PsObject o{};
  o.type = PS_FILE;
  o.file = file;
  return o;
}
inline PsObject psOperator(uint32_t index) {
  PsObject o{};
  o.type = PS_OPERATOR;
  o.flags = PS_FLAG_EXEC;
  o.op = index;
  return o;
}

inline bool psIsExec(const PsObject& o) { return (o.flags & PS_FLAG_EXEC) != 0; }
inline bool psIsNumber(const PsObject& o) {
  return o.type == PS_INTEGER || o.type == PS_REAL;
}
inline double psNumber(const PsObject& o) {
  return o.type == PS_INTEGER ? static_cast<double>(o.integer) : o.real;
}
inline bool psIsProc(const PsObject& o) {
  return o.type == PS_ARRAY && psIsExec(o);
}

#endif
