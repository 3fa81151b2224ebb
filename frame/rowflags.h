// The flags a filter hands to rowCallback with row y of height rows.
#ifndef EPSFILTER_FRAME_ROWFLAGS_H
#define EPSFILTER_FRAME_ROWFLAGS_H

#include <cstdint>

#include "frame/records.h"

constexpr int32_t rowFlags(int32_t y, int32_t height) {
  int32_t flags = ROW_FLAG_ROW;
  if (y == 0) flags |= ROW_FLAG_FIRST;
  if (y == height - 1) flags |= ROW_FLAG_LAST;
  return flags;
}

static_assert(rowFlags(0, 1) == (ROW_FLAG_ROW | ROW_FLAG_FIRST | ROW_FLAG_LAST),
              "a single row is first and last");

#endif
