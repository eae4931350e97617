// The replaced global operator new and delete of this test binary: malloc and
// free, with a per-thread count of the bytes asked for. The replacement holds
// for the whole process, the library code linked into the binary included.
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

#include "brume/brume.h"

namespace {

thread_local uint64_t tNewBytes = 0;

void* allocate(std::size_t size) {
  tNewBytes += size;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace stm::hostile {

uint64_t newBytesOfThisThread() { return tNewBytes; }

AllocationScope::AllocationScope()
    : newAtStart_(newBytesOfThisThread()), runtimeAtStart_(brume_threadAllocatedBytes()) {}

uint64_t AllocationScope::bytes() const {
  return (newBytesOfThisThread() - newAtStart_) + (brume_threadAllocatedBytes() - runtimeAtStart_);
}

}  // namespace stm::hostile
