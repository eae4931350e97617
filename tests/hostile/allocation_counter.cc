// Counts on top of the test heap (support/test_heap.cc), whose replaced
// global operator new holds for the whole process, the library code linked
// into the binary included.
#include "allocation_counter.h"

#include "brume/brume.h"
#include "support/test_heap.h"

namespace stm::hostile {

uint64_t newBytesOfThisThread() { return test::threadNewBytes(); }

AllocationScope::AllocationScope()
    : newAtStart_(newBytesOfThisThread()), runtimeAtStart_(brume_threadAllocatedBytes()) {}

uint64_t AllocationScope::bytes() const {
  return (newBytesOfThisThread() - newAtStart_) + (brume_threadAllocatedBytes() - runtimeAtStart_);
}

}  // namespace stm::hostile
