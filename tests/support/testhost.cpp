/*
 * Tells whether the kernel's counts of live blocks and open handles are both zero.
 */
#include "testhost.h"

namespace testhost {

bool kernelClean() { return krnLiveBlocks() == 0 && krnOpenHandles() == 0; }

}  // namespace testhost
