// ISA-L's inflate as FlateDecode calls it, reached through a table filled
// at the first Flate stream, so that a module that reads no Flate data
// never loads the library, and one on a system without it inflates with
// zlib instead.
#ifndef EPSFILTER_PS_FILTERS_ISALCALLS_H
#define EPSFILTER_PS_FILTERS_ISALCALLS_H

#if EPS_HAVE_ISAL

#include <isa-l/igzip_lib.h>

namespace psf {

struct IsalCalls {
  void (*init)(inflate_state*);   // isal_inflate_init
  int (*run)(inflate_state*);       // isal_inflate
};

// The table, or nullptr where the library cannot be loaded (then zlib
// inflates) or flateUseIsal(false) was asked.  Loaded once per process,
// safely from any thread.
const IsalCalls* isalCalls();

// For tests and benchmarks: whether the Flate filters opened from now on
// may use ISA-L (the default) or must use zlib.  Process-wide.
void flateUseIsal(bool use);

}  // namespace psf

#endif
#endif
