// Rows kept for a second pass: in memory while they are few, in an unnamed
// temporary file once they pass a limit, so that memory stays flat however
// many rows there are.
#ifndef EPSFILTER_WRITE_ROWSPOOL_H
#define EPSFILTER_WRITE_ROWSPOOL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace epswrite {

struct RowSpool {
  size_t rowBytes = 0;
  size_t memoryLimit = 8u << 20;  // bytes kept in memory before spilling
  std::vector<uint8_t> memory;
  std::FILE* file = nullptr;      // the spill, once made
  size_t rows = 0;
  size_t readAt = 0;              // rows read back
  bool failed = false;
};

// Appends one row of spool->rowBytes bytes; false if it could not be kept.
bool spoolPut(RowSpool* spool, const uint8_t* row);
// Starts reading the rows back from the first.
bool spoolRewind(RowSpool* spool);
// The next row into `row`; false past the last or on a read failure.
bool spoolNext(RowSpool* spool, uint8_t* row);
void spoolRelease(RowSpool* spool);

}  // namespace epswrite

#endif
