// The heap of a test binary that links tests/support/test_heap.cc: the global
// operator new and delete (every form) are replaced, and the runtime's own
// allocation functions (brume_setAllocator) are set, so that both count what
// the process allocates and can be made to fail. Both hold for the whole
// process: the library linked into the binary, the host, and the modules it
// loads with dlopen, whose operator new is this binary's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace stm::test {

// ---- Counting

// The calls of the global operator new made on this thread so far.
uint64_t threadNewCount();
// Bytes asked for by operator new on this thread so far.
uint64_t threadNewBytes();
// The largest single operator new request since the last reset.
void resetLargestAllocation();
size_t largestAllocation();
// Blocks of operator new and of the runtime's allocation that the whole
// process holds now; only differences between two moments mean anything.
int64_t liveBlocks();

// ---- Failing

// While an object of this class lives, the allocations of its thread count
// towards failNthAllocation. No thread takes part otherwise.
class TakePart {
 public:
  TakePart();
  ~TakePart();
  TakePart(const TakePart&) = delete;
  TakePart& operator=(const TakePart&) = delete;

 private:
  bool before_;
};

// While an object of this class lives, the allocations of its thread do
// not count: for a test's own bookkeeping between the calls it fails.
class SitOut {
 public:
  SitOut();
  ~SitOut();
  SitOut(const SitOut&) = delete;
  SitOut& operator=(const SitOut&) = delete;

 private:
  bool before_;
};

// The `n`th allocation (n >= 1) from now on made by the threads that take
// part fails, and only that one, or with `andLater` every one from it on
// until stopFailing: operator new throws std::bad_alloc (its nothrow forms
// return null) and the runtime's allocation returns null.
void failNthAllocation(uint64_t n, bool andLater = false);
// No allocation fails any more.
void stopFailing();
// The allocation chosen by failNthAllocation has failed.
bool allocationFailed();
// Allocations made by the threads that take part since failNthAllocation.
uint64_t allocationsCounted();

}  // namespace stm::test
