// MemRingBuffer: a growable byte buffer with random access by position.
//
// Positions count from the oldest byte held, so bytes can be dropped at the
// front without moving the others. Storage is used circularly and grows by
// powers of two, at most to 2^30 bytes; it shrinks only through `shrink` while
// empty. Every read or write copies with at most two block copies. No locking:
// the owner serialises all calls.
#pragma once

#include <algorithm>

#include "frame/runtime.h"
#include "plin/exception.h"

namespace stm {

// A position or count lies outside what the operation may touch.
class IRingBuffer_OutOfBoundsException : public plin::OBaseException {
 public:
  const char* kindName() const override { return "IRingBuffer_OutOfBoundsException"; }
};
// The storage cannot be grown.
class IRingBuffer_OutOfMemoryException : public plin::OBaseException {
 public:
  const char* kindName() const override { return "IRingBuffer_OutOfMemoryException"; }
};

class MemRingBuffer {
 public:
  // The largest capacity the buffer grows to: the largest power of two that a
  // 32-bit signed length holds.
  static constexpr INT32 kMaxCapacity = INT32{1} << 30;

  MemRingBuffer() = default;
  MemRingBuffer(const MemRingBuffer&) = delete;
  MemRingBuffer& operator=(const MemRingBuffer&) = delete;
  virtual ~MemRingBuffer();

  // Writes data at `position`..`position`+len-1, overwriting held bytes and
  // extending the size to cover them; never inserts. A position beyond the size
  // leaves the gap zero-filled. Throws IRingBuffer_OutOfBoundsException for
  // position < 0 or an end beyond 2^31-1, IRingBuffer_OutOfMemoryException when
  // the storage cannot grow (end beyond 2^30, or allocation failure); either way
  // nothing changes.
  virtual void writeAt(INT32 position, const Sequence<BYTE>& data);
  // The same for the `len` bytes at `data`, which must not lie in this buffer.
  void writeRawAt(INT32 position, const BYTE* data, INT32 len);
  // Sets `out` to exactly `count` bytes from `position`. Throws
  // IRingBuffer_OutOfBoundsException, leaving `out` untouched, unless
  // 0 <= position, 0 <= count and position + count <= size.
  virtual void readAt(INT32 position, Sequence<BYTE>& out, INT32 count) const;
  // The same into the `count` bytes at `out`, which must not lie in this buffer.
  void readRawAt(INT32 position, BYTE* out, INT32 count) const;
  virtual INT32 getSize() const { return occupied; }
  // Drops `count` bytes at the front (positions move down by count) or at the
  // end. Throws IRingBuffer_OutOfBoundsException unless 0 <= count <= size.
  // Storage stays allocated.
  virtual void forgetFromStart(INT32 count);
  virtual void forgetFromEnd(INT32 count);
  // Releases the storage when the buffer is empty; otherwise does nothing.
  virtual void shrink();

  // For tests: the current capacity and the index of position 0.
  INT32 capacity() const { return bufferLength; }
  INT32 head() const { return headIndex; }

  // ---- Unchecked steps for an owner that has checked their bounds itself.

  // The held bytes from `position` on that lie in one piece, up to the end
  // of the storage or of what is held: where they begin, and in `length`
  // how many (0 at the end). REQUIRES: 0 <= position <= size.
  const BYTE* pieceAt(INT32 position, INT32& length) const {
    if (position >= occupied) {
      length = 0;
      return nullptr;
    }
    const INT32 i = indexOf(position);
    length = std::min(occupied - position, bufferLength - i);
    return buffer + i;
  }
  // Copies the `count` bytes from `position` to `out`.
  // REQUIRES: 0 <= position, 0 <= count, position + count <= size.
  void copyOut(INT32 position, BYTE* out, INT32 count) const {
    const INT32 i = indexOf(position);
    const INT32 first = std::min(count, bufferLength - i);
    tarn::detail::copyBytes(out, buffer + i, static_cast<size_t>(first));
    if (first < count) tarn::detail::copyBytes(out + first, buffer, static_cast<size_t>(count - first));
  }
  // Moves the `count` bytes at the front into `out` (its length becomes
  // `count`). REQUIRES: 0 <= count <= size.
  void takeFront(tarn::Sequence<BYTE>& out, INT32 count) {
    const INT32 first = std::min(count, bufferLength - headIndex);
    out.assign(buffer + headIndex, first, buffer, count - first);
    dropFront(count);
  }
  // Moves the `count` bytes at the front to `out`, as copyOut and dropFront
  // of them. The common case, bytes that end before the storage does, is one
  // copy and two stores. REQUIRES: 0 <= count <= size.
  void takeFrontRaw(BYTE* out, INT32 count) { takeFrontWith(out, count, tarn::detail::copyBytes); }
  // The same for a few bytes, count <= tarn::detail::kFewBytes: when they do
  // not wrap, no call at all.
  void takeFewFromFront(BYTE* out, INT32 count) { takeFrontWith(out, count, tarn::detail::copyFewBytes); }
  // Appends the `len` bytes at `from`, which must not lie in this buffer,
  // when they fit in one piece behind the held bytes without growing the
  // storage: one copy, and true. False, with nothing changed, otherwise (the
  // owner then appends with writeRawAt). REQUIRES: len >= 0.
  bool appendInPlace(const BYTE* from, INT32 len) { return appendInPlaceWith(from, len, tarn::detail::copyBytes); }
  // The same for a few bytes, len <= tarn::detail::kFewBytes, with no call.
  bool appendFewInPlace(const BYTE* from, INT32 len) {
    return appendInPlaceWith(from, len, tarn::detail::copyFewBytes);
  }
  // Drops `count` bytes at the front. REQUIRES: 0 <= count <= size.
  void dropFront(INT32 count) {
    if (count == 0) return;
    headIndex = indexOf(count);
    occupied -= count;
  }

 private:
  // Grows the storage to the smallest power of two >= minimum (never smaller
  // than now), moving only the wrapped tail segment.
  void resizeBuffer(INT32 minimum);
  template <class Copy>
  void takeFrontWith(BYTE* out, INT32 count, Copy copy) {
    if (count < bufferLength - headIndex) [[likely]] {
      copy(out, buffer + headIndex, static_cast<size_t>(count));
      headIndex += count;
      occupied -= count;
      return;
    }
    takeFrontWrapping(out, count);
  }
  // takeFrontRaw of bytes that reach the storage's end.
  [[gnu::noinline]] void takeFrontWrapping(BYTE* out, INT32 count);
  template <class Copy>
  bool appendInPlaceWith(const BYTE* from, INT32 len, Copy copy) {
    const INT32 i = indexOf(occupied);
    if (len > bufferLength - occupied || len > bufferLength - i) [[unlikely]]
      return false;
    copy(buffer + i, from, static_cast<size_t>(len));
    occupied += len;
    return true;
  }
  // Index in `buffer` of `position`.
  INT32 indexOf(INT32 position) const {
    // Both terms are below 2^30, so the sum cannot overflow.
    const INT32 i = headIndex + position;
    return i >= bufferLength ? i - bufferLength : i;
  }

  BYTE* buffer = nullptr;
  INT32 bufferLength = 0;
  INT32 headIndex = 0;
  INT32 occupied = 0;
};

}  // namespace stm
