// HeldStore: the bytes that a markable stream holds, oldest first.
//
// One linear block, the held bytes at an offset into it: dropping bytes at the
// front moves the offset, and the block is compacted or grown (by powers of
// two, at most to kMaxHeld bytes) only when a write does not fit behind them.
// A release of everything held that is large hands the block itself on as the
// released sequence instead of a copy, so a long record is never held twice.
// Offsets given to the operations count from the oldest byte held. No
// locking: the owning stream calls it with its own mutex held.
#pragma once

#include <algorithm>

#include "frame/runtime.h"

namespace stm {

class HeldStore {
 public:
  // The most bytes held at once, as for the ring buffer before it.
  static constexpr INT32 kMaxHeld = INT32{1} << 30;

  INT32 getSize() const { return size; }
  // Writes `count` bytes at offset `at` (at most getSize()), overwriting held
  // bytes and extending the size to cover them. BufferSizeExceededException,
  // with nothing changed, when the store cannot hold the end.
  void writeAt(INT32 at, const BYTE* bytes, INT32 count) {
    const INT64 end = INT64{at} + count;
    if (INT64{start} + end <= capacity) [[likely]] {
      detail::copyBytes(data + start + at, bytes, static_cast<size_t>(count));
      size = std::max(size, static_cast<INT32>(end));
      return;
    }
    writeBeyond(at, bytes, count);
  }
  // The first `count` bytes, as one sequence: the block itself when they are
  // all that is held and at least kHandOver bytes, else a copy. Nothing is
  // dropped. REQUIRES: 0 < count <= getSize().
  Sequence<BYTE> front(INT32 count);
  // Drops the `count` oldest (or, for forgetFromEnd, newest) bytes.
  // REQUIRES: 0 <= count <= getSize().
  void forgetFromStart(INT32 count);
  void forgetFromEnd(INT32 count) { size -= count; }
  // Drops every byte and gives the storage back.
  void clear();

  // The held byte at `offset` and those after it, in one piece.
  // REQUIRES: 0 <= offset <= getSize().
  const BYTE* at(INT32 offset) const { return block.getConstArray() + start + offset; }
  // True when `count` more bytes fit behind those held without growing.
  bool roomFor(INT32 count) const { return INT64{start} + size + count <= capacity; }
  // How many more bytes fit behind those held without growing.
  INT32 room() const { return std::max(0, capacity - start - size); }
  // Makes room for `count` more bytes behind those held (compacting or
  // growing as a write would); false, with nothing changed, when the store
  // cannot hold them.
  bool makeRoom(INT32 count);
  // Appends the `count` bytes at `bytes`. REQUIRES: roomFor(count).
  void appendInPlace(const BYTE* bytes, INT32 count) {
    detail::copyBytes(data + start + size, bytes, static_cast<size_t>(count));
    size += count;
  }

 private:
  // Releases of at least this many bytes hand the block on.
  static constexpr INT32 kHandOver = 64 * 1024;
  static constexpr INT32 kFirstBlock = 64;

  // writeAt when the bytes do not fit behind those held.
  void writeBeyond(INT32 at, const BYTE* bytes, INT32 count);
  // Makes the block hold `needed` bytes from `start`, compacting or growing
  // it. BufferSizeExceededException, with nothing changed, when it cannot.
  void ensureCapacity(INT32 needed);
  // Moves the held bytes to the start of the block.
  void compact();

  // Makes `block` this store's own again after a hand-over that the next
  // stream refused; sets `data` and `capacity` from it.
  void own();

  // The held bytes are [start, start + size) of `block`. `data` and
  // `capacity` describe the block while it is this store's alone; while it is
  // handed on, capacity is 0 so that every write goes the slow way.
  Sequence<BYTE> block;
  BYTE* data = nullptr;
  INT32 capacity = 0;
  INT32 start = 0;
  INT32 size = 0;
};

}  // namespace stm
