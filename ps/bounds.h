// Every bound of a PostScript evaluation, in one place.  Hitting any of them
// ends the evaluation with "not mine" (nothing a program does can catch it
// with `stopped`), and everything the evaluation held is released.
#ifndef EPSFILTER_PS_BOUNDS_H
#define EPSFILTER_PS_BOUNDS_H

#include <cstdint>

namespace psbounds {

// Memory: 320 MiB in all.  256 MiB of it is room for an image that has to
// be held whole to be turned (64 megapixels at 32 bits, e.g. 8192 x 8192
// CMYK); the program's own objects get the rest.  The prologs of real
// producers hold well under 1 MiB; the largest legitimate objects are
// data strings of a few rows and cairo's data arrays of 64 KiB strings.
constexpr uint64_t MEMORY = 320ull << 20;

// Operations before the first image: 2^23.  The prolog of every producer
// we read runs in well under a million operations; ImageMagick's, which
// reads its header from the data, in about two thousand.  At the rate the
// evaluator runs simple operators (some 40-100 million a second) the bound
// is hit in a fraction of a second, so a hostile loop ends fast.
constexpr uint64_t STEPS = 1ull << 23;
// Each image operator met adds this many operations per byte of samples it
// takes, so that programs that compute their pixels (ImageMagick's run-length
// packets take some 25 operations a pixel) can finish the image.
constexpr uint64_t STEPS_PER_SAMPLE_BYTE = 32;
// ... up to this much in all (about a minute of the heaviest programs).
constexpr uint64_t STEPS_FOR_IMAGES = 1ull << 32;
// Bytes moved by a bulk operation (copying strings, reading data, scanning
// long strings) cost one operation per this many bytes, so a loop of big
// copies is bounded by time, not only by its count of operations.
constexpr uint32_t BYTES_PER_STEP = 64;

// Stacks.  Adobe's Level 2 limits are 500 operands, 20 dictionaries and
// 250 executions; producers stay far below them.  Ours are looser, so that
// a program a real interpreter runs never stops here, yet small enough to
// be hit at once by a runaway recursion or «[[[[…».
constexpr uint32_t OPERAND_STACK = 65536;
constexpr uint32_t DICT_STACK = 256;
constexpr uint32_t EXEC_STACK = 1024;
constexpr uint32_t GSAVE_DEPTH = 256;
// Evaluations started from inside an operator (data procedures of image
// and filter, the lookup procedure of an Indexed space): each takes C++
// stack, so they nest at most this deep.
constexpr uint32_t NESTED_RUNS = 8;
// Filters stacked on one another: each read goes down the whole chain on
// the C++ stack, so it is bounded; real chains are two or three deep.
constexpr uint32_t FILTER_CHAIN = 16;
// Procedures in the source nested inside one another: the scanner keeps
// each open level on its own stack.
constexpr uint32_t PROC_NESTING = 256;

// Sizes.  PostScript's own limit is 65535 for each; strings and arrays get
// more room here because some producers exceed it, dictionaries do not
// need it (prologs define a few hundred names).
constexpr uint32_t STRING_LENGTH = 16u << 20;
constexpr uint32_t ARRAY_LENGTH = 1u << 20;
constexpr uint32_t DICT_ENTRIES = 65535;
constexpr uint32_t NAME_LENGTH = 1024;

// Images.  Width and height each at most 2^20, and at most 2^28 pixels
// (16384 x 16384): an image's delivered rows fit the host's 32-bit sizes
// (2^28 pixels x 32 bits = 1 GiB), and a claimed 10^9 rows is refused
// before any row is made.
constexpr int32_t IMAGE_SIDE = 1 << 20;
constexpr uint64_t IMAGE_PIXELS = 1ull << 28;
// What a decode filter may give in all: the samples of the largest image
// (2^28 pixels x 4 components x 16 bits).
constexpr uint64_t FILTER_OUTPUT = 2ull << 30;

// Buffer of the program file, and of every file object the program opens
// with `filter`.  The program's is a kernel window (256 KiB) and a page, so
// that the kernel reads whole windows straight into it (ps/input.cpp).
constexpr uint32_t FILE_BUFFER = (256u << 10) + 4096;
constexpr uint32_t FILTER_BUFFER = 16u << 10;

}  // namespace psbounds

#endif
