// brume: the host's system library, as far as the component runtime uses it.
//
// Counted strings of 16-bit code units, raw memory, and the one operating-system
// mutex that serves as the runtime's global mutex. Plain functions with C linkage;
// nothing here knows an object, an interface or a stream.
#pragma once

#include <cstddef>
#include <cstdint>

#define BRUME_API __attribute__((visibility("default")))

extern "C" {

// A counted string. `length` code units follow the header in the same block;
// a zero unit follows them. Strings are immutable once shared.
struct brume_String {
  int32_t refCount;  // changed only through brume_stringAcquire/Release
  int32_t length;
};

// The code units of `s`, terminated by a zero unit.
BRUME_API const char16_t* brume_stringUnits(const brume_String* s);

// Each constructor releases what *out held (if anything) and stores a new string
// with a count of one.
BRUME_API void brume_stringNewEmpty(brume_String** out);
BRUME_API void brume_stringNewFromAscii(brume_String** out, const char* ascii);
BRUME_API void brume_stringNewFromZeroTerminated(brume_String** out, const char16_t* units);
BRUME_API void brume_stringNewFromUnits(brume_String** out, const char16_t* units, int32_t length);
// A new string of `length` units that the caller fills through the pointer
// returned, before anyone else sees the string; *out is replaced as by the
// other constructors.
BRUME_API char16_t* brume_stringNewToFill(brume_String** out, int32_t length);
// Shortens a string made by brume_stringNewToFill, not yet shared, to its
// first `length` units. REQUIRES: 0 <= length <= its length.
BRUME_API void brume_stringShorten(brume_String* s, int32_t length);
// *out = a + b.
BRUME_API void brume_stringNewConcat(brume_String** out, const brume_String* a, const brume_String* b);
// *out = source, sharing it: source gains a count, the old *out loses one.
BRUME_API void brume_stringAssign(brume_String** out, brume_String* source);
BRUME_API void brume_stringAcquire(brume_String* s);
// Frees the string when its last count goes. A null string is ignored.
BRUME_API void brume_stringRelease(brume_String* s);

// Compares two runs of code units given with their lengths: 0 when equal, else
// negative or positive like memcmp, a shorter prefix sorting first.
BRUME_API int32_t brume_compareUnits(const char16_t* a, int32_t aLength, const char16_t* b, int32_t bLength);

// Resizes a block, keeping its content up to the smaller size. Returns null on
// failure, leaving the old block untouched. A null block allocates.
BRUME_API void* brume_realloc(void* block, size_t size);
BRUME_API void brume_free(void* block);

// The functions behind brume_realloc and brume_free: every allocation of the
// runtime (strings, sequences, objects, buffers) goes through them. Tests put
// a table of their own in place to count or fail allocations; the program's
// own, the C library's realloc and free, serves while none is set. `realloc`
// follows brume_realloc's contract, size 0 included.
struct brume_Allocator {
  void* (*realloc)(void* block, size_t size);
  void (*free)(void* block);
};
// Sets the table, or with null the C library's again, and returns the one
// set before (null for the C library's). Set it before the first allocation
// and keep it while any block it allocated lives: a block goes back to the
// table that allocated it only if the table stays.
BRUME_API const brume_Allocator* brume_setAllocator(const brume_Allocator* allocator);

// Number of allocations (brume_realloc of a null block) made by the calling
// thread so far. Lets benchmarks and tests count allocations per operation.
BRUME_API uint64_t brume_threadAllocationCount();
// Bytes asked for through brume_realloc by the calling thread so far: the new
// size of every call, growths included. Lets tests bound what an operation
// allocates.
BRUME_API uint64_t brume_threadAllocatedBytes();

// The runtime's one global mutex (not recursive).
BRUME_API void brume_globalMutexAcquire();
BRUME_API void brume_globalMutexRelease();

}  // extern "C"
