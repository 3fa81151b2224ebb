/* Compiled with -m32 by the test suite: in a build with 4-byte pointers the
 * records header must hold the host's layout exactly, and its static
 * assertions are the check. */
#include "frame/records.h"
#include "frame/kernel.h"

_Static_assert(sizeof(void*) == 4, "this check must run in a 32-bit build");
