// A deflate block of literals alone: the bytes Huffman coded by their own
// frequencies, without matches.  On noisy data (a photograph's filtered
// rows, noise over a ramp) nearly all that deflate gains there is the
// Huffman coding, which this does in one table lookup a byte; and the
// block's end is known as it is written, so a stripe made of one needs no
// walk to be joined to the next.
#ifndef EPSFILTER_WRITE_LITERALBLOCK_H
#define EPSFILTER_WRITE_LITERALBLOCK_H

#include <cstddef>
#include <cstdint>

namespace epswrite {

// The counts of each byte value in in[0 .. n).
void countBytes(const uint8_t* in, size_t n, uint32_t counts[256]);

// The bits a byte that Huffman coding by these counts of n bytes would
// leave, over 8: near 1 for noise, 0 for no bytes.
double huffmanShare(const uint32_t counts[256], uint64_t n);

struct LiteralBlock {
  uint8_t lengths[257] = {};   // the literals' code lengths, and the end code's (256)
  uint16_t codes[257] = {};    // their codes, bit-reversed: they go out lowest bit first
  // The header after the block type: the code lengths, run-length coded.
  uint8_t lengthCodeLengths[19] = {};
  uint16_t lengthCodes[19] = {};
  uint8_t runs[259] = {};      // code-length symbols, 0 .. 18
  uint8_t runExtra[259] = {};  // their extra bits' value
  uint32_t runCount = 0;
  uint32_t lengthCodeCount = 4;  // code-length code lengths given, 4 .. 19
  uint64_t bits = 0;           // the whole block, from its first header bit to its end code
};

// Plans the block for bytes of these counts (at least one byte in all).
void planLiteralBlock(const uint32_t counts[256], LiteralBlock* plan);

// The bytes writeLiteralBlock writes from the plan: the block, then, but
// for the last, an empty stored block that brings the stream to a byte
// boundary for the stripe after it.
uint64_t literalBlockBytes(const LiteralBlock& plan, bool last);

// Writes in[0 .. n), of the counts the plan was made from, as the block;
// final if `last`.  `room` must exceed literalBlockBytes by 8 (the coder
// stores 8 bytes at a time); false if it does not.
bool writeLiteralBlock(const LiteralBlock& plan, const uint8_t* in, size_t n, bool last,
                       uint8_t* out, size_t room, size_t* written);

}  // namespace epswrite

#endif
