// Compiled with -m32 by the test suite, as C++: the same layout checks as
// the C compilation, through the C++ side of the header.
#include "frame/records.h"
#include "frame/kernel.h"

static_assert(sizeof(void*) == 4, "this check must run in a 32-bit build");
