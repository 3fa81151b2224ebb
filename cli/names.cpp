/*
 * Scans text one UTF-8 sequence at a time to escape, check or replace what does not belong in it.
 * The public functions share one decoder, whose result of 0 means that no valid sequence starts at
 * that byte. The two that build a new string then deal with that single byte and try again at the
 * next, so valid text after a broken sequence is still recognised.
 */
#include "cli/names.h"

#include <cstdint>

namespace cli {

namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 if there is none.
size_t sequenceAt(const std::string& text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b = byte(i);
  if (b < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // C0 and C1 could only start overlong forms, so leaving them out spares n == 2 a check below.
  if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1Fu;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0Fu;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07u;
  else return 0;
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  // Overlong forms and surrogates pass the bit patterns above: E0 80 80 decodes to 0, below 0x800,
  // and is refused here.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Three digits whatever the value, so a digit that follows in the text cannot be taken for part of
// the escape: 0x1B gives \033.
void octal(std::string* out, uint8_t b) {
  out->push_back('\\');
  out->push_back(static_cast<char>('0' + (b >> 6)));
  out->push_back(static_cast<char>('0' + ((b >> 3) & 7)));
  out->push_back(static_cast<char>('0' + (b & 7)));
}

}  // namespace

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    const size_t n = sequenceAt(text, i);
    if (n == 0) {  // not UTF-8
      octal(&out, b);
      ++i;
      continue;
    }
    if (n == 2 && b == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F: the C1 controls, CSI among them.
      octal(&out, b);
      octal(&out, static_cast<uint8_t>(text[i + 1]));
      i += 2;
      continue;
    }
    if (n > 1) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    switch (b) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (b < 0x20 || b == 0x7F) octal(&out, b);
        else out.push_back(static_cast<char>(b));
    }
    ++i;
  }
  return out;
}

bool isUtf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = sequenceAt(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8Replaced(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = sequenceAt(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace cli
