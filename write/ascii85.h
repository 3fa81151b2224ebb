// ASCII85 text of a byte stream, as /ASCII85Decode reads it: every four
// bytes as five characters from '!' to 'u' (four zero bytes as 'z'), a last
// group of one to three bytes as two to four characters, then the end
// marker "~>".  Lines of at most ASCII85_LINE characters end in CR LF; a
// line that would begin with '%' begins with a blank instead, so that no
// line of data looks like a comment to a reader of the document's
// structure (the decoder skips blanks).
#ifndef EPSFILTER_WRITE_ASCII85_H
#define EPSFILTER_WRITE_ASCII85_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace epswrite {

constexpr int32_t ASCII85_LINE = 76;

struct Ascii85Encoder {
  uint8_t carry[4] = {0, 0, 0, 0};  // bytes of a group not yet complete
  int32_t carried = 0;
  int32_t column = 0;               // characters on the current line
};

// Appends the text of `n` more bytes to `out`.
void ascii85Put(Ascii85Encoder* encoder, const uint8_t* data, size_t n,
                std::vector<char>* out);

// Appends the last group, the end marker and a line end.
void ascii85Finish(Ascii85Encoder* encoder, std::vector<char>* out);

}  // namespace epswrite

#endif
