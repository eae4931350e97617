#include "brume/brume.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

thread_local uint64_t tAllocations = 0;
thread_local uint64_t tAllocatedBytes = 0;
// The allocation functions set by brume_setAllocator; null for the C library's.
std::atomic<const brume_Allocator*> gAllocator{nullptr};

std::atomic_ref<int32_t> countOf(brume_String* s) { return std::atomic_ref<int32_t>(s->refCount); }

char16_t* mutableUnits(brume_String* s) { return reinterpret_cast<char16_t*>(s + 1); }

// A new string of `length` units with a count of one; the units are not yet set.
brume_String* allocateString(int32_t length) {
  // The size includes the terminator: with the 8-byte header, length 3 takes 8 + (3 + 1) * 2 = 16
  // bytes.
  if (length < 0) throw std::bad_alloc();
  size_t bytes = sizeof(brume_String) + (static_cast<size_t>(length) + 1) * sizeof(char16_t);
  auto* s = static_cast<brume_String*>(brume_realloc(nullptr, bytes));
  if (s == nullptr) throw std::bad_alloc();
  s->refCount = 1;
  s->length = length;
  mutableUnits(s)[length] = 0;
  return s;
}

// Takes over the count that `s` already carries. The release may free the old string, so callers
// must have finished reading from it.
void store(brume_String** out, brume_String* s) {
  brume_stringRelease(*out);
  *out = s;
}

std::mutex& globalMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

extern "C" {

const char16_t* brume_stringUnits(const brume_String* s) { return reinterpret_cast<const char16_t*>(s + 1); }

void brume_stringNewEmpty(brume_String** out) { store(out, allocateString(0)); }

void brume_stringNewFromAscii(brume_String** out, const char* ascii) {
  int32_t length = static_cast<int32_t>(std::strlen(ascii));
  brume_String* s = allocateString(length);
  // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9; a signed char would extend to
  // 0xFFE9.
  for (int32_t i = 0; i < length; ++i) mutableUnits(s)[i] = static_cast<unsigned char>(ascii[i]);
  store(out, s);
}

void brume_stringNewFromZeroTerminated(brume_String** out, const char16_t* units) {
  int32_t length = 0;
  while (units[length] != 0) ++length;
  brume_stringNewFromUnits(out, units, length);
}

void brume_stringNewFromUnits(brume_String** out, const char16_t* units, int32_t length) {
  brume_String* s = allocateString(length);
  // With length 0 `units` is never read, so it may be null.
  if (length > 0) std::memcpy(mutableUnits(s), units, static_cast<size_t>(length) * sizeof(char16_t));
  store(out, s);
}

char16_t* brume_stringNewToFill(brume_String** out, int32_t length) {
  brume_String* s = allocateString(length);
  store(out, s);
  return mutableUnits(s);
}

void brume_stringShorten(brume_String* s, int32_t length) {
  // The block keeps its size; only the length and the terminator move.
  s->length = length;
  mutableUnits(s)[length] = 0;
}

void brume_stringNewConcat(brume_String** out, const brume_String* a, const brume_String* b) {
  // Tested by subtraction, since the sum itself could overflow a signed 32-bit value.
  if (a->length > INT32_MAX - b->length) throw std::bad_alloc();
  brume_String* s = allocateString(a->length + b->length);
  std::memcpy(mutableUnits(s), brume_stringUnits(a), static_cast<size_t>(a->length) * sizeof(char16_t));
  std::memcpy(mutableUnits(s) + a->length, brume_stringUnits(b), static_cast<size_t>(b->length) * sizeof(char16_t));
  store(out, s);
}

void brume_stringAssign(brume_String** out, brume_String* source) {
  // Acquired before `store` releases, so assigning a string to the variable that holds its only
  // count does not free it.
  brume_stringAcquire(source);
  store(out, source);
}

void brume_stringAcquire(brume_String* s) { countOf(s).fetch_add(1, std::memory_order_relaxed); }

void brume_stringRelease(brume_String* s) {
  // Acquire-release order makes the other holders' earlier accesses happen before the free.
  if (s != nullptr && countOf(s).fetch_sub(1, std::memory_order_acq_rel) == 1) brume_free(s);
}

int32_t brume_compareUnits(const char16_t* a, int32_t aLength, const char16_t* b, int32_t bLength) {
  int32_t common = aLength < bLength ? aLength : bLength;
  for (int32_t i = 0; i < common; ++i) {
    // Order is by unit value, so a surrogate pair (0xD800 to 0xDFFF) sorts before 0xE000.
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return aLength == bLength ? 0 : (aLength < bLength ? -1 : 1);
}

void* brume_realloc(void* block, size_t size) {
  if (block == nullptr) ++tAllocations;
  tAllocatedBytes += size;
  if (const brume_Allocator* table = gAllocator.load(std::memory_order_acquire)) [[unlikely]] {
    return table->realloc(block, size);
  }
  return std::realloc(block, size == 0 ? 1 : size);
}

void brume_free(void* block) {
  if (const brume_Allocator* table = gAllocator.load(std::memory_order_acquire)) [[unlikely]] {
    table->free(block);
    return;
  }
  std::free(block);
}

const brume_Allocator* brume_setAllocator(const brume_Allocator* allocator) {
  return gAllocator.exchange(allocator, std::memory_order_acq_rel);
}

uint64_t brume_threadAllocationCount() { return tAllocations; }

uint64_t brume_threadAllocatedBytes() { return tAllocatedBytes; }

void brume_globalMutexAcquire() { globalMutex().lock(); }

void brume_globalMutexRelease() { globalMutex().unlock(); }

}  // extern "C"
