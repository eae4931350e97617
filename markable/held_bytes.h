// What both markable streams do with the bytes they hold: a ring buffer whose
// offset 0 is the oldest byte held, a write or read position and the marks, all
// positions being offsets into the buffer.
//
// No locking: the owning stream calls these with its own mutex held.
#pragma once

#include "buffers/ring_buffer.h"
#include "markable/mark_table.h"

namespace stm {

// Writes `data` into `buffer` from `at` on (overwriting, extending, never
// inserting). BufferSizeExceededException, with nothing changed, when the
// buffer cannot take it.
inline void storeHeldBytes(MemRingBuffer& buffer, INT32 at, const Sequence<BYTE>& data) {
  try {
    buffer.writeAt(at, data);
  } catch (const IRingBuffer_OutOfBoundsException&) {
    raise<BufferSizeExceededException>();
  } catch (const IRingBuffer_OutOfMemoryException&) {
    raise<BufferSizeExceededException>();
  }
}

// Drops the `count` oldest bytes; `position` and every mark move down with
// them. REQUIRES: count <= marks.smallestPosition(position).
inline void dropHeldBytes(MemRingBuffer& buffer, MarkTable& marks, INT32& position, INT32 count) {
  buffer.forgetFromStart(count);
  position -= count;
  marks.shiftDown(count);
}

}  // namespace stm
