// Watches the global allocation of the test binary: the largest single request
// since the last reset. allocation_probe.cc replaces operator new for that.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stm::test {

void resetLargestAllocation();
size_t largestAllocation();
// The calls of the global operator new made on this thread so far.
uint64_t threadNewCount();

}  // namespace stm::test
