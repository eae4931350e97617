/*
 * Routes the global operator new and delete through malloc and free, and on the way records the
 * largest request of all threads and a separate call count for each thread.
 */
#include "data/allocation_probe.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> gLargest{0};
thread_local uint64_t tNews = 0;
}  // namespace

void* operator new(size_t size) {
  ++tNews;
  size_t seen = gLargest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop also ends when another thread has stored a larger
  // size.
  while (size > seen && !gLargest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which would look like a failure.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace stm::test {

void resetLargestAllocation() { gLargest.store(0, std::memory_order_relaxed); }
size_t largestAllocation() { return gLargest.load(std::memory_order_relaxed); }
uint64_t threadNewCount() { return tNews; }

}  // namespace stm::test
