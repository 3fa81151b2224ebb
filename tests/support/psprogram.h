// Test support for the PostScript evaluator: run a program held in a
// string and look at what it left, describe it, or load one of its images.
#ifndef EPSFILTER_TESTS_PSPROGRAM_H
#define EPSFILTER_TESTS_PSPROGRAM_H

#include <cstdint>
#include <string>
#include <vector>

#include "frame/records.h"
#include "ps/reader.h"

namespace psprogram {

// Runs the program to its end (or its first image) and renders the
// operand stack, bottom first: integers "3", reals "2.5" or "3.0",
// strings "(abc)", names "/lit" and "exec", arrays "[1 2]" and "{1 2}",
// "true", "null", "mark", "-dict-", "-file-", "--add--" for operators.
// *result: the evaluator's result that ended the program.
std::string stackAfter(const std::string& program, int32_t* result = nullptr);

struct Described {
  int32_t result = 0;
  FileInfo info{};
  PsImageList list{};
  int32_t opens = 0;  // krnOpen calls made while describing
};
Described describe(const std::string& program, bool list = false);

struct Loaded {
  int32_t result = 0;
  FileInfo info{};
  int32_t rowsHeld = -1;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<int32_t> flags;
  std::vector<int32_t> indices;
  Bitmap bitmap{};
  std::vector<uint8_t> palette;  // entries as the Bitmap's palette holds them
};
// Loads image `index`; the callback returns `stopAt`'s result at that row.
// `described` is handed to the load as the host's description.
Loaded load(const std::string& program, int32_t index = 0, int32_t stopRow = -1,
            int32_t stopResult = 0, const FileInfo* described = nullptr);

// Rows of asymmetric content, `components` samples a pixel: no row or
// column equals another, so any turn or mirror shows.
std::vector<std::vector<uint8_t>> pattern(int32_t width, int32_t height, int32_t components = 1,
                                          uint32_t seed = 7);
// The rows one after another.
std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& rows);

// Hex of bytes, for building data sections.
std::string hex(const std::vector<uint8_t>& bytes, size_t lineLength = 64);
// ASCII85 of bytes, written from the algorithm, without the end-of-data
// mark "~>".
std::string ascii85(const std::vector<uint8_t>& bytes);

}  // namespace psprogram

#endif
