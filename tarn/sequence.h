// tarn: Sequence<T>, the runtime's counted array.
//
// Copies share one block; writable access and realloc copy the block first when
// it is shared (copy on write), so a sequence handed to a callee is never
// changed behind the caller's back by another holder. Every byte transfer of
// the stream interfaces passes a Sequence<BYTE>; a read sets its length to the
// number of bytes delivered. Element access by index is checked; raw access
// goes through getConstArray and getArray. No operation hands out elements
// that were never written.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "tarn/types.h"

namespace tarn {

namespace detail {

// Storage of small byte blocks is recycled per thread: typed stream values move
// through sequences of 1 to 8 bytes, and a fresh heap block for each would
// dominate their cost.
TARN_API void* allocateSequenceBlock(size_t bytes, size_t& granted);
TARN_API void freeSequenceBlock(void* block, size_t granted) noexcept;

// The per-thread list of free small blocks behind those two functions. Its
// common case is taken inline by `takeBlock` and `giveBlock` below; everything
// else (the first use on a thread, a full or empty list, thread exit) is left
// to the functions above.
inline constexpr size_t kSmallSequenceBlock = 64;
inline constexpr size_t kSequencePoolDepth = 256;
struct SequenceBlockPool {
  void* blocks[kSequencePoolDepth];
  size_t count;
  bool closed;  // the thread is exiting: keep nothing any more
};
// Null until the thread first gives a block back. Initial-exec, so that it is
// reached without a call from any module.
TARN_API extern thread_local SequenceBlockPool* tSequencePool __attribute__((tls_model("initial-exec")));

inline void* takeBlock(size_t bytes, size_t& granted) {
  SequenceBlockPool* pool = tSequencePool;
  if (bytes <= kSmallSequenceBlock && pool != nullptr && pool->count > 0) {
    granted = kSmallSequenceBlock;
    return pool->blocks[--pool->count];
  }
  return allocateSequenceBlock(bytes, granted);
}

inline void giveBlock(void* block, size_t granted) noexcept {
  SequenceBlockPool* pool = tSequencePool;
  if (granted == kSmallSequenceBlock && pool != nullptr && pool->count < kSequencePoolDepth && !pool->closed) {
    pool->blocks[pool->count++] = block;
    return;
  }
  freeSequenceBlock(block, granted);
}

// The most bytes that copyFewBytes copies.
inline constexpr size_t kFewBytes = 16;

// Copies n <= kFewBytes bytes with two overlapping fixed-size moves, and no
// call.
inline void copyFewBytes(void* to, const void* from, size_t n) {
  auto* t = static_cast<unsigned char*>(to);
  const auto* f = static_cast<const unsigned char*>(from);
  if (n >= 8) {
    std::memcpy(t, f, 8);
    std::memcpy(t + n - 8, f + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(t, f, 4);
    std::memcpy(t + n - 4, f + n - 4, 4);
  } else if (n > 0) {
    t[0] = f[0];
    t[n / 2] = f[n / 2];
    t[n - 1] = f[n - 1];
  }
}

// Copies n bytes. Typed values move through sequences a few bytes at a time;
// for up to 16 bytes two overlapping fixed-size moves beat a call to memcpy.
inline void copyBytes(void* to, const void* from, size_t n) {
  if (n > kFewBytes) {
    std::memcpy(to, from, n);
  } else {
    copyFewBytes(to, from, n);
  }
}

// Throws the IllegalArgumentException of an index outside a sequence.
[[noreturn]] TARN_API void throwIndexOutOfRange();

}  // namespace detail

template <class T>
class Sequence {
  static constexpr bool kTrivial = std::is_trivially_copyable_v<T>;

  struct Rep {
    std::atomic<int32_t> refs;
    INT32 length;
    INT32 capacity;
    size_t granted;  // bytes of the whole block
    T* elements() { return reinterpret_cast<T*>(reinterpret_cast<char*>(this) + kHeader); }
  };
  static constexpr size_t kHeader = (sizeof(Rep) + alignof(T) - 1) / alignof(T) * alignof(T);

 public:
  Sequence() noexcept = default;
  // `length` value-initialised elements (zero bytes for BYTE).
  explicit Sequence(INT32 length) {
    if (length <= 0) return;
    rep_ = allocate(length);
    T* e = rep_->elements();
    if constexpr (kTrivial) {
      std::memset(static_cast<void*>(e), 0, sizeof(T) * static_cast<size_t>(length));
    } else {
      std::uninitialized_value_construct_n(e, length);
    }
    rep_->length = length;
  }
  // `length` elements whose values are unspecified, for a buffer that is
  // written before any of it is read; only for trivially copyable T.
  static Sequence uninitialized(INT32 length) {
    static_assert(kTrivial);
    Sequence made;
    if (length > 0) {
      made.rep_ = allocate(length);
      made.rep_->length = length;
    }
    return made;
  }
  Sequence(const T* elements, INT32 length) {
    if (length <= 0) return;
    rep_ = allocate(length);
    copyInto(rep_->elements(), elements, length);
    rep_->length = length;
  }
  Sequence(std::initializer_list<T> list) : Sequence(list.begin(), static_cast<INT32>(list.size())) {}

  Sequence(const Sequence& other) noexcept : rep_(other.rep_) {
    if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Sequence(Sequence&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  Sequence& operator=(const Sequence& other) noexcept {
    Sequence copy(other);  // copy and swap: safe when other is *this
    copy.swap(*this);
    return *this;
  }
  Sequence& operator=(Sequence&& other) noexcept {
    Sequence(std::move(other)).swap(*this);
    return *this;
  }
  ~Sequence() { drop(rep_); }

  void swap(Sequence& other) noexcept { std::swap(rep_, other.rep_); }

  INT32 getLen() const noexcept { return rep_ == nullptr ? 0 : rep_->length; }
  const T* getConstArray() const noexcept { return rep_ == nullptr ? nullptr : rep_->elements(); }
  // Writable elements; makes the block this sequence's own first.
  T* getArray() {
    makeUnique(getLen());
    return rep_ == nullptr ? nullptr : rep_->elements();
  }
  // Element `i`. Throws IllegalArgumentException unless 0 <= i < getLen(),
  // an empty sequence included.
  const T& operator[](INT32 i) const {
    checkIndex(i);
    return rep_->elements()[i];
  }
  T& operator[](INT32 i) {
    checkIndex(i);
    return getArray()[i];
  }

  // New length; leading elements kept, new elements value-initialised.
  void realloc(INT32 length) {
    INT32 old = getLen();
    resize(length);
    if constexpr (kTrivial) {
      if (length > old) {
        std::memset(static_cast<void*>(rep_->elements() + old), 0, sizeof(T) * static_cast<size_t>(length - old));
      }
    }
  }

  // Replaces the elements with the `length` elements at `elements` (a length
  // below 0 counts as 0), reusing the block when it is this sequence's own
  // and large enough: a read fills a buffer with one copy. `elements` may
  // point into this sequence.
  void assign(const T* elements, INT32 length) { assign(elements, length, nullptr, 0); }
  // The same with the elements of two runs, one after the other.
  void assign(const T* first, INT32 firstLength, const T* second, INT32 secondLength) {
    if (firstLength < 0) firstLength = 0;
    if (secondLength < 0) secondLength = 0;
    if (secondLength > kMaxInt32 - firstLength) secondLength = kMaxInt32 - firstLength;
    const INT32 length = firstLength + secondLength;
    if constexpr (kTrivial) {
      if (rep_ != nullptr && length <= rep_->capacity && rep_->refs.load(std::memory_order_acquire) == 1 &&
          !inBlock(first, firstLength) && !inBlock(second, secondLength)) [[likely]] {
        copyInto(rep_->elements(), first, firstLength);
        copyInto(rep_->elements() + firstLength, second, secondLength);
        rep_->length = length;
        return;
      }
    }
    assignToFreshBlock(first, firstLength, second, secondLength);
  }

  friend bool operator==(const Sequence& a, const Sequence& b) {
    if (a.getLen() != b.getLen()) return false;
    return std::equal(a.getConstArray(), a.getConstArray() + a.getLen(), b.getConstArray());
  }

 private:
  // The rest of assign, kept out of line so that its common case inlines.
  __attribute__((noinline)) void assignToFreshBlock(const T* first, INT32 firstLength, const T* second,
                                                    INT32 secondLength) {
    const INT32 length = firstLength + secondLength;
    Sequence fresh;
    if (length > 0) {
      fresh.rep_ = allocate(length);
      copyInto(fresh.rep_->elements(), first, firstLength);
      fresh.rep_->length = firstLength;  // so that a failed copy below destroys only what was made
      copyInto(fresh.rep_->elements() + firstLength, second, secondLength);
      fresh.rep_->length = length;
    }
    swap(fresh);
  }
  void checkIndex(INT32 i) const {
    if (static_cast<uint32_t>(i) >= static_cast<uint32_t>(getLen())) [[unlikely]] {
      detail::throwIndexOutOfRange();
    }
  }
  // True when the n elements at `p` overlap this sequence's block.
  bool inBlock(const T* p, INT32 n) const {
    if (n == 0) return false;
    const std::less<const T*> lt;
    return lt(p, rep_->elements() + rep_->capacity) && lt(rep_->elements(), p + n);
  }
  // New length; leading elements kept. For trivially copyable T the elements
  // beyond the old length are left as the block holds them: realloc clears
  // them before anyone can see them.
  void resize(INT32 length) {
    if (length < 0) length = 0;
    INT32 old = getLen();
    if (rep_ != nullptr && rep_->refs.load(std::memory_order_acquire) == 1 && length <= rep_->capacity) {
      if constexpr (!kTrivial) {
        T* e = rep_->elements();
        if (length > old)
          std::uninitialized_value_construct_n(e + old, length - old);
        else
          std::destroy_n(e + length, old - length);
      }
      rep_->length = length;
      return;
    }
    if (length == 0) {
      drop(std::exchange(rep_, nullptr));
      return;
    }
    Rep* fresh = allocate(length);
    INT32 kept = std::min(old, length);
    if (kept > 0) copyInto(fresh->elements(), rep_->elements(), kept);
    if constexpr (!kTrivial) std::uninitialized_value_construct_n(fresh->elements() + kept, length - kept);
    fresh->length = length;
    drop(std::exchange(rep_, fresh));
  }

  static Rep* allocate(INT32 capacity) {
    size_t bytes = kHeader + sizeof(T) * static_cast<size_t>(capacity);
    size_t granted = 0;
    void* block = detail::takeBlock(bytes, granted);
    Rep* r = new (block)
        Rep{{1}, 0, static_cast<INT32>(std::min<size_t>((granted - kHeader) / sizeof(T), kMaxInt32)), granted};
    return r;
  }
  static void drop(Rep* r) noexcept {
    if (r == nullptr) return;
    if (r->refs.load(std::memory_order_acquire) != 1 && r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
    }
    if constexpr (!kTrivial) std::destroy_n(r->elements(), r->length);
    size_t granted = r->granted;
    r->~Rep();
    detail::giveBlock(r, granted);
  }
  static void copyInto(T* to, const T* from, INT32 n) {
    if (n <= 0) return;
    if constexpr (kTrivial) {
      detail::copyBytes(to, from, sizeof(T) * static_cast<size_t>(n));
    } else {
      std::uninitialized_copy_n(from, n, to);
    }
  }
  void makeUnique(INT32 length) {
    if (rep_ == nullptr || rep_->refs.load(std::memory_order_acquire) == 1) return;
    Rep* fresh = allocate(length);
    copyInto(fresh->elements(), rep_->elements(), length);
    fresh->length = length;
    drop(std::exchange(rep_, fresh));
  }

  Rep* rep_ = nullptr;
};

}  // namespace tarn
