// Watches the global allocation of the test binary: the largest single request
// since the last reset. allocation_probe.cc replaces operator new for that.
#pragma once

#include <cstddef>

namespace stm::test {

void resetLargestAllocation();
size_t largestAllocation();

}  // namespace stm::test
