/*
 * Exercises MemRingBuffer with hand-computed cases for growth, wrapping, bounds and shrinking,
 * then with 20000 random steps mirrored on a plain vector. Positions given to the buffer count
 * from the first held byte, whereas head() and capacity() describe the storage. Several tests
 * therefore first move the head by forgetting bytes, then write so that the content wraps, and
 * compare what readAll returns. Failing calls are followed by a check that size, content or output
 * stayed as they were.
 */
#include "buffers/ring_buffer.h"

#include <gtest/gtest.h>

#include <random>

#include "support/stream_doubles.h"

namespace stm {
namespace {

using test::Bytes;
using test::bytes;
using test::seq;

// Reads by logical position and removes nothing, so it can be called between steps, and wrapped
// content comes back in order.
Bytes readAll(const MemRingBuffer& ring) {
  Sequence<BYTE> out;
  ring.readAt(0, out, ring.getSize());
  return bytes(out);
}

// Values wrap at 256: run(250, 10) yields 250 to 255, then 0 to 3. A count of 0 gives an empty
// vector.
Bytes run(BYTE first, int count) {
  Bytes b;
  for (int i = 0; i < count; ++i) b.push_back(static_cast<BYTE>(first + i));
  return b;
}

TEST(MemRingBuffer, NewBufferIsEmptyAndHoldsNoStorage) {
  MemRingBuffer ring;
  EXPECT_EQ(ring.getSize(), 0);
  EXPECT_EQ(ring.capacity(), 0);
  ring.shrink();
  EXPECT_EQ(ring.capacity(), 0);
  // Starts with three elements so that a length of 0 afterwards shows that even a read of nothing
  // sets the output's length.
  Sequence<BYTE> out(3);
  ring.readAt(0, out, 0);
  EXPECT_EQ(out.getLen(), 0);
}

TEST(MemRingBuffer, CapacityGrowsToTheNextPowerOfTwo) {
  struct Case {
    int firstWrite, secondWrite, capacityAfterFirst, capacityAfterSecond;
  };
  // In the first row 5 bytes round up to 8, and 4 more make 9, which needs 16. In the last row 8
  // bytes fill the storage exactly without growing it, and one more byte doubles it.
  const Case cases[] = {
      {5, 4, 8, 16},
      {1, 0, 1, 1},
      {0, 0, 0, 0},  // a write of nothing allocates nothing
      {8, 1, 8, 16},
  };
  for (const Case& c : cases) {
    MemRingBuffer ring;
    ring.writeAt(0, seq(run(1, c.firstWrite)));
    EXPECT_EQ(ring.capacity(), c.capacityAfterFirst) << c.firstWrite;
    // A write at the current size is an append. The values from 100 on cannot be mistaken for
    // those of the first write.
    ring.writeAt(ring.getSize(), seq(run(100, c.secondWrite)));
    EXPECT_EQ(ring.capacity(), c.capacityAfterSecond) << c.firstWrite << "+" << c.secondWrite;
    Bytes expected = run(1, c.firstWrite);
    Bytes second = run(100, c.secondWrite);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(readAll(ring), expected);
  }
}

TEST(MemRingBuffer, GrowthMovesOnlyTheWrappedTail) {
  MemRingBuffer ring;
  ring.writeAt(0, seq(run(0, 8)));
  ring.forgetFromStart(6);           // head at index 6, size 2
  ring.writeAt(2, seq({0xA, 0xB}));  // wraps to indices 0 and 1
  ASSERT_EQ(ring.capacity(), 8);
  ASSERT_EQ(ring.head(), 6);
  ASSERT_EQ(readAll(ring), (Bytes{6, 7, 0xA, 0xB}));

  // Four bytes held plus six make ten, so the storage doubles to 16. The piece at old indices 6
  // and 7 ends up at 14 and 15, against the new end, while the bytes at 0 and 1 can stay: position
  // 2 is now index (14 + 2) % 16 = 0.
  ring.writeAt(4, seq(run(0x20, 6)));
  EXPECT_EQ(ring.capacity(), 16);
  EXPECT_EQ(ring.head(), 14);
  EXPECT_EQ(readAll(ring), (Bytes{6, 7, 0xA, 0xB, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25}));
}

TEST(MemRingBuffer, WriteOverwritesAppendsOrExtendsWithZeroGap) {
  MemRingBuffer ring;
  ring.writeAt(0, seq(run(0, 10)));
  ring.writeAt(2, seq({0xF1, 0xF2, 0xF3}));
  EXPECT_EQ(readAll(ring), (Bytes{0, 1, 0xF1, 0xF2, 0xF3, 5, 6, 7, 8, 9}));
  ring.writeAt(10, seq({0xA0}));
  EXPECT_EQ(ring.getSize(), 11);
  // Drops the 0xA0 at position 10 and leaves size 10. The write at 13 then opens a gap over
  // positions 10 to 12, and the old byte must read as zero there, not reappear.
  ring.forgetFromEnd(1);
  ring.writeAt(13, seq({0xD0, 0xD1, 0xD2}));
  EXPECT_EQ(ring.getSize(), 16);
  Sequence<BYTE> gap;
  ring.readAt(10, gap, 3);
  EXPECT_EQ(bytes(gap), (Bytes{0, 0, 0}));
}

TEST(MemRingBuffer, OutOfBoundsLeavesEverythingUnchanged) {
  MemRingBuffer ring;
  ring.writeAt(0, seq({1, 2, 3}));
  // The end would be 2^31, which an INT32 cannot hold, so this counts as out of bounds and not as
  // a lack of memory.
  EXPECT_THROW(ring.writeAt(kMaxInt32, seq({1})), IRingBuffer_OutOfBoundsException);
  EXPECT_THROW(ring.writeAt(-1, seq({1})), IRingBuffer_OutOfBoundsException);

  Sequence<BYTE> out = seq({9});
  ring.readAt(1, out, 2);  // ends exactly at the size
  EXPECT_EQ(bytes(out), (Bytes{2, 3}));
  // The 9 is a marker: a failing read must throw before it resizes or fills the output.
  Sequence<BYTE> untouched = seq({9});
  EXPECT_THROW(ring.readAt(1, untouched, 3), IRingBuffer_OutOfBoundsException);
  EXPECT_THROW(ring.readAt(-1, untouched, 1), IRingBuffer_OutOfBoundsException);
  EXPECT_THROW(ring.readAt(0, untouched, -1), IRingBuffer_OutOfBoundsException);
  // Position plus count overflows an INT32 here. A bounds check that added the two in 32 bits
  // could wrap to a negative end and let the read through.
  EXPECT_THROW(ring.readAt(kMaxInt32, untouched, 1), IRingBuffer_OutOfBoundsException);
  EXPECT_EQ(bytes(untouched), (Bytes{9}));

  EXPECT_THROW(ring.forgetFromStart(4), IRingBuffer_OutOfBoundsException);
  EXPECT_THROW(ring.forgetFromStart(-1), IRingBuffer_OutOfBoundsException);
  EXPECT_THROW(ring.forgetFromEnd(4), IRingBuffer_OutOfBoundsException);
  EXPECT_EQ(readAll(ring), (Bytes{1, 2, 3}));
}

TEST(MemRingBuffer, GrowthBeyondTheLargestCapacityFailsAsOutOfMemory) {
  MemRingBuffer ring;
  ring.writeAt(0, seq({1, 2}));
  // The end would lie at 2^30 + 1: no power of two of a 32-bit length fits.
  EXPECT_THROW(ring.writeAt(MemRingBuffer::kMaxCapacity, seq({7})), IRingBuffer_OutOfMemoryException);
  // The end is exactly kMaxInt32, so the position passes as an INT32 and the failure comes from
  // the capacity limit. The same call at kMaxInt32 would be out of bounds.
  EXPECT_THROW(ring.writeAt(kMaxInt32 - 1, seq({7})), IRingBuffer_OutOfMemoryException);
  EXPECT_EQ(ring.capacity(), 2);
  EXPECT_EQ(readAll(ring), (Bytes{1, 2}));
}

TEST(MemRingBuffer, ForgettingKeepsStorageUntilShrinkOnEmpty) {
  MemRingBuffer ring;
  ring.writeAt(0, seq(run(0, 5)));
  ring.forgetFromStart(4);
  ring.shrink();  // one byte held: nothing happens
  EXPECT_EQ(ring.capacity(), 8);
  EXPECT_EQ(readAll(ring), (Bytes{4}));
  ring.forgetFromStart(1);
  EXPECT_EQ(ring.getSize(), 0);
  EXPECT_EQ(ring.capacity(), 8);
  ring.shrink();
  EXPECT_EQ(ring.capacity(), 0);
  EXPECT_EQ(ring.head(), 0);
}

// Random writes at random positions, reads and drops, checked against a plain
// vector that holds the same bytes.
// The in-place steps at the edges of the storage: a take that ends exactly
// at the storage's end or wraps, and appends that would wrap or overflow.
TEST(MemRingBuffer, InPlaceStepsAtTheEdgesOfTheStorage) {
  MemRingBuffer ring;
  // appendInPlace does not allocate: where the storage has no room it returns false and leaves
  // growing to writeAt.
  EXPECT_FALSE(ring.appendInPlace(run(0, 1).data(), 1));  // no storage yet
  EXPECT_TRUE(ring.appendInPlace(nullptr, 0));
  ring.writeAt(0, seq(run(0, 8)));
  ring.forgetFromStart(4);  // head at 4, bytes 4..7 held up to the storage's end
  BYTE out[4] = {};
  ring.takeFrontRaw(out, 4);
  EXPECT_EQ(Bytes(out, out + 4), run(4, 4));
  EXPECT_EQ(ring.head(), 0);  // index 8 wrapped to 0
  EXPECT_EQ(ring.getSize(), 0);

  ring.writeAt(0, seq(run(0x10, 6)));  // indices 0..5
  ring.forgetFromStart(5);             // head 5, one byte held
  const Bytes three = run(0x30, 3);
  // Seven of the eight bytes are free, but the append must fit in one piece: the end is at index
  // 6, so only two bytes fit before the storage's end.
  EXPECT_FALSE(ring.appendInPlace(three.data(), 3));  // would run past index 7
  EXPECT_EQ(readAll(ring), Bytes{0x15});
  EXPECT_TRUE(ring.appendInPlace(three.data(), 2));  // indices 6 and 7
  ring.writeAt(3, seq({0x40, 0x41}));                // wraps to indices 0 and 1
  EXPECT_TRUE(ring.appendInPlace(three.data(), 3));  // indices 2..4, the storage full
  EXPECT_FALSE(ring.appendInPlace(three.data(), 1));
  // The eight bytes start at index 5, so the copy takes indices 5 to 7 first and then 0 to 4.
  BYTE all[8] = {};
  ring.takeFrontRaw(all, 8);  // wraps
  EXPECT_EQ(Bytes(all, all + 8), (Bytes{0x15, 0x30, 0x31, 0x40, 0x41, 0x30, 0x31, 0x32}));
  EXPECT_EQ(ring.capacity(), 8);
}

TEST(MemRingBuffer, MatchesAPlainVectorUnderRandomOperations) {
  // The fixed seed lets a failure be repeated in the same build, and most assertions print the
  // step that failed.
  std::mt19937 random(12345);
  MemRingBuffer ring;
  Bytes model;
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(random() % 9);
    // An empty model forces a write, so the other branches start with at least one byte held.
    if (op == 0 || model.empty()) {
      // The position may lie up to seven bytes past the end, which exercises the zero-filled gap.
      // The model copies that with the zero in its resize.
      INT32 position = static_cast<INT32>(random() % (model.size() + 8));
      Bytes data = run(static_cast<BYTE>(random()), static_cast<int>(random() % 40));
      ring.writeAt(position, seq(data));
      if (position + data.size() > model.size()) model.resize(position + data.size(), 0);
      std::copy(data.begin(), data.end(), model.begin() + position);
    } else if (op == 1) {
      INT32 n = static_cast<INT32>(random() % (model.size() + 1));
      ring.forgetFromStart(n);
      model.erase(model.begin(), model.begin() + n);
    } else if (op == 2) {
      // At most a quarter goes, so this branch cannot empty the buffer.
      INT32 n = static_cast<INT32>(random() % (model.size() / 4 + 1));
      ring.forgetFromEnd(n);
      model.resize(model.size() - n);
    } else if (op == 3) {
      // The position may equal the size. The count is then 0, which is a valid read.
      INT32 position = static_cast<INT32>(random() % (model.size() + 1));
      INT32 count = static_cast<INT32>(random() % (model.size() - position + 1));
      Sequence<BYTE> out;
      ring.readAt(position, out, count);
      ASSERT_EQ(bytes(out), Bytes(model.begin() + position, model.begin() + position + count)) << step;
    } else if (op == 4) {
      // The unchecked steps of an owner that checked the bounds itself.
      INT32 count = static_cast<INT32>(random() % (model.size() + 1));
      // The output starts with 0 to 7 elements, so takeFront has to set the length itself, growing
      // or shrinking it.
      Sequence<BYTE> out(static_cast<INT32>(random() % 8));
      ring.takeFront(out, count);
      ASSERT_EQ(bytes(out), Bytes(model.begin(), model.begin() + count)) << step;
      model.erase(model.begin(), model.begin() + count);
    } else if (op == 5) {
      INT32 position = static_cast<INT32>(random() % (model.size() + 1));
      INT32 count = static_cast<INT32>(random() % (model.size() - position + 1));
      Bytes out(static_cast<size_t>(count));
      // copyOut only copies, so the model stays as it is. The caller's memory must already hold
      // count bytes.
      ring.copyOut(position, out.data(), count);
      ASSERT_EQ(out, Bytes(model.begin() + position, model.begin() + position + count)) << step;
    } else if (op == 6) {
      INT32 count = static_cast<INT32>(random() % (model.size() + 1));
      Bytes out(static_cast<size_t>(count));
      ring.takeFrontRaw(out.data(), count);
      ASSERT_EQ(out, Bytes(model.begin(), model.begin() + count)) << step;
      model.erase(model.begin(), model.begin() + count);
    } else if (op == 7) {
      Bytes data = run(static_cast<BYTE>(random()), static_cast<int>(random() % 12));
      // Taken before the call, because the check of a refusal needs the head as it was then.
      const INT32 head = ring.head();
      if (ring.appendInPlace(data.data(), static_cast<INT32>(data.size()))) {
        model.insert(model.end(), data.begin(), data.end());
      } else {
        // Refused only where one piece in the storage there is cannot take it.
        const INT32 end = (head + static_cast<INT32>(model.size())) % std::max(ring.capacity(), 1);
        // Room is the smaller of the free bytes in total and the bytes from the end index to the
        // storage's end. With capacity 8, head 5 and one byte held, the end is 6 and the room is
        // min(7, 2) = 2.
        const INT32 room = std::min(ring.capacity() - static_cast<INT32>(model.size()), ring.capacity() - end);
        ASSERT_GT(static_cast<INT32>(data.size()), room) << step;
        ASSERT_EQ(ring.head(), head) << step;
      }
      ASSERT_EQ(readAll(ring), model) << step;
    } else {
      INT32 position = static_cast<INT32>(random() % (model.size() + 1));
      // Starts at -1 so that a call that leaves the length unset fails the next check.
      INT32 length = -1;
      const BYTE* piece = ring.pieceAt(position, length);
      // A piece may stop early where the content wraps, but it holds at least one byte unless the
      // position is the size. There both bounds together demand exactly 0.
      ASSERT_GE(length, position < static_cast<INT32>(model.size()) ? 1 : 0) << step;
      ASSERT_LE(position + length, static_cast<INT32>(model.size())) << step;
      ASSERT_EQ(Bytes(piece, piece + length), Bytes(model.begin() + position, model.begin() + position + length))
          << step;
    }
    ASSERT_EQ(ring.getSize(), static_cast<INT32>(model.size()));
  }
}

}  // namespace
}  // namespace stm
