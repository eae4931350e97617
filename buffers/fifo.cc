/*
 * Builds the queue from positional ring buffer calls: an append writes at the current size, a read
 * copies from position 0 and then drops those bytes. Ring buffer exceptions are translated to the
 * queue's own kinds.
 */
#include "buffers/fifo.h"

namespace stm {

void MemFIFO::write(const Sequence<BYTE>& data) { writeRaw(data.getConstArray(), data.getLen()); }

void MemFIFO::writeRaw(const BYTE* data, INT32 len) {
  try {
    writeRawAt(MemRingBuffer::getSize(), data, len);
  } catch (const IRingBuffer_OutOfMemoryException&) {
    throw IFIFO_OutOfMemoryException();
  } catch (const IRingBuffer_OutOfBoundsException&) {
    throw IFIFO_OutOfBoundsException();
  }
}

void MemFIFO::read(Sequence<BYTE>& out, INT32 count) {
  try {
    readAt(0, out, count);
    // Reached only once the copy has succeeded, so a refused count removes nothing.
    forgetFromStart(count);
  } catch (const plin::OBaseException&) {
    throw IFIFO_OutOfBoundsException();
  }
}

void MemFIFO::readRaw(BYTE* out, INT32 count) {
  try {
    readRawAt(0, out, count);
    forgetFromStart(count);
  } catch (const plin::OBaseException&) {
    throw IFIFO_OutOfBoundsException();
  }
}

void MemFIFO::skip(INT32 count) {
  try {
    forgetFromStart(count);
  } catch (const plin::OBaseException&) {
    throw IFIFO_OutOfBoundsException();
  }
}

}  // namespace stm
