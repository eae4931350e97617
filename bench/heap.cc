// Counting allocation for the benchmark binary.
//
// The global operator new and delete are replaced by versions that count the
// calls per thread; malloc, calloc, realloc and free are interposed (over the C
// library's own entry points) so that, while a benchmark asks for it, the live
// heap bytes of the whole process and their peak are tracked. Both serve the
// benchmark binary only; the library never sees them.
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "bench/support.h"

// Keeps the replacements visible to the dynamic linker even in a build that hides symbols by
// default; otherwise calls from shared libraries would not reach them.
#define STMBENCH_EXPORT __attribute__((visibility("default")))

extern "C" {
// The interposed functions must call these names, since calling malloc from within malloc would
// recurse without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

// Each thread increments its own copy, so no atomic is needed and other threads' allocations don't
// disturb a benchmark's figure.
thread_local uint64_t tNewCount = 0;

std::atomic<bool> gTracking{false};
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

// fetch_add returns the old total, so adding delta gives the total after this call. With 100 live
// bytes, a peak of 120 and a delta of 50, now is 150 and becomes the peak. A failed exchange
// reloads peak, and the loop ends once another thread has stored one at least as high.
void noteLive(int64_t delta) {
  int64_t now = gLive.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

inline bool tracking() { return gTracking.load(std::memory_order_relaxed); }

// A zero size becomes 1 because operator new must return a non-null pointer. std::malloc resolves
// to the version below, so these blocks enter the live bytes as well.
void* counted(size_t size) {
  ++tNewCount;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* countedAligned(size_t size, std::align_val_t alignment) {
  ++tNewCount;
  void* block = nullptr;
  if (posix_memalign(&block, static_cast<size_t>(alignment), size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return block;
}

}  // namespace

namespace stmbench {

// The count is never reset; callers subtract two readings taken on the same thread.
uint64_t threadNewCount() { return tNewCount; }

// Both totals are cleared before tracking goes on, so no tracked change is wiped. Live bytes are
// relative to this moment: freeing an older block can take them below zero, while the peak starts
// at 0.
void startHeapPeak() {
  gLive.store(0, std::memory_order_relaxed);
  gPeak.store(0, std::memory_order_relaxed);
  gTracking.store(true, std::memory_order_seq_cst);
}

int64_t heapLiveNow() { return gLive.load(std::memory_order_relaxed); }

int64_t stopHeapPeak() {
  gTracking.store(false, std::memory_order_seq_cst);
  return gPeak.load(std::memory_order_relaxed);
}

}  // namespace stmbench

// ---- The C library's allocation, interposed

extern "C" {

STMBENCH_EXPORT void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  // The usable size is counted instead of the requested one, because free can ask for the same
  // number again without storing anything beside the block.
  if (block != nullptr && tracking()) noteLive(static_cast<int64_t>(malloc_usable_size(block)));
  return block;
}

STMBENCH_EXPORT void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  if (block != nullptr && tracking()) noteLive(static_cast<int64_t>(malloc_usable_size(block)));
  return block;
}

STMBENCH_EXPORT void* realloc(void* block, size_t size) {
  if (!tracking()) return __libc_realloc(block, size);
  // The old size must be read first, since the block may be gone after the call. Growth from 100
  // to 200 usable bytes then counts as +100; a failure with a nonzero size leaves the old block in
  // place and changes nothing.
  int64_t before = block == nullptr ? 0 : static_cast<int64_t>(malloc_usable_size(block));
  void* moved = __libc_realloc(block, size);
  if (moved != nullptr) {
    noteLive(static_cast<int64_t>(malloc_usable_size(moved)) - before);
  } else if (size == 0 && block != nullptr) {
    noteLive(-before);  // realloc to zero freed the block
  }
  return moved;
}

STMBENCH_EXPORT void free(void* block) {
  // The size has to be read while the block is still allocated.
  if (block != nullptr && tracking()) noteLive(-static_cast<int64_t>(malloc_usable_size(block)));
  __libc_free(block);
}

STMBENCH_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
  // A power of two has no bit in common with its predecessor: 32 & 31 is 0, but 24 & 23 is 16 and
  // is refused. Errors are returned, and the caller's pointer is left alone.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  if (tracking()) noteLive(static_cast<int64_t>(malloc_usable_size(block)));
  *out = block;
  return 0;
}

STMBENCH_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  if (block != nullptr && tracking()) noteLive(static_cast<int64_t>(malloc_usable_size(block)));
  return block;
}

}  // extern "C"

// ---- The global operator new and delete, counted

STMBENCH_EXPORT void* operator new(size_t size) { return counted(size); }
STMBENCH_EXPORT void* operator new[](size_t size) { return counted(size); }
STMBENCH_EXPORT void* operator new(size_t size, const std::nothrow_t&) noexcept {
  // Doesn't go through counted, which throws; this form reports failure as null.
  ++tNewCount;
  return std::malloc(size == 0 ? 1 : size);
}
STMBENCH_EXPORT void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  ++tNewCount;
  return std::malloc(size == 0 ? 1 : size);
}
STMBENCH_EXPORT void* operator new(size_t size, std::align_val_t alignment) { return countedAligned(size, alignment); }
STMBENCH_EXPORT void* operator new[](size_t size, std::align_val_t alignment) {
  return countedAligned(size, alignment);
}

// All forms of delete can end in free because every new above gets its block from malloc or
// posix_memalign. The size and alignment arguments aren't needed, and deletes aren't counted.
STMBENCH_EXPORT void operator delete(void* block) noexcept { std::free(block); }
STMBENCH_EXPORT void operator delete[](void* block) noexcept { std::free(block); }
STMBENCH_EXPORT void operator delete(void* block, size_t) noexcept { std::free(block); }
STMBENCH_EXPORT void operator delete[](void* block, size_t) noexcept { std::free(block); }
STMBENCH_EXPORT void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
STMBENCH_EXPORT void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
STMBENCH_EXPORT void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
STMBENCH_EXPORT void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
STMBENCH_EXPORT void operator delete(void* block, size_t, std::align_val_t) noexcept { std::free(block); }
STMBENCH_EXPORT void operator delete[](void* block, size_t, std::align_val_t) noexcept { std::free(block); }
