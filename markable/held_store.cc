/*
 * Keeps the held bytes in one block, at an offset that grows as the front is dropped. Writes that
 * do not fit come through ensureCapacity, which first takes the block back, then compacts, and
 * allocates only when the block is too short. A large release in front() shares the block itself,
 * and forgetFromStart() then lets go of it.
 */
#include "markable/held_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace stm {

void HeldStore::own() {
  data = block.getArray();
  capacity = block.getLen();
}

void HeldStore::compact() {
  if (start == 0) return;
  own();
  std::memmove(data, data + start, static_cast<size_t>(size));
  start = 0;
}

void HeldStore::ensureCapacity(INT32 needed) {
  own();
  if (INT64{start} + needed <= capacity) return;
  // With a block of 64, start 40 and 50 bytes needed, the end would be 90, but moving to the front
  // is enough.
  if (needed <= block.getLen()) {
    compact();
    return;
  }
  // Needing 100 bytes gives a block of 128. The old block stays untouched until the new one
  // exists, so a failed allocation loses nothing.
  const INT32 grownCapacity = static_cast<INT32>(
      std::min<uint32_t>(std::bit_ceil(static_cast<uint32_t>(std::max(needed, kFirstBlock))), kMaxHeld));
  Sequence<BYTE> grown;
  try {
    grown = Sequence<BYTE>::uninitialized(grownCapacity);
  } catch (const std::bad_alloc&) {
    raiseBecause<BufferSizeExceededException>("no memory to hold ", needed, " bytes");
  }
  if (size > 0) std::memcpy(grown.getArray(), block.getConstArray() + start, static_cast<size_t>(size));
  block = std::move(grown);
  start = 0;
  own();
}

void HeldStore::writeBeyond(INT32 at, const BYTE* bytes, INT32 count) {
  const INT64 end = INT64{at} + count;
  if (end > kMaxHeld) raiseBecause<BufferSizeExceededException>("holding ", end, " bytes passes the most, ", kMaxHeld);
  const auto needed = static_cast<INT32>(end);
  ensureCapacity(needed);
  if (count > 0) std::memcpy(data + start + at, bytes, static_cast<size_t>(count));
  size = std::max(size, needed);
}

bool HeldStore::makeRoom(INT32 count) {
  const INT64 end = INT64{size} + count;
  if (end > kMaxHeld) return false;
  try {
    ensureCapacity(static_cast<INT32>(end));
  } catch (const BufferSizeExceededException&) {
    return false;
  }
  return true;
}

void HeldStore::clear() {
  block = Sequence<BYTE>();
  data = nullptr;
  capacity = 0;
  start = 0;
  size = 0;
}

Sequence<BYTE> HeldStore::front(INT32 count) {
  if (count == size && count >= kHandOver) {
    // The receiver gets the whole block, so the held bytes must begin at its first byte and end at
    // its last.
    compact();
    block.realloc(count);
    // Shared from here on: the next write makes it ours again, or a new one.
    data = nullptr;
    capacity = 0;
    return block;
  }
  return Sequence<BYTE>(block.getConstArray() + start, count);
}

void HeldStore::forgetFromStart(INT32 count) {
  size -= count;
  start += count;
  if (size == 0) {
    // With nothing held, the offset can go back without moving bytes, and the whole block is free
    // again.
    start = 0;
    // A block handed on belongs to the next stream now: start a fresh one.
    if (count >= kHandOver) {
      block = Sequence<BYTE>();
      data = nullptr;
      capacity = 0;
    }
  }
}

}  // namespace stm
