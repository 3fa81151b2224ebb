// Rows of a TIFF image as the picture is shown, by its Orientation tag.
//
// The tag says where the stored rows and columns go on the page.  Pixel
// (x, y) of the shown picture, whose stored image is W × H, is stored at
//   1  row y,         column x           as stored
//   2  row y,         column W - 1 - x   mirrored
//   3  row H - 1 - y, column W - 1 - x   turned half round
//   4  row H - 1 - y, column x           upside down
//   5  row x,         column y           transposed
//   6  row H - 1 - x, column y           turned a quarter clockwise
//   7  row H - 1 - x, column W - 1 - y   transposed the other way
//   8  row x,         column W - 1 - y   turned a quarter anticlockwise
// (the reading GraphicsMagick's -auto-orient and Pillow's TIFF loader give;
// libtiff's RGBA reader agrees on 1 to 4 and does not transpose).
//
// Memory.  Orientations 1 to 4 hold one band, as the stored rows do: a
// mirror is made within the row, and an upside-down picture reads its
// bands from the last to the first.  Orientations 5 to 8 make each shown
// row of one stored column, so they hold the whole stored image in the
// delivered depth, which readLayout bounds by MAX_BUFFER (256 MiB); the
// band's buffers are given back once it is filled.  Shown rows are made a
// block of up to MAX_BLOCK_ROWS at a time, in at most BLOCK_BYTES (or one
// row, if a row is longer).
#ifndef EPSFILTER_TIFF_TURN_H
#define EPSFILTER_TIFF_TURN_H

#include "tiff/libtiff.h"

#include <cstdint>

#include "tiff/layout.h"
#include "tiff/rows.h"

namespace tiffsibling {

struct Turn {
  bool transposed;  // shown rows are stored columns
  bool lastRow;     // shown y (or x, transposed) counts stored rows from the last
  bool lastColumn;  // shown x (or y, transposed) counts stored columns from the last
};

// The turn of an orientation, 1 to 8; anything else is shown as stored.
constexpr Turn turnOf(uint16_t orientation) {
  switch (orientation) {
    case ORIENTATION_TOPRIGHT: return {false, false, true};
    case ORIENTATION_BOTRIGHT: return {false, true, true};
    case ORIENTATION_BOTLEFT: return {false, true, false};
    case ORIENTATION_LEFTTOP: return {true, false, false};
    case ORIENTATION_RIGHTTOP: return {true, true, false};
    case ORIENTATION_RIGHTBOT: return {true, true, true};
    case ORIENTATION_LEFTBOT: return {true, false, true};
    default: return {false, false, false};
  }
}

constexpr uint32_t MAX_BLOCK_ROWS = 16;
constexpr uint32_t BLOCK_BYTES = 1u << 20;

struct TurnReader {
  Layout layout;
  Turn turn{};
  RowReader rows;
  bool rowsOpen = false;
  uint8_t* stored = nullptr;  // mirrors: one stored row
  uint8_t* image = nullptr;   // transposed: every stored row, once read
  uint8_t* block = nullptr;   // transposed: blockRows shown rows
  uint32_t blockRows = 0;
  int32_t blockFirst = -1;    // first shown row in block, -1 before the first
};

// Opens the stored rows and the buffers the turn needs (kernel memory).
// False if memory is short or the rows cannot be read; nothing is held then.
bool openTurned(TurnReader* reader, TIFF* tif, const Layout& layout);
void closeTurned(TurnReader* reader);

// Writes shown row y (0 <= y < shownHeight) into out, shownRowBytes bytes.
// False if a band it needs cannot be decoded.
bool readShownRow(TurnReader* reader, int32_t y, uint8_t* out);

}  // namespace tiffsibling

#endif
