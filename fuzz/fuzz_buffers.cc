// Fuzz target: MemRingBuffer and MemFIFO under arbitrary sequences of
// operations, each checked against a std::deque model.
//
// Input: a stream of operation codes, each followed by its arguments (see
// FuzzInput). The ring buffer and the FIFO run side by side on the same input.
// Checked after every operation: the bytes held, the size, the exception kind
// (none, out of bounds or out of memory, exactly where the contract says),
// that a failed operation changes nothing and leaves `out` untouched, that a
// read into a shared sequence leaves the other holder's bytes alone, and the
// capacity rule (0 or a power of two, never below the size, grown to the
// smallest power of two that covers a write, released only by shrink while
// empty).
#include <deque>

#include "buffers/fifo.h"
#include "buffers/ring_buffer.h"
#include "fuzz_support.h"

namespace stm::fuzz {
namespace {

using Model = std::deque<BYTE>;

INT32 size(const Model& m) { return static_cast<INT32>(m.size()); }

INT32 powerOfTwoCovering(INT32 n) {
  INT32 p = 1;
  while (p < n) p *= 2;
  return p;
}

void checkRing(const MemRingBuffer& ring, const Model& model, INT32 expectedCapacity) {
  check(ring.getSize() == size(model), "ring size",
        [&] { return std::to_string(ring.getSize()) + " vs " + std::to_string(size(model)); });
  check(ring.capacity() == expectedCapacity, "ring capacity",
        [&] { return std::to_string(ring.capacity()) + " vs " + std::to_string(expectedCapacity); });
  if (ring.capacity() == 0) {
    check(ring.head() == 0, "head of an empty block");
  } else {
    check(ring.head() >= 0 && ring.head() < ring.capacity(), "head inside the block");
  }
  Sequence<BYTE> all;
  ring.readAt(0, all, ring.getSize());
  check(bytesOf(all) == Bytes(model.begin(), model.end()), "ring content");
}

// Ring-buffer writes are kept away from positions whose success would need a
// block near 2^30 bytes; the extreme positions tried all fail without one.
INT32 writePosition(FuzzInput& in, INT32 held, INT32 len) {
  const uint8_t selector = in.byte();
  switch (selector % 16) {
    case 0:
      return -1 - (selector >> 4);
    case 1:
      return INT32_MIN;
    case 2:
      return len == 0 ? INT32_MAX : INT32_MAX - len + 1;  // end overflows by one
    case 3:
      return INT32_MAX - len;  // end exactly 2^31 - 1: too big to store
    case 4:
      return MemRingBuffer::kMaxCapacity - len + 1;  // end one past the largest block
    default:
      return static_cast<INT32>(selector % (held + 17));
  }
}

void ringStep(FuzzInput& in, MemRingBuffer& ring, Model& model, INT32& capacity) {
  const uint8_t op = in.byte() % 6;
  switch (op) {
    case 0: {  // writeAt
      const Bytes data = in.take(in.byte() % 40);
      const INT32 len = static_cast<INT32>(data.size());
      const INT32 position = writePosition(in, size(model), len);
      std::string kind;
      try {
        ring.writeAt(position, seq(data));
      } catch (const plin::OBaseException& e) {
        kind = kindOf(e);
      }
      const bool outOfBounds = position < 0 || position > INT32_MAX - len;
      const bool outOfMemory = !outOfBounds && position + len > MemRingBuffer::kMaxCapacity;
      if (outOfBounds) {
        check(kind == "IRingBuffer_OutOfBoundsException", "writeAt out of bounds", kind);
      } else if (outOfMemory) {
        check(kind == "IRingBuffer_OutOfMemoryException", "writeAt beyond the largest block", kind);
      } else {
        check(kind.empty(), "writeAt refused", kind);
        const INT32 end = position + len;
        if (end > size(model)) {
          capacity = std::max(capacity, powerOfTwoCovering(end));
          model.resize(static_cast<size_t>(end), 0);  // the gap holds zeros
        }
        std::copy(data.begin(), data.end(), model.begin() + position);
      }
      break;
    }
    case 1: {  // readAt, sometimes into a sequence that another holder shares
      const INT32 position = in.count(size(model) + 2);
      const INT32 count = in.count(size(model) + 2);
      Sequence<BYTE> out(seq(in.take(3)));
      const Sequence<BYTE> alias = out;
      const Bytes before = bytesOf(out);
      std::string kind;
      try {
        ring.readAt(position, out, count);
      } catch (const plin::OBaseException& e) {
        kind = kindOf(e);
      }
      const bool valid = position >= 0 && count >= 0 && position <= size(model) - count;
      if (valid) {
        check(kind.empty(), "readAt refused", kind);
        check(bytesOf(out) == Bytes(model.begin() + position, model.begin() + position + count), "readAt bytes");
      } else {
        check(kind == "IRingBuffer_OutOfBoundsException", "readAt out of bounds", kind);
        check(bytesOf(out) == before, "failed readAt touched out");
      }
      check(bytesOf(alias) == before, "readAt changed a shared sequence");
      break;
    }
    case 2:
    case 3: {  // forgetFromStart, forgetFromEnd
      const INT32 count = in.count(size(model) + 1);
      std::string kind;
      try {
        if (op == 2)
          ring.forgetFromStart(count);
        else
          ring.forgetFromEnd(count);
      } catch (const plin::OBaseException& e) {
        kind = kindOf(e);
      }
      if (count >= 0 && count <= size(model)) {
        check(kind.empty(), "forget refused", kind);
        if (op == 2)
          model.erase(model.begin(), model.begin() + count);
        else
          model.erase(model.end() - count, model.end());
      } else {
        check(kind == "IRingBuffer_OutOfBoundsException", "forget out of bounds", kind);
      }
      break;
    }
    case 4:  // shrink
      ring.shrink();
      if (model.empty()) capacity = 0;
      break;
    default:  // a write that wraps: drop at the front, then append
      if (!model.empty()) {
        const INT32 count = 1 + in.byte() % size(model);
        ring.forgetFromStart(count);
        model.erase(model.begin(), model.begin() + count);
      }
      break;
  }
  checkRing(ring, model, capacity);
}

void fifoStep(FuzzInput& in, MemFIFO& fifo, Model& model) {
  const uint8_t op = in.byte() % 4;
  std::string kind;
  switch (op) {
    case 0: {  // write
      const Bytes data = in.take(in.byte() % 40);
      try {
        fifo.write(seq(data));
      } catch (const plin::OBaseException& e) {
        kind = kindOf(e);
      }
      check(kind.empty(), "fifo write refused", kind);
      model.insert(model.end(), data.begin(), data.end());
      break;
    }
    case 1: {  // read
      const INT32 count = in.count(size(model) + 2);
      Sequence<BYTE> out(seq(in.take(2)));
      const Bytes before = bytesOf(out);
      try {
        fifo.read(out, count);
      } catch (const plin::OBaseException& e) {
        kind = kindOf(e);
      }
      if (count >= 0 && count <= size(model)) {
        check(kind.empty(), "fifo read refused", kind);
        check(bytesOf(out) == Bytes(model.begin(), model.begin() + count), "fifo read bytes");
        model.erase(model.begin(), model.begin() + count);
      } else {
        check(kind == "IFIFO_OutOfBoundsException", "fifo read out of bounds", kind);
        check(bytesOf(out) == before, "failed fifo read touched out");
      }
      break;
    }
    case 2: {  // skip
      const INT32 count = in.count(size(model) + 2);
      try {
        fifo.skip(count);
      } catch (const plin::OBaseException& e) {
        kind = kindOf(e);
      }
      if (count >= 0 && count <= size(model)) {
        check(kind.empty(), "fifo skip refused", kind);
        model.erase(model.begin(), model.begin() + count);
      } else {
        check(kind == "IFIFO_OutOfBoundsException", "fifo skip out of bounds", kind);
      }
      break;
    }
    default:
      fifo.shrink();
      break;
  }
  check(fifo.getSize() == size(model), "fifo size");
  Sequence<BYTE> all;
  fifo.readAt(0, all, fifo.getSize());
  check(bytesOf(all) == Bytes(model.begin(), model.end()), "fifo content");
}

}  // namespace
}  // namespace stm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace stm::fuzz;
  FuzzInput in(data, size);
  stm::MemRingBuffer ring;
  Model ringModel;
  stm::INT32 capacity = 0;
  stm::MemFIFO fifo;
  Model fifoModel;
  // Each step takes at least one byte, so the loop ends with the input.
  while (!in.empty()) {
    if (in.byte() & 1)
      ringStep(in, ring, ringModel, capacity);
    else
      fifoStep(in, fifo, fifoModel);
  }
  return 0;
}
