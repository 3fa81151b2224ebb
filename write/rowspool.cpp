/*
 * Collects fixed-size rows in a vector that moves once into a temporary file, then reads them back
 * in order: all puts, spoolRewind, then spoolNext. A failure sticks and stops later puts and
 * reads.
 */
#include "write/rowspool.h"

#include <cstring>
#include <new>

namespace epswrite {

bool spoolPut(RowSpool* s, const uint8_t* row) {
  if (s->failed) return false;
  // With 3 MiB rows and the default 8 MiB limit, the third row would make 9 MiB, so the two held
  // go to the file first.
  if (!s->file && s->memory.size() + s->rowBytes > s->memoryLimit) {
    s->file = std::tmpfile();
    if (!s->file ||
        (!s->memory.empty() && std::fwrite(s->memory.data(), 1, s->memory.size(), s->file) !=
                                   s->memory.size())) {
      s->failed = true;
      return false;
    }
    // The swap frees the capacity, which clear() would keep.
    std::vector<uint8_t>().swap(s->memory);
  }
  if (s->file) {
    if (s->rowBytes > 0 && std::fwrite(row, 1, s->rowBytes, s->file) != s->rowBytes) {
      s->failed = true;
      return false;
    }
  } else {
    try {
      s->memory.insert(s->memory.end(), row, row + s->rowBytes);
    } catch (const std::bad_alloc&) {
      s->failed = true;
      return false;
    }
  }
  ++s->rows;
  return true;
}

bool spoolRewind(RowSpool* s) {
  s->readAt = 0;
  if (s->failed) return false;
  // C requires a reposition between writing a stream and reading it.
  if (s->file && (std::fflush(s->file) != 0 || std::fseek(s->file, 0, SEEK_SET) != 0)) {
    s->failed = true;
    return false;
  }
  return true;
}

bool spoolNext(RowSpool* s, uint8_t* row) {
  if (s->failed || s->readAt >= s->rows) return false;
  if (s->file) {
    if (s->rowBytes > 0 && std::fread(row, 1, s->rowBytes, s->file) != s->rowBytes) {
      s->failed = true;
      return false;
    }
  } else if (s->rowBytes > 0) {
    std::memcpy(row, s->memory.data() + s->readAt * s->rowBytes, s->rowBytes);
  }
  ++s->readAt;
  return true;
}

void spoolRelease(RowSpool* s) {
  if (s->file) std::fclose(s->file);
  // Null lets a second release pass without closing twice; `failed` stays set.
  s->file = nullptr;
  std::vector<uint8_t>().swap(s->memory);
  s->rows = 0;
  s->readAt = 0;
}

}  // namespace epswrite
