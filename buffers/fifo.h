// MemFIFO: a first-in, first-out byte queue on a MemRingBuffer.
//
// Appends at the end, reads and drops at the front. A read never returns fewer
// bytes than asked for: asking for more than is waiting is an error. No
// locking: the owner serialises all calls.
#pragma once

#include "buffers/ring_buffer.h"

namespace stm {

// More bytes read or skipped than are waiting, or an append beyond the largest size.
class IFIFO_OutOfBoundsException : public plin::OBaseException {
 public:
  const char* kindName() const override { return "IFIFO_OutOfBoundsException"; }
};
// An append cannot be stored.
class IFIFO_OutOfMemoryException : public plin::OBaseException {
 public:
  const char* kindName() const override { return "IFIFO_OutOfMemoryException"; }
};

// The queue operations, as the pipe sees them.
class IFIFO {
 public:
  // Appends data. Throws IFIFO_OutOfMemoryException or
  // IFIFO_OutOfBoundsException, storing nothing.
  virtual void write(const Sequence<BYTE>& data) = 0;
  // Removes exactly `count` bytes from the head into `out`. Throws
  // IFIFO_OutOfBoundsException, changing nothing, unless 0 <= count <= size.
  virtual void read(Sequence<BYTE>& out, INT32 count) = 0;
  // Removes `count` bytes from the head; same failure as `read`.
  virtual void skip(INT32 count) = 0;
  virtual INT32 getSize() const = 0;
  virtual void shrink() = 0;
  virtual ~IFIFO() = default;
};

class MemFIFO final : public IFIFO, public MemRingBuffer {
 public:
  void write(const Sequence<BYTE>& data) override;
  // The same for the `len` bytes at `data`.
  void writeRaw(const BYTE* data, INT32 len);
  void read(Sequence<BYTE>& out, INT32 count) override;
  // The same into the `count` bytes at `out`.
  void readRaw(BYTE* out, INT32 count);
  void skip(INT32 count) override;
  INT32 getSize() const override { return MemRingBuffer::getSize(); }
  void shrink() override { MemRingBuffer::shrink(); }
};

}  // namespace stm
