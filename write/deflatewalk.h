// Walks a raw deflate stream block by block, without writing what it
// decodes, to find where its final block starts and where it ends, in bits.
// With these, a stream that a one-shot compressor ended can be joined to
// the one after it: clear the final block's BFINAL bit, and put an empty
// stored block after its end to come back to a byte boundary.
//
// The walk also checks the stream as zlib's inflate would: valid block
// types, Huffman codes neither over-subscribed nor incomplete (but for
// zlib's one allowed case), every symbol and distance in range, no
// distance reaching before the stream's first byte, and the decoded length
// as expected.  A stream it refuses is never joined.
#ifndef EPSFILTER_WRITE_DEFLATEWALK_H
#define EPSFILTER_WRITE_DEFLATEWALK_H

#include <cstddef>
#include <cstdint>
#include <memory>

namespace epswrite {

struct DeflateEnd {
  uint64_t finalBlockBit = 0;  // the final block's BFINAL bit
  uint64_t endBit = 0;         // the first bit after its end-of-block code
};

struct DeflateWalkTables;

class DeflateWalker {
 public:
  DeflateWalker();
  ~DeflateWalker();
  DeflateWalker(const DeflateWalker&) = delete;
  DeflateWalker& operator=(const DeflateWalker&) = delete;

  // Whether the walker got its tables (false: out of memory).
  bool ready() const { return tables_ != nullptr; }

  // True if data[0 .. n) is one valid raw deflate stream whose final block
  // ends in its last byte, with only zero bits after it, and which decodes
  // to exactly `decodedLength` bytes.
  bool walk(const uint8_t* data, size_t n, uint64_t decodedLength, DeflateEnd* end);

 private:
  std::unique_ptr<DeflateWalkTables> tables_;
};

}  // namespace epswrite

#endif
