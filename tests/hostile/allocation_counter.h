// Counts the bytes that the calling thread allocates, so that a test can bound
// what one operation allocates whatever lengths its input announces.
//
// Two sources are added up: the global operator new, replaced in this test
// binary (support/test_heap.cc), and the runtime's own allocation through
// brume_realloc (sequences, ring buffers, objects, strings), which brume
// counts per thread. Both count what is asked for, growths included, so the
// count bounds the peak from above.
#pragma once

#include <cstdint>

namespace stm::hostile {

// Bytes asked for by operator new on this thread so far.
uint64_t newBytesOfThisThread();

// Counts from construction on.
class AllocationScope {
 public:
  AllocationScope();
  // Bytes the thread asked for since construction.
  uint64_t bytes() const;

 private:
  uint64_t newAtStart_;
  uint64_t runtimeAtStart_;
};

}  // namespace stm::hostile
