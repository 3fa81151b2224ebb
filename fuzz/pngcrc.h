// libpng rejects a chunk whose CRC does not match, so nearly every mutation
// would end at the first chunk it touched.  The PNG fuzz harnesses rewrite
// each chunk's CRC to match its bytes before the file is read, as a file
// made by a hostile writer (and not by a damaged disk) would have it.
#ifndef EPSFILTER_FUZZ_PNGCRC_H
#define EPSFILTER_FUZZ_PNGCRC_H

#include <array>
#include <cstdint>
#include <vector>

namespace fuzzpng {

inline uint32_t crc32(const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Chunks after the 8-byte signature: length, type, data, CRC.
inline void fixCrcs(std::vector<uint8_t>& png) {
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t length = (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) |
                            (uint32_t{png[at + 2]} << 8) | png[at + 3];
    if (length > png.size() - at - 12) break;
    const size_t crcAt = at + 8 + length;
    const uint32_t crc = crc32(&png[at + 4], 4 + size_t{length});
    for (int i = 0; i < 4; ++i) png[crcAt + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    at = crcAt + 4;
  }
}

}  // namespace fuzzpng

#endif
