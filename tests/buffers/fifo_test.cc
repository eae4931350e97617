/*
 * Checks the byte queue from both ends: writes append at the back, reads and skips take from the
 * front. A count that is negative or larger than what is waiting throws, and then neither the
 * queue nor the caller's sequence has changed.
 */
#include "buffers/fifo.h"

#include <gtest/gtest.h>

#include "support/stream_doubles.h"

namespace stm {
namespace {

using test::Bytes;
using test::bytes;
using test::seq;

TEST(MemFIFO, ReadsBytesInTheOrderWritten) {
  MemFIFO fifo;
  fifo.write(seq({1, 2, 3}));
  fifo.write(seq({4, 5}));
  Sequence<BYTE> out;
  fifo.read(out, 2);
  EXPECT_EQ(bytes(out), (Bytes{1, 2}));
  // Drops the 3, so the last read takes 4 and 5 from one write and 6 from the next.
  fifo.skip(1);
  fifo.write(seq({6}));
  fifo.read(out, 3);
  EXPECT_EQ(bytes(out), (Bytes{4, 5, 6}));
  EXPECT_EQ(fifo.getSize(), 0);
}

TEST(MemFIFO, ReadOfNothingOnAnEmptyQueueGivesAnEmptySequence) {
  MemFIFO fifo;
  Sequence<BYTE> out = seq({9, 9});
  fifo.read(out, 0);
  EXPECT_EQ(out.getLen(), 0);
}

TEST(MemFIFO, ReadingOrSkippingMoreThanIsWaitingFailsAndKeepsTheBytes) {
  MemFIFO fifo;
  fifo.write(seq({1, 2}));
  Sequence<BYTE> out = seq({9});
  EXPECT_THROW(fifo.read(out, 3), IFIFO_OutOfBoundsException);
  EXPECT_THROW(fifo.read(out, -1), IFIFO_OutOfBoundsException);
  EXPECT_THROW(fifo.skip(3), IFIFO_OutOfBoundsException);
  EXPECT_THROW(fifo.skip(-1), IFIFO_OutOfBoundsException);
  EXPECT_EQ(bytes(out), (Bytes{9}));
  EXPECT_EQ(fifo.getSize(), 2);
  fifo.read(out, 2);
  EXPECT_EQ(bytes(out), (Bytes{1, 2}));
}

}  // namespace
}  // namespace stm
