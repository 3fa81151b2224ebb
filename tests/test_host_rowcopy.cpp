// Row copies into the host's buffers: the vector path taken at the slow
// distances gives memcpy's bytes, at every length around its steps, and
// writes nothing outside the row.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/rowcopy.h"

namespace {

TEST(HostRowCopy, EveryDistanceAndLengthCopiesExactly) {
  std::vector<uint8_t> source(3 * 4096);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);
  for (const size_t gap : {size_t{0}, size_t{1}, size_t{15}, size_t{31}, size_t{32}, size_t{4095}}) {
    for (const size_t n : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{1023}, size_t{1024},
                           size_t{1025}, size_t{5000}}) {
      // A destination `gap` bytes past the source modulo the page.
      std::vector<uint8_t> target(4 * 4096 + 8192, 0xEE);
      const auto s = reinterpret_cast<uintptr_t>(source.data() + 64);
      auto t = reinterpret_cast<uintptr_t>(target.data() + 4096);
      t += (s + gap - t) & 4095u;
      auto* to = reinterpret_cast<uint8_t*>(t);
      host::copyRow(to, source.data() + 64, n);
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(to[i], source[64 + i]) << "gap " << gap << ", length " << n;
      EXPECT_EQ(to[-1], 0xEE);
      EXPECT_EQ(to[n], 0xEE) << "gap " << gap << ", length " << n;
    }
  }
}

}  // namespace
