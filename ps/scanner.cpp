/*
 * Turns PostScript source text into objects, one token a call. psScanToken wraps the scan with the
 * bookkeeping and the charges, scanToken assembles nested procedures without recursion, and
 * scanSimple picks a token's kind by its first byte. The bytes of strings, names and numbers
 * gather in the interpreter's one scratch buffer, so a token must be turned into an object before
 * the next one is read. Elements of procedures still open wait on a second shared store,
 * procObjects. A run of regular characters is tried as a number first and becomes an executable
 * name when psParseNumber refuses it.
 */
#include "ps/scanner.h"

#include <array>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "ps/binsection.h"
#include "ps/bounds.h"
#include "ps/whitespace.h"

namespace {

// C_REGULAR must stay 0: the table below is zero-filled and marks just the other two classes, so
// bytes from 128 up count as regular too.
enum CharClass : uint8_t { C_REGULAR, C_WHITE, C_DELIMITER };

// Built at compile time. The cast to uint8_t picks a constexpr overload of psIsWhite, not the
// int32_t one defined below, which reads this very table.
constexpr std::array<uint8_t, 256> CLASS = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    if (psIsWhite(static_cast<uint8_t>(c))) t[static_cast<size_t>(c)] = C_WHITE;
  for (char c : {'(', ')', '<', '>', '[', ']', '{', '}', '/', '%'})
    t[static_cast<uint8_t>(c)] = C_DELIMITER;
  return t;
}();

int32_t hexValue(int32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The scratch buffer holds the bytes of the string token being read.
int32_t scratchReserve(PsInterp* in, uint32_t length) {
  // The bound is tested on the length asked for, before the doubling, so the capacity itself may
  // end above the bound and the doubling cannot run away.
  if (length <= in->scratchCapacity) return PS_OK;
  if (length > psbounds::STRING_LENGTH) return PSF_BOUND;
  // Doubling keeps the copies few: with 256 bytes held, a request for 257 gives 512.
  uint32_t capacity = in->scratchCapacity ? in->scratchCapacity : 256;
  while (capacity < length) capacity *= 2;
  auto* grown = static_cast<uint8_t*>(vmAlloc(&in->vm, capacity));
  if (!grown) return psMemoryResult(in);
  // The whole old capacity is copied, since the count of bytes in use is known only to the
  // caller's Bytes. The old buffer is freed after that, so a failed allocation leaves it intact.
  if (in->scratchCapacity) std::memcpy(grown, in->scratch, in->scratchCapacity);
  vmFree(&in->vm, in->scratch);
  in->scratch = grown;
  in->scratchCapacity = capacity;
  return PS_OK;
}

// Only the length lives here; the bytes are in in->scratch, so two of these in use at once on one
// interpreter would overwrite each other. put goes through in->scratch each time because growing
// moves the buffer.
struct Bytes {
  PsInterp* in;
  uint32_t length = 0;
  int32_t put(uint8_t b) {
    if (length == in->scratchCapacity) PS_TRY(scratchReserve(in, length + 1));
    in->scratch[length++] = b;
    return PS_OK;
  }
};

int32_t finishString(PsInterp* in, const Bytes& bytes, uint8_t flags,
                     PsObject* out) {
  // The charge comes before the allocation, so a string over the budget is refused before memory
  // is taken for it.
  PS_TRY(psChargeBytes(in, bytes.length));
  PS_TRY(psNewString(in, bytes.length, out));
  if (bytes.length) std::memcpy(out->bytes, in->scratch, bytes.length);
  out->flags = flags;
  return PS_OK;
}

// After "(": up to the matching ")".
int32_t scanString(PsInterp* in, PsInput* input, PsObject* out) {
  Bytes bytes{in};
  // Starts at 1 for the "(" already taken. Inner parentheses are kept as bytes and the closing one
  // is not: "(a(b)c)" gives a(b)c.
  uint32_t depth = 1;
  for (;;) {
    int32_t c = inputGet(input);
    if (c < 0) return PSE_SYNTAXERROR;
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) break;
    } else if (c == '\r') {
      // An end of line in a string is a line feed, whatever its bytes.
      if (inputPeek(input) == '\n') inputGet(input);
      c = '\n';
    } else if (c == '\\') {
      c = inputGet(input);
      if (c < 0) return PSE_SYNTAXERROR;
      switch (c) {
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case '\r':  // a line continuation: nothing
          if (inputPeek(input) == '\n') inputGet(input);
          continue;
        case '\n':
          continue;
        default:
          if (c >= '0' && c <= '7') {
            int32_t v = c - '0';
            // Up to two more octal digits, peeked at first so that a character that is not one
            // stays in the input: "\101" is 1*64 + 0*8 + 1 = 65, "A", while "\58" is byte 5
            // followed by "8".
            for (int i = 0; i < 2; ++i) {
              const int32_t d = inputPeek(input);
              if (d < '0' || d > '7') break;
              inputGet(input);
              v = v * 8 + (d - '0');
            }
            // Three digits can reach 511; the high bit is dropped, so "\400" (256) gives 0.
            c = v & 0xFF;
          }
          // Any other character stands for itself ("\\", "\(", "\)").
          break;
      }
    }
    PS_TRY(bytes.put(static_cast<uint8_t>(c)));
  }
  return finishString(in, bytes, 0, out);
}

// After "<": hex digits up to ">".
int32_t scanHexString(PsInterp* in, PsInput* input, PsObject* out) {
  Bytes bytes{in};
  // The first digit of a pair waiting for its second, or -1 between pairs. White space may fall
  // between the two.
  int32_t high = -1;
  for (;;) {
    const int32_t c = inputGet(input);
    if (c < 0) return PSE_SYNTAXERROR;
    if (c == '>') break;
    if (CLASS[static_cast<uint8_t>(c)] == C_WHITE) continue;
    const int32_t v = hexValue(c);
    if (v < 0) return PSE_SYNTAXERROR;
    if (high < 0) {
      high = v;
    } else {
      PS_TRY(bytes.put(static_cast<uint8_t>(high * 16 + v)));
      high = -1;
    }
  }
  // An odd last digit counts as if a 0 followed: "<901fa>" gives the bytes 90, 1F and A0.
  if (high >= 0) PS_TRY(bytes.put(static_cast<uint8_t>(high * 16)));
  return finishString(in, bytes, PS_FLAG_HEX, out);
}

// After "<~": base-85 groups up to "~>".
int32_t scanAscii85String(PsInterp* in, PsInput* input, PsObject* out) {
  Bytes bytes{in};
  uint32_t group[5];
  int n = 0;
  for (;;) {
    const int32_t c = inputGet(input);
    if (c < 0) return PSE_SYNTAXERROR;
    if (CLASS[static_cast<uint8_t>(c)] == C_WHITE) continue;
    if (c == '~') {
      if (inputGet(input) != '>') return PSE_SYNTAXERROR;
      break;
    }
    // "z" stands for four zero bytes, and only between groups. Inside a group it falls through to
    // the range test, which refuses it as it lies above "u".
    if (c == 'z' && n == 0) {
      for (int i = 0; i < 4; ++i) PS_TRY(bytes.put(0));
      continue;
    }
    if (c < '!' || c > 'u') return PSE_SYNTAXERROR;
    group[n++] = static_cast<uint32_t>(c - '!');
    if (n == 5) {
      // 64 bits are needed to see the overflow: five digits reach 85^5 - 1 = 4437053124, more than
      // 32 bits hold, so "uuuuu" is a syntax error.
      uint64_t v = 0;
      for (uint32_t d : group) v = v * 85 + d;
      if (v > UINT32_MAX) return PSE_SYNTAXERROR;
      for (int i = 3; i >= 0; --i)
        PS_TRY(bytes.put(static_cast<uint8_t>(v >> (8 * i))));
      n = 0;
    }
  }
  // One digit has 85 values, too few for a byte, so it cannot end the string.
  if (n == 1) return PSE_SYNTAXERROR;
  if (n > 1) {
    // A last group of n digits gives n - 1 bytes: pad with the highest
    // digit and keep the leading bytes.
    for (int i = n; i < 5; ++i) group[i] = 84;
    // For "5l" the digits are 20 and 75; padded with three 84s they make 1090685999, whose top
    // byte is 65, and the string is "A".
    uint64_t v = 0;
    for (uint32_t d : group) v = v * 85 + d;
    if (v > UINT32_MAX) return PSE_SYNTAXERROR;
    for (int i = 0; i < n - 1; ++i)
      PS_TRY(bytes.put(static_cast<uint8_t>(v >> (8 * (3 - i)))));
  }
  return finishString(in, bytes, PS_FLAG_HEX, out);
}

// The bytes of a name or number: regular characters up to a delimiter or
// whitespace, which is taken too (with its line feed after a carriage
// return).
int32_t scanRegular(PsInput* input, Bytes* bytes) {
  for (;;) {
    // Peeks, so that a delimiter stays for the next token: in "add]" the "]" is still to be read.
    // The end of the input ends the token without an error.
    const int32_t c = inputPeek(input);
    if (c < 0) return PS_OK;
    const uint8_t cls = CLASS[static_cast<uint8_t>(c)];
    if (cls == C_DELIMITER) return PS_OK;
    inputGet(input);
    if (cls == C_WHITE) {
      if (c == '\r' && inputPeek(input) == '\n') inputGet(input);
      return PS_OK;
    }
    // The bound holds for numbers as well, as they are read here before anyone knows they are
    // numbers.
    if (bytes->length >= psbounds::NAME_LENGTH) return PSF_BOUND;
    PS_TRY(bytes->put(static_cast<uint8_t>(c)));
  }
}

int32_t makeName(PsInterp* in, const Bytes& bytes, bool executable,
                 PsObject* out) {
  uint32_t index;
  // The object keeps the index of the name, not its text, so the scratch buffer is free for the
  // next token.
  if (!vmName(&in->vm, in->scratch, bytes.length, &index))
    return psMemoryResult(in);
  *out = psName(index, executable);
  return PS_OK;
}

// Brackets and the double angle signs become ordinary executable names, so what they do is settled
// by lookup when they are executed, not here.
int32_t makeNameText(PsInterp* in, const char* text, PsObject* out) {
  PS_TRY(psNameOf(in, text, out));
  out->flags = PS_FLAG_EXEC;
  return PS_OK;
}

// *out is written only for TK_OBJECT; with the other kinds the caller must not use it.
enum SimpleKind { TK_OBJECT, TK_OPEN, TK_CLOSE, TK_END };

// One token that is not a procedure; "{" and "}" are reported as such.
int32_t scanSimple(PsInterp* in, PsInput* input, PsObject* out,
                   SimpleKind* kind) {
  // Goes round again only after white space or a comment; whatever else is read returns.
  for (;;) {
    const int32_t c = inputGet(input);
    if (c < 0) {
      *kind = TK_END;
      return PS_OK;
    }
    *kind = TK_OBJECT;
    switch (c) {
      case 0: case 9: case 10: case 12: case 13: case 32:
        // The rest of a run of white space, where it lies in the buffer.
        input->pos += static_cast<uint32_t>(
            psWhiteRun(input->buffer + input->pos, input->end - input->pos));
        continue;
      case '%': {
        // The program file's comments are looked at for binary sections
        // (ps/binsection.h): their first bytes are kept.
        const bool program = input == &in->program->input;
        // A longer comment is still read to its end; just its first 64 bytes are kept.
        uint8_t text[64];
        uint32_t kept = 0;
        for (;;) {
          const int32_t d = inputGet(input);
          if (d < 0 || d == '\n') break;
          if (d == '\r') {
            if (inputPeek(input) == '\n') inputGet(input);
            break;
          }
          if (kept < sizeof text) text[kept++] = static_cast<uint8_t>(d);
        }
        // The first "%" is already taken, so text[0] is the second: only comments that begin "%%"
        // are passed on, with the position just after their line end.
        if (program && kept > 0 && text[0] == '%')
          psNoteComment(in, text, kept, inputPosition(input));
        continue;
      }
      case '{': *kind = TK_OPEN; return PS_OK;
      case '}': *kind = TK_CLOSE; return PS_OK;
      case '(': return scanString(in, input, out);
      case ')': return PSE_SYNTAXERROR;
      case '[': return makeNameText(in, "[", out);
      case ']': return makeNameText(in, "]", out);
      case '<': {
        const int32_t d = inputPeek(input);
        if (d == '<') {
          inputGet(input);
          return makeNameText(in, "<<", out);
        }
        if (d == '~') {
          inputGet(input);
          return scanAscii85String(in, input, out);
        }
        return scanHexString(in, input, out);
      }
      case '>':
        // A lone ">" is an error here, since the one that closes a hex string is taken by
        // scanHexString.
        if (inputGet(input) != '>') return PSE_SYNTAXERROR;
        return makeNameText(in, ">>", out);
      case '/': {
        bool immediate = false;
        if (inputPeek(input) == '/') {
          inputGet(input);
          immediate = true;
        }
        Bytes bytes{in};
        // White space or a delimiter straight after the slash leaves the length at 0, which makes
        // the empty name.
        PS_TRY(scanRegular(input, &bytes));
        PS_TRY(makeName(in, bytes, false, out));
        // "//name" is replaced by its value while scanning, so a procedure holds the value the
        // name had when it was read, and a later redefinition does not reach it.
        if (immediate) {
          const PsObject* value = psLookup(in, out->name);
          if (!value) return PSE_UNDEFINED;
          *out = *value;
        }
        return PS_OK;
      }
      default: {
        if (c >= 128 && c <= 159) return PSF_UNSUPPORTED;  // binary token
        Bytes bytes{in};
        // The first byte was taken to choose this case, so it has to be put back in front of the
        // rest.
        PS_TRY(bytes.put(static_cast<uint8_t>(c)));
        PS_TRY(scanRegular(input, &bytes));
        if (psParseNumber(in->scratch, bytes.length, out)) {
          // psParseNumber reports a number too large as an infinite real, which fails this test:
          // "1e39" is a range error, not a name.
          if (out->type == PS_REAL && !(out->real <= DBL_MAX && out->real >= -DBL_MAX))
            return PSE_RANGECHECK;
          return PS_OK;
        }
        return makeName(in, bytes, true, out);
      }
    }
  }
}

// Pushes onto the stack of elements of open procedures. Growing moves the stack, which is why
// scanToken remembers its start points as indices and not as pointers.
int32_t appendObject(PsInterp* in, const PsObject& o) {
  if (in->procCount == in->procCapacity) {
    if (in->procCapacity >= psbounds::ARRAY_LENGTH) return PSF_BOUND;
    const uint32_t capacity = in->procCapacity ? in->procCapacity * 2 : 256;
    auto* grown = static_cast<PsObject*>(
        vmAlloc(&in->vm, capacity * sizeof(PsObject)));
    if (!grown) return psMemoryResult(in);
    if (in->procCount)
      std::memcpy(grown, in->procObjects, in->procCount * sizeof(PsObject));
    vmFree(&in->vm, in->procObjects);
    in->procObjects = grown;
    in->procCapacity = capacity;
  }
  in->procObjects[in->procCount++] = o;
  return PS_OK;
}

}  // namespace

// The range test keeps a negative value, the end of the input, from indexing the table; it is
// neither white space nor a delimiter.
bool psIsWhite(int32_t c) {
  return c >= 0 && c < 256 && CLASS[static_cast<size_t>(c)] == C_WHITE;
}
bool psIsDelimiter(int32_t c) {
  return c >= 0 && c < 256 && CLASS[static_cast<size_t>(c)] == C_DELIMITER;
}

// False means the text is not a number, and scanSimple then makes a name of it. A number out of
// range still gives true, with an infinite real in *out.
bool psParseNumber(const uint8_t* s, uint32_t length, PsObject* out) {
  if (length == 0) return false;
  const char* text = reinterpret_cast<const char*>(s);
  uint32_t i = 0;
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') ++i;
  uint32_t digits = 0;
  while (i + digits < length && s[i + digits] >= '0' && s[i + digits] <= '9')
    ++digits;
  // Radix number: base#digits, base 2 to 36, unsigned 32 bits.
  if (digits > 0 && i == 0 && i + digits < length && s[digits] == '#') {
    // Leaving the loop above 36 also keeps a long run of digits from overflowing base. A sign
    // rules this form out, so "-16#F" ends up a name.
    uint32_t base = 0;
    for (uint32_t k = 0; k < digits; ++k) {
      base = base * 10 + (s[k] - '0');
      if (base > 36) return false;
    }
    if (base < 2 || digits + 1 >= length) return false;
    // v is at most 32 bits before each step, so the product fits in 64. The result is the bit
    // pattern: "16#FFFFFFFF" gives -1.
    uint64_t v = 0;
    for (uint32_t k = digits + 1; k < length; ++k) {
      const uint8_t ch = s[k];
      uint32_t d;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 10u;
      else if (ch >= 'A' && ch <= 'Z') d = ch - 'A' + 10u;
      else return false;
      if (d >= base) return false;
      v = v * base + d;
      if (v > UINT32_MAX) return false;
    }
    *out = psInt(static_cast<int32_t>(static_cast<uint32_t>(v)));
    return true;
  }
  if (digits > 0 && i + digits == length) {
    // Stopping past 2^40 keeps v from overflowing however many digits follow. "-2147483648" stays
    // an integer; "2147483648" goes on to become a real.
    int64_t v = 0;
    bool big = false;
    for (uint32_t k = i; k < length; ++k) {
      v = v * 10 + (s[k] - '0');
      if (v > (int64_t{1} << 40)) big = true;
      if (big) break;
    }
    const int64_t value = negative ? -v : v;
    if (!big && value >= INT32_MIN && value <= INT32_MAX) {
      *out = psInt(static_cast<int32_t>(value));
      return true;
    }
    // An integer beyond 32 bits is a real.
  } else {
    // Real: digits with one "." (at least one digit in all), then an
    // optional exponent.
    uint32_t k = i + digits;
    uint32_t fraction = 0;
    if (k < length && s[k] == '.') {
      ++k;
      while (k < length && s[k] >= '0' && s[k] <= '9') {
        ++k;
        ++fraction;
      }
    }
    // "5." and "-.5" pass, "." alone does not; below, an exponent without digits, as in "1e", is
    // refused too.
    if (digits + fraction == 0) return false;
    if (k < length && (s[k] == 'e' || s[k] == 'E')) {
      ++k;
      if (k < length && (s[k] == '+' || s[k] == '-')) ++k;
      uint32_t e = 0;
      while (k < length && s[k] >= '0' && s[k] <= '9') {
        ++k;
        ++e;
      }
      if (e == 0) return false;
    }
    if (k != length) return false;
  }
  // from_chars takes no "+" and no locale.
  const uint32_t from = s[0] == '+' ? 1 : 0;
  double v = 0;
  const auto r = std::from_chars(text + from, text + length, v);
  // from_chars leaves v untouched here, so the text must tell which way it went: "1e-400" gives 0,
  // "1e400" infinity.
  if (r.ec == std::errc::result_out_of_range) {
    // Too small (a negative exponent) is zero; too large is out of range.
    const void* e = std::memchr(text, 'e', length);
    if (!e) e = std::memchr(text, 'E', length);
    if (e && static_cast<const char*>(e) + 1 < text + length &&
        static_cast<const char*>(e)[1] == '-') {
      *out = psReal(0);
      return true;
    }
    *out = psNull();
    out->type = PS_REAL;
    out->real = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (r.ec != std::errc() || r.ptr != text + length) return false;
  if (v > FLT_MAX || v < -FLT_MAX) {
    // Beyond single precision: the caller reports it out of range.
    *out = psNull();
    out->type = PS_REAL;
    out->real = v > 0 ? HUGE_VAL : -HUGE_VAL;
    return true;
  }
  *out = psReal(v);
  return true;
}

namespace {

int32_t scanToken(PsInterp* in, PsInput* input, PsObject* out, bool* got) {
  uint32_t starts[psbounds::PROC_NESTING];
  uint32_t depth = 0;
  // The stack is cut back to this height, not to 0, on leaving, so entries already beneath it
  // survive an error.
  const uint32_t base = in->procCount;
  *got = false;
  for (;;) {
    PsObject token = psNull();
    SimpleKind kind;
    int32_t r = scanSimple(in, input, &token, &kind);
    if (r != PS_OK) {
      in->procCount = base;
      return r;
    }
    if (kind == TK_END) {
      in->procCount = base;
      // At depth 0 the result is PS_OK with *got still false, which is how a caller learns that
      // the input is at its end.
      return depth == 0 ? PS_OK : PSE_SYNTAXERROR;
    }
    if (kind == TK_OPEN) {
      if (depth == psbounds::PROC_NESTING) {
        in->procCount = base;
        return PSF_BOUND;
      }
      starts[depth++] = in->procCount;
      continue;
    }
    if (kind == TK_CLOSE) {
      // No cut-back is needed: at depth 0 the stack stands at base.
      if (depth == 0) return PSE_SYNTAXERROR;
      // In "{1 {2} 3}" the inner "}" finds one element, makes an array of it and drops it from the
      // stack; the array is then appended as an element, and the outer "}" finds three.
      const uint32_t from = starts[--depth];
      const uint32_t count = in->procCount - from;
      r = psNewArray(in, count, &token);
      if (r != PS_OK) {
        in->procCount = base;
        return r;
      }
      if (count)
        std::memcpy(token.elements, in->procObjects + from,
                    count * sizeof(PsObject));
      token.flags = PS_FLAG_EXEC | (in->packing ? PS_FLAG_PACKED : 0);
      in->procCount = from;
    }
    if (depth == 0) {
      *out = token;
      *got = true;
      return PS_OK;
    }
    r = appendObject(in, token);
    if (r != PS_OK) {
      in->procCount = base;
      return r;
    }
  }
}

}  // namespace

int32_t psScanToken(PsInterp* in, PsInput* input, PsObject* out, bool* got) {
  const int64_t before = inputPosition(input);
  int32_t r;
  if (input != &in->program->input) {
    r = scanToken(in, input, out, got);
  } else {
    // A failure here returns before anything is scanned, and psAfterProgramToken is then not
    // called; once the scan has run it is called whatever the scan's result.
    PS_TRY(psBeforeProgramToken(in));
    r = scanToken(in, input, out, got);
    psAfterProgramToken(in);
  }
  // A string's bytes scanned cost as a bulk operation does: a token behind
  // a long run of white space in a string executed or tokenised again and
  // again is bounded by time, not by tokens alone.  A file's bytes are
  // scanned once as the file goes on (a step back is charged where it is
  // sought, psSeekProgram), and a filter's are charged as it makes them.
  const int64_t scanned = inputPosition(input) - before;
  if (r == PS_OK && input->kind == PS_INPUT_MEMORY && scanned > 0)
    PS_TRY(psChargeBytes(in, static_cast<uint64_t>(scanned)));
  return r;
}
