/*
 * Looks for the %EpsfilterImage comment in the first 4096 bytes of an EPS file's PostScript text
 * and parses its four words into an EpsMark. For a DOS EPS the reading starts again at the offset
 * given in its header. The caller's record is written only once both sizes and both words have
 * parsed.
 */
#include "host/epsmark.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "write/epskind.h"

namespace host {

namespace {

// The comment stands within the first lines; a few KiB are enough.
constexpr size_t HEAD = 4096;
// The leading newline makes the mark count only at the start of a line.
constexpr char MARK[] = "\n%EpsfilterImage: ";

uint32_t little32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

}  // namespace

const char* kindOfBits(int32_t bits) {
  switch (bits) {
    case 1: return "1-bit";
    case 4: return "4-bit grey";
    case 8: return "grey";
    case 24: return "RGB";
    case 32: return "CMYK";
    default: return "";
  }
}

bool readEpsMark(const std::string& path, EpsMark* mark) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> head(HEAD + 1, 0);
  size_t n = std::fread(head.data(), 1, HEAD, f);
  // DOS EPS: the PostScript section's start is in the header.
  if (n >= 30 && little32(head.data()) == 0xC6D3D0C5u) {
    const uint32_t at = little32(head.data() + 4);
    n = std::fseek(f, static_cast<long>(at), SEEK_SET) == 0 ? std::fread(head.data(), 1, HEAD, f) : 0;
  }
  std::fclose(f);
  // The buffer has one byte more than is read, so this index is valid even at n = 4096; the string
  // functions below need the terminator.
  head[n] = 0;
  const char* text = reinterpret_cast<const char*>(head.data());
  if (n < 4 || std::strncmp(text, "%!PS", 4) != 0) return false;
  const char* at = std::strstr(text, MARK);
  if (!at) return false;
  const char* p = at + sizeof MARK - 1;
  // Parses at p and moves p past the number, so two calls yield width, then height. No digits, a
  // negative value or one above INT32_MAX fails; zero passes.
  const auto size = [&p](int32_t* v) {
    char* end = nullptr;
    const long long value = std::strtoll(p, &end, 10);
    if (end == p || value < 0 || value > INT32_MAX) return false;
    *v = static_cast<int32_t>(value);
    p = end;
    return true;
  };
  int32_t w = 0, h = 0;
  char kind[16] = {}, compression[16] = {};
  if (!size(&w) || !size(&h) || std::sscanf(p, "%15s %15s", kind, compression) != 2) return false;
  for (int32_t bits : {1, 8, 24, 32}) {
    const auto k = static_cast<epswrite::EpsKind>(bits);
    if (std::strcmp(kind, epswrite::kindName(k)) == 0) mark->bitsPerPixel = bits;
  }
  // Still 0 means no kind name matched, which relies on the caller passing a fresh EpsMark.
  if (mark->bitsPerPixel == 0) return false;
  mark->width = w;
  mark->height = h;
  mark->kind = kind;
  mark->compression = compression;
  return true;
}

}  // namespace host
