// The striped deflate's coder on libdeflate (write/stripedeflate.h): each
// stripe is compressed on its own in one call, whose output ends with a
// final block; the stripes are joined by clearing that block's BFINAL bit,
// found by walking the output (write/deflatewalk.h), which also checks it,
// and an empty stored block after it.  What a stripe becomes follows the
// share of bits that Huffman coding by its byte frequencies would leave:
// for noisy stripes, one block of literals alone (write/literalblock.h),
// or stored blocks where that would not be smaller (noise); in between,
// libdeflate at the given level; for smooth ones, at 6 at least.
#ifndef EPSFILTER_WRITE_LIBDEFLATECODER_H
#define EPSFILTER_WRITE_LIBDEFLATECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "write/stripedeflate.h"

namespace epswrite {

struct LibdeflateWorker;

class LibdeflateCoder final : public StripeCoder {
 public:
  // `level`: libdeflate's, 1 to 12.
  explicit LibdeflateCoder(int32_t level);
  ~LibdeflateCoder() override;

  bool start(int32_t workers) override;
  size_t bound(size_t n) const override;
  bool code(int32_t worker, const uint8_t* in, size_t n, bool last, uint8_t* out, size_t room,
            size_t* written) override;
  uint32_t adler32(uint32_t adler, const uint8_t* in, size_t n) const override;
  uint32_t crc32(uint32_t crc, const uint8_t* in, size_t n) const override;

  // What the stripes became, for tests and benchmarks.
  struct Counts {
    uint64_t compressed = 0, literal = 0, stored = 0, declined = 0;
  };
  Counts counts() const;

 private:
  int32_t level_;
  std::vector<std::unique_ptr<LibdeflateWorker>> workers_;
};

}  // namespace epswrite

#endif
