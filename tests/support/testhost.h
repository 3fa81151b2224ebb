// Test support: the shared test host (hosts.h), and checks that an entry
// point left nothing allocated or open in the kernel.
#ifndef EPSFILTER_TESTS_TESTHOST_H
#define EPSFILTER_TESTS_TESTHOST_H

#include <gtest/gtest.h>

#include "frame/kernel.h"
#include "hosts.h"
#include "kernel/kernel_testing.h"

namespace testhost {

// Nothing the kernel handed out is still live.
bool kernelClean();

// A test that starts without armed faults, has a folder of its own, and must
// leave nothing allocated or open in the kernel.
class KernelCleanTest : public ::testing::Test {
 protected:
  void SetUp() override { krnResetFaults(); }
  void TearDown() override {
    krnResetFaults();
    EXPECT_TRUE(kernelClean()) << "blocks " << krnLiveBlocks() << ", handles "
                               << krnOpenHandles();
  }
  TempDir dir;
};

}  // namespace testhost

#endif
