// The replaced global operator new and delete of a test binary, and the
// runtime's allocation functions set through brume_setAllocator: malloc,
// aligned_alloc and free, counted, with one chosen allocation made to fail.
#include "support/test_heap.h"

#include <atomic>
#include <cstdlib>
#include <new>

#include "brume/brume.h"

namespace {

// Every form of operator new notes its request, asks failsNow whether to refuse it, and only then
// takes memory and raises the live count; the runtime's functions skip the noting but share the
// rest. The request counters belong to a thread and are never reset, so a test compares two
// readings.
thread_local uint64_t tNews = 0;
thread_local uint64_t tNewBytes = 0;
thread_local bool tTakesPart = false;
// Constant-initialized, like the other state here, so allocations made before main find it ready.
std::atomic<size_t> gLargest{0};
// Process-wide because a block may be freed on another thread than the one that allocated it.
std::atomic<int64_t> gLive{0};
// Allocations of the taking part threads still to come before the one that
// fails; 0 while nothing is to fail.
std::atomic<uint64_t> gUntilFailure{0};
std::atomic<uint64_t> gCounted{0};
std::atomic<bool> gFailed{false};
// Every allocation from the chosen one on fails, and it has come.
std::atomic<bool> gAndLater{false};
// Set once the chosen allocation has come in andLater mode; from then on the countdown is no
// longer consulted.
std::atomic<bool> gFailingOn{false};

// True when this allocation is to fail.
bool failsNow() {
  if (!tTakesPart) return false;
  gCounted.fetch_add(1, std::memory_order_relaxed);
  if (gFailingOn.load(std::memory_order_relaxed)) return true;
  // Each caller takes one step off the countdown. A failed exchange reloads left, and a successful
  // one leaves the value from before the decrement, so exactly one caller sees 1. With n = 3 the
  // callers see 3, 2 and 1, the third fails, and later ones find 0 and pass.
  uint64_t left = gUntilFailure.load(std::memory_order_relaxed);
  while (left > 0 && !gUntilFailure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  if (left != 1) return false;
  gFailed.store(true, std::memory_order_relaxed);
  if (gAndLater.load(std::memory_order_relaxed)) gFailingOn.store(true, std::memory_order_relaxed);
  return true;
}

// Runs before the failure check, so refused requests are counted too.
void noteNew(size_t size) {
  ++tNews;
  tNewBytes += size;
  // An atomic maximum: with size 64 and 40 seen, another thread storing 100 first makes the
  // exchange reload seen, and the loop ends with 100 kept.
  size_t seen = gLargest.load(std::memory_order_relaxed);
  while (size > seen && !gLargest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

void* tryNew(size_t size) noexcept {
  noteNew(size);
  if (failsNow()) return nullptr;
  // malloc(0) may return null, which newOrThrow would take for a failure.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) gLive.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* tryNewAligned(size_t size, std::align_val_t alignment) noexcept {
  noteNew(size);
  if (failsNow()) return nullptr;
  // The size is rounded up: 20 bytes at alignment 16 become 32. A size of 0 rounds to 0 and gets
  // one whole alignment unit instead.
  const auto align = static_cast<size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  void* block = std::aligned_alloc(align, (size + align - 1) / align * align + (size == 0 ? align : 0));
  if (block != nullptr) gLive.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* newOrThrow(size_t size) {
  if (void* block = tryNew(size)) return block;
  throw std::bad_alloc();
}

void* newAlignedOrThrow(size_t size, std::align_val_t alignment) {
  if (void* block = tryNewAligned(size, alignment)) return block;
  throw std::bad_alloc();
}

void deleteBlock(void* block) noexcept {
  // Null was never counted as live, so it must not lower the count.
  if (block == nullptr) return;
  gLive.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

// ---- The runtime's allocation functions

void* runtimeRealloc(void* block, size_t size) {
  // Refused before realloc is called, so the caller's old block stays valid and counted.
  if (failsNow()) return nullptr;
  // A size of 0 could make realloc free the block and return null, leaving it counted as live.
  void* moved = std::realloc(block, size == 0 ? 1 : size);
  // Only a null block means a new allocation; resizing keeps the number of live blocks.
  if (block == nullptr && moved != nullptr) gLive.fetch_add(1, std::memory_order_relaxed);
  return moved;
}

void runtimeFree(void* block) { deleteBlock(block); }

const brume_Allocator kRuntimeAllocator{runtimeRealloc, runtimeFree};

// Set before main, and kept for the life of the process.
[[maybe_unused]] const bool kRuntimeAllocatorSet = (brume_setAllocator(&kRuntimeAllocator), true);

}  // namespace

void* operator new(size_t size) { return newOrThrow(size); }
void* operator new[](size_t size) { return newOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return tryNew(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return tryNew(size); }
void* operator new(size_t size, std::align_val_t alignment) { return newAlignedOrThrow(size, alignment); }
void* operator new[](size_t size, std::align_val_t alignment) { return newAlignedOrThrow(size, alignment); }
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return tryNewAligned(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return tryNewAligned(size, alignment);
}

// All forms share deleteBlock, since free takes blocks of malloc and aligned_alloc alike and needs
// neither size nor alignment.
void operator delete(void* block) noexcept { deleteBlock(block); }
void operator delete[](void* block) noexcept { deleteBlock(block); }
void operator delete(void* block, size_t) noexcept { deleteBlock(block); }
void operator delete[](void* block, size_t) noexcept { deleteBlock(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { deleteBlock(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { deleteBlock(block); }
void operator delete(void* block, std::align_val_t) noexcept { deleteBlock(block); }
void operator delete[](void* block, std::align_val_t) noexcept { deleteBlock(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { deleteBlock(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { deleteBlock(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { deleteBlock(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { deleteBlock(block); }

namespace stm::test {

uint64_t threadNewCount() { return tNews; }
uint64_t threadNewBytes() { return tNewBytes; }
void resetLargestAllocation() { gLargest.store(0, std::memory_order_relaxed); }
size_t largestAllocation() { return gLargest.load(std::memory_order_relaxed); }
int64_t liveBlocks() { return gLive.load(std::memory_order_relaxed); }

// The previous state is restored at the end, so a SitOut can nest inside a TakePart and the other
// way round. The flag is thread-local, so a guard must end on the thread that made it.
TakePart::TakePart() : before_(tTakesPart) { tTakesPart = true; }
TakePart::~TakePart() { tTakesPart = before_; }
SitOut::SitOut() : before_(tTakesPart) { tTakesPart = false; }
SitOut::~SitOut() { tTakesPart = before_; }

// Clears the earlier plan first and stores the countdown last, once the mode is set. With n = 0
// nothing fails, but counting starts afresh.
void failNthAllocation(uint64_t n, bool andLater) {
  stopFailing();
  gFailed.store(false, std::memory_order_relaxed);
  gCounted.store(0, std::memory_order_relaxed);
  gAndLater.store(andLater, std::memory_order_relaxed);
  gUntilFailure.store(n, std::memory_order_relaxed);
}

// Leaves gFailed and gCounted alone, so both can still be read after failing has stopped.
void stopFailing() {
  gUntilFailure.store(0, std::memory_order_relaxed);
  gFailingOn.store(false, std::memory_order_relaxed);
}
bool allocationFailed() { return gFailed.load(std::memory_order_relaxed); }
uint64_t allocationsCounted() { return gCounted.load(std::memory_order_relaxed); }

}  // namespace stm::test
