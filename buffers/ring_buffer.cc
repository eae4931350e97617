#include "buffers/ring_buffer.h"

#include <cstring>

namespace stm {

using tarn::detail::copyBytes;

MemRingBuffer::~MemRingBuffer() {
  if (buffer != nullptr) brume_free(buffer);
}

void MemRingBuffer::resizeBuffer(INT32 minimum) {
  // This limit also keeps the doubling below from overflowing, as n stops at 2^30 at the latest.
  if (minimum > kMaxCapacity) throw IRingBuffer_OutOfMemoryException();
  INT32 n = 1;
  while (n < minimum) n *= 2;
  if (n < bufferLength) n = bufferLength;
  if (n == bufferLength) return;
  auto* grown = static_cast<BYTE*>(brume_realloc(buffer, static_cast<size_t>(n)));
  // `buffer` still points to the old, intact block here, so a failed growth loses nothing.
  if (grown == nullptr) throw IRingBuffer_OutOfMemoryException();
  INT32 oldLength = bufferLength;
  buffer = grown;
  // The held bytes wrapped, so the part at the old end must move to the new end. Growing 8 to 16
  // with head 6 and 5 bytes held moves the 2 bytes at 6 to 14 and sets the head to 14; the 3 bytes
  // at index 0 stay.
  if (headIndex + occupied > oldLength) {
    INT32 tail = oldLength - headIndex;
    std::memmove(buffer + headIndex + n - oldLength, buffer + headIndex, static_cast<size_t>(tail));
    headIndex += n - oldLength;
  }
  bufferLength = n;
}

void MemRingBuffer::writeAt(INT32 position, const Sequence<BYTE>& data) {
  writeRawAt(position, data.getConstArray(), data.getLen());
}

void MemRingBuffer::writeRawAt(INT32 position, const BYTE* from, INT32 len) {
  // An append that the storage takes in one piece, as every small write to a
  // queue with room is: one copy.
  if (position == occupied && len > 0 && len <= bufferLength - occupied) [[likely]] {
    const INT32 i = indexOf(position);
    if (len <= bufferLength - i) {
      copyBytes(buffer + i, from, static_cast<size_t>(len));
      occupied += len;
      return;
    }
  }
  if (position < 0 || position > kMaxInt32 - len) throw IRingBuffer_OutOfBoundsException();
  INT32 end = position + len;
  // Growth only when the block is too small: a block that holds `end` bytes
  // is what resizeBuffer would keep anyway.
  if (end > bufferLength) resizeBuffer(end);
  if (position > occupied) {
    // The gap between the old end and the position is never handed out
    // unwritten: it holds zeros.
    for (INT32 p = occupied; p < position;) {
      INT32 i = indexOf(p);
      INT32 run = std::min(position - p, bufferLength - i);
      std::memset(buffer + i, 0, static_cast<size_t>(run));
      p += run;
    }
  }
  if (len > 0) {
    INT32 i = indexOf(position);
    INT32 first = std::min(len, bufferLength - i);
    copyBytes(buffer + i, from, static_cast<size_t>(first));
    if (first < len) copyBytes(buffer, from + first, static_cast<size_t>(len - first));
  }
  if (end > occupied) occupied = end;
}

void MemRingBuffer::readAt(INT32 position, Sequence<BYTE>& out, INT32 count) const {
  if (position < 0 || count < 0 || position > occupied - count) throw IRingBuffer_OutOfBoundsException();
  // Returns before `indexOf`, as there may be no storage at all.
  if (count == 0) {
    out.assign(nullptr, 0);
    return;
  }
  INT32 i = indexOf(position);
  INT32 first = std::min(count, bufferLength - i);
  // Joins both pieces; the second has length 0 when the range does not wrap.
  out.assign(buffer + i, first, buffer, count - first);
}

void MemRingBuffer::readRawAt(INT32 position, BYTE* out, INT32 count) const {
  if (position < 0 || count < 0 || position > occupied - count) throw IRingBuffer_OutOfBoundsException();
  if (count == 0) return;
  INT32 i = indexOf(position);
  INT32 first = std::min(count, bufferLength - i);
  copyBytes(out, buffer + i, static_cast<size_t>(first));
  if (first < count) copyBytes(out + first, buffer, static_cast<size_t>(count - first));
}

void MemRingBuffer::takeFrontWrapping(BYTE* out, INT32 count) {
  copyOut(0, out, count);
  dropFront(count);
}

void MemRingBuffer::forgetFromStart(INT32 count) {
  if (count < 0 || count > occupied) throw IRingBuffer_OutOfBoundsException();
  if (count == 0) return;
  headIndex = indexOf(count);
  occupied -= count;
}

void MemRingBuffer::forgetFromEnd(INT32 count) {
  if (count < 0 || count > occupied) throw IRingBuffer_OutOfBoundsException();
  // The head stays put, since positions count from the front.
  occupied -= count;
}

void MemRingBuffer::shrink() {
  if (occupied != 0) return;
  if (buffer != nullptr) brume_free(buffer);
  buffer = nullptr;
  bufferLength = 0;
  headIndex = 0;
}

}  // namespace stm
