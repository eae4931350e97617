#include "pipe/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "support/stream_doubles.h"

namespace stm {
namespace {

using test::Bytes;
using test::bytes;
using test::seq;

// in and out are queried from object, so object must stay declared before them: members are
// initialised in declaration order.
struct PipeEnds {
  XInterfaceRef object = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
  XInputStreamRef in{object, kQuery};
  XOutputStreamRef out{object, kQuery};
};

// Gives a thread that is about to block a moment to do so. Results never
// depend on it: each action under test has the same outcome whether it comes
// before or after the reader blocks.
void letReaderBlock() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// The library's own entries (readWhole, writeRaw) on a pipe that one thread
// uses, which biases its mutex toward that thread: the owner's short
// sections keep every check of readBytes and writeBytes.
TEST(Pipe, InternalEntriesOfAPipeThatOneThreadUsesKeepEveryCheck) {
  PipeEnds p;
  OFastInput* in = OFastInput::of(p.in.get());
  OFastOutput* out = OFastOutput::of(p.out.get());
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  // Values through the queue's storage many times over, so that appends and
  // takes meet the storage's end at every offset.
  uint32_t next = 0, expected = 0;
  for (int round = 0; round < 200; ++round) {
    for (int k = 0; k < round % 7 + 1; ++k, ++next) out->writeRaw(reinterpret_cast<const BYTE*>(&next), 4);
    for (int k = 0; k < round % 5 + 1 && expected < next; ++k, ++expected) {
      uint32_t got = 0;
      ASSERT_TRUE(in->readWhole(reinterpret_cast<BYTE*>(&got), 4));
      ASSERT_EQ(got, expected) << round;
    }
  }
  p.in->skipBytes(p.in->available());
  // A remembered skip takes the front of the next writes.
  p.in->skipBytes(5);
  const BYTE value[4] = {1, 2, 3, 4};
  out->writeRaw(value, 4);
  EXPECT_EQ(p.in->available(), 0);
  out->writeRaw(value, 4);
  EXPECT_EQ(p.in->available(), 3);
  // After closeOutput a read of more than is waiting is short, and takes
  // what there is; writes fail.
  p.out->closeOutput();
  BYTE four[4] = {};
  EXPECT_FALSE(in->readWhole(four, 4));
  EXPECT_EQ(Bytes(four, four + 3), (Bytes{2, 3, 4}));
  EXPECT_EQ(p.in->available(), 0);
  EXPECT_THROW(out->writeRaw(value, 4), NotConnectedException);
  // After closeInput reads fail.
  p.in->closeInput();
  EXPECT_THROW(in->readWhole(four, 1), NotConnectedException);
}

TEST(Pipe, ReadOfNothingReturnsAtOnceWithEmptyData) {
  PipeEnds p;
  // The two bytes already in the sequence let the length check prove that the read emptied it.
  // Nothing is written and the output stays open, so a read that waited would hang.
  Sequence<BYTE> data = seq({1, 2});
  EXPECT_EQ(p.in->readBytes(data, 0), 0);
  EXPECT_EQ(data.getLen(), 0);
}

TEST(Pipe, ReadAfterCloseOutputDrainsThenReturnsZero) {
  PipeEnds p;
  p.out->writeBytes(seq({1, 2, 3, 4, 5}));
  p.out->closeOutput();
  Sequence<BYTE> data;
  // With the output open, a full read of 10 would wait for five more bytes; after the close it
  // returns the 5 there are.
  EXPECT_EQ(p.in->readBytes(data, 10), 5);
  EXPECT_EQ(bytes(data), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(p.in->readBytes(data, 10), 0);
  EXPECT_EQ(data.getLen(), 0);
  // At the end of the data the two reads treat the buffer differently: readBytes empties it, while
  // readSomeBytes leaves it as it was, here still holding the 7.
  Sequence<BYTE> untouched = seq({7});
  EXPECT_EQ(p.in->readSomeBytes(untouched, 10), 0);
  EXPECT_EQ(bytes(untouched), (Bytes{7}));
}

TEST(Pipe, AvailableCountsWaitingBytesAndReadSomeTakesThemAtOnce) {
  PipeEnds p;
  p.out->writeBytes(seq({1, 2, 3}));
  EXPECT_EQ(p.in->available(), 3);
  Sequence<BYTE> data;
  // The output is still open, so a readBytes of 10 would block here; readSomeBytes is content with
  // the 3 bytes waiting.
  EXPECT_EQ(p.in->readSomeBytes(data, 10), 3);
  EXPECT_EQ(bytes(data), (Bytes{1, 2, 3}));
  p.out->writeBytes(seq({4, 5, 6}));
  EXPECT_EQ(p.in->readSomeBytes(data, 2), 2);
  EXPECT_EQ(bytes(data), (Bytes{4, 5}));
}

TEST(Pipe, BlockedFullReadReturnsWhenAWriteCompletesIt) {
  PipeEnds p;
  p.out->writeBytes(seq({1, 2, 3}));
  // std::launch::async forces a separate thread. Under the default policy the lambda could be put
  // off until get(), and no read would ever be blocked.
  auto reader = std::async(std::launch::async, [&] {
    Sequence<BYTE> data;
    INT32 n = p.in->readBytes(data, 5);
    return std::make_pair(n, bytes(data));
  });
  letReaderBlock();
  p.out->writeBytes(seq({4}));  // not enough yet
  // The waiting bytes go from 3 to 4, still short of 5, and then to 6. The reader takes 5 and
  // leaves the last one, which available() then counts.
  p.out->writeBytes(seq({5, 6}));
  auto [n, data] = reader.get();
  EXPECT_EQ(n, 5);
  EXPECT_EQ(data, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(p.in->available(), 1);
}

TEST(Pipe, BlockedFullReadReturnsShortWhenOutputCloses) {
  PipeEnds p;
  p.out->writeBytes(seq({1, 2, 3}));
  auto reader = std::async(std::launch::async, [&] {
    Sequence<BYTE> data;
    INT32 n = p.in->readBytes(data, 10);
    return std::make_pair(n, bytes(data));
  });
  letReaderBlock();
  // The close must wake the reader and still hand over the 3 bytes it was waiting to add to.
  p.out->closeOutput();
  auto [n, data] = reader.get();
  EXPECT_EQ(n, 3);
  EXPECT_EQ(data, (Bytes{1, 2, 3}));
}

TEST(Pipe, BlockedReadsThrowNotConnectedWhenInputCloses) {
  for (bool some : {false, true}) {
    PipeEnds p;
    p.out->writeBytes(seq({1, 2, 3}));
    // The waiting bytes would satisfy readSomeBytes at once, so they are removed to make it block.
    // readBytes blocks anyway, with 3 of 10.
    if (some) p.in->skipBytes(3);
    auto reader = std::async(std::launch::async, [&] {
      Sequence<BYTE> data;
      return some ? p.in->readSomeBytes(data, 10) : p.in->readBytes(data, 10);
    });
    letReaderBlock();
    p.in->closeInput();
    // The exception is thrown on the reader's thread; the future stores it and get() throws it
    // again here.
    EXPECT_THROW(reader.get(), NotConnectedException) << (some ? "readSomeBytes" : "readBytes");
  }
}

TEST(Pipe, ReadSomeOfNothingWaitsForAWrite) {
  PipeEnds p;
  auto reader = std::async(std::launch::async, [&] {
    Sequence<BYTE> data;
    // Unlike readBytes, a count of 0 does not return at once on an empty pipe. The write ends the
    // wait, and its byte stays in the pipe.
    return p.in->readSomeBytes(data, 0);
  });
  letReaderBlock();
  p.out->writeBytes(seq({1}));
  EXPECT_EQ(reader.get(), 0);
  EXPECT_EQ(p.in->available(), 1);
}

// Readers that need different amounts wait together; a write that satisfies
// one of them must not leave the other asleep after it was satisfied too.
TEST(Pipe, EveryWaitingReaderWakesWhenItsRequestCanBeMet) {
  for (int round = 0; round < 50; ++round) {
    PipeEnds p;
    auto small = std::async(std::launch::async, [&] {
      Sequence<BYTE> data;
      return p.in->readBytes(data, 2);
    });
    auto large = std::async(std::launch::async, [&] {
      Sequence<BYTE> data;
      return p.in->readBytes(data, 3);
    });
    // Five bytes cover both requests in either order: 5 - 2 leaves 3, and 5 - 3 leaves 2. There is
    // no pause before the write, so over the rounds it may come before, between or after the two
    // reads.
    p.out->writeBytes(seq({1, 2, 3, 4, 5}));
    EXPECT_EQ(small.get(), 2);
    EXPECT_EQ(large.get(), 3);
  }
}

TEST(Pipe, WritesFailAfterEitherClose) {
  PipeEnds afterOutput;
  afterOutput.out->closeOutput();
  EXPECT_THROW(afterOutput.out->writeBytes(seq({1})), NotConnectedException);

  PipeEnds afterInput;
  afterInput.out->writeBytes(seq({1, 2}));
  afterInput.in->closeInput();
  EXPECT_THROW(afterInput.out->writeBytes(seq({1})), NotConnectedException);
  Sequence<BYTE> data;
  // Two bytes were waiting when the input closed, yet a read of one throws: closing the input
  // discards them, whereas closing the output lets them drain.
  EXPECT_THROW(afterInput.in->readBytes(data, 1), NotConnectedException);
  EXPECT_THROW(afterInput.in->readSomeBytes(data, 1), NotConnectedException);
  // The queue is gone: these two refuse rather than report a stale count.
  EXPECT_THROW(afterInput.in->available(), NotConnectedException);
  EXPECT_THROW(afterInput.in->skipBytes(1), NotConnectedException);
  afterInput.in->closeInput();  // repeating a close is harmless
  afterInput.out->closeOutput();
}

TEST(Pipe, NegativeReadCountsAreRefused) {
  PipeEnds p;
  p.out->writeBytes(seq({1, 2}));
  Sequence<BYTE> data = seq({9});
  EXPECT_THROW(p.in->readBytes(data, -1), BufferSizeExceededException);
  EXPECT_THROW(p.in->readSomeBytes(data, -1), BufferSizeExceededException);
  // A refused read touches neither the buffer, which keeps its 9, nor the two bytes waiting in the
  // pipe.
  EXPECT_EQ(bytes(data), (Bytes{9}));
  EXPECT_EQ(p.in->available(), 2);
}

TEST(Pipe, SkipTakesWhatIsWaitingAndRemembersTheRest) {
  PipeEnds p;
  p.out->writeBytes(seq({1, 2, 3, 4}));
  p.in->skipBytes(10);  // 4 now, 6 remembered
  EXPECT_EQ(p.in->available(), 0);
  p.out->writeBytes(seq({5, 6, 7}));  // swallowed, 3 remembered
  EXPECT_EQ(p.in->available(), 0);
  // The remembered 3 swallow 8, 9 and 10 from the front of this write, which leaves 11 and 12.
  p.out->writeBytes(seq({8, 9, 10, 11, 12}));  // last 2 stored
  EXPECT_EQ(p.in->available(), 2);
  Sequence<BYTE> data;
  p.in->readBytes(data, 2);
  EXPECT_EQ(bytes(data), (Bytes{11, 12}));
}

TEST(Pipe, ARememberedSkipOfExactlyTheNextWriteSwallowsItWhole) {
  PipeEnds p;
  // A skip on an empty pipe does not wait; all 3 are remembered. The next write brings that to
  // exactly 0, so the 4 after it must come through.
  p.in->skipBytes(3);
  p.out->writeBytes(seq({1, 2, 3}));
  p.out->writeBytes(seq({4}));
  Sequence<BYTE> data;
  EXPECT_EQ(p.in->readSomeBytes(data, 10), 1);
  EXPECT_EQ(bytes(data), (Bytes{4}));
}

TEST(Pipe, NegativeSkipLowersARememberedSkipButNeverBelowZero) {
  PipeEnds p;
  // Nothing is remembered yet, so -1 would take the sum below zero.
  EXPECT_THROW(p.in->skipBytes(-1), BufferSizeExceededException);
  p.in->skipBytes(5);
  p.in->skipBytes(-1);  // 4 remembered
  p.out->writeBytes(seq({1, 2, 3, 4, 5}));
  EXPECT_EQ(p.in->available(), 1);
}

TEST(Pipe, RememberedSkipBeyondTheLargestCountIsRefused) {
  PipeEnds p;
  p.in->skipBytes(kMaxInt32);
  EXPECT_THROW(p.in->skipBytes(1), BufferSizeExceededException);
  // Taking back the full amount works only if the refused skip left the sum unchanged. The sum is
  // then 0, so the next byte is stored.
  p.in->skipBytes(-kMaxInt32);
  p.out->writeBytes(seq({1}));
  EXPECT_EQ(p.in->available(), 1);
}

TEST(Pipe, ClosesClearTheirOwnLinkOnly) {
  PipeEnds p, before, after;
  XConnectableRef self(p.object, kQuery), left(before.object, kQuery), right(after.object, kQuery);
  // Setting a link on one pipe also sets the matching link on its neighbour, as the two assertions
  // confirm.
  self->setPredecessor(left);
  self->setSuccessor(right);
  ASSERT_TRUE(left->getSuccessor() == self);
  ASSERT_TRUE(right->getPredecessor() == self);
  p.out->closeOutput();
  EXPECT_FALSE(self->getPredecessor().is());
  EXPECT_TRUE(self->getSuccessor() == right);
  p.in->closeInput();
  EXPECT_FALSE(self->getSuccessor().is());
  // The neighbours keep pointing at this pipe: a close clears a link on its own side and does not
  // reach across.
  EXPECT_TRUE(left->getSuccessor() == self);
  EXPECT_TRUE(right->getPredecessor() == self);
  left->setSuccessor(XConnectableRef());  // break the cycles
  right->setPredecessor(XConnectableRef());
}

TEST(Pipe, FlushHasNoEffectInAnyState) {
  PipeEnds p;
  p.out->writeBytes(seq({1}));
  p.out->flush();
  EXPECT_EQ(p.in->available(), 1);
  p.out->closeOutput();
  // A writeBytes would throw after either close; flush must not.
  p.out->flush();
  p.in->closeInput();
  p.out->flush();
}

// One writer and one reader on two threads, crossing write and read chunk
// sizes: every byte arrives once and in order.
TEST(Pipe, BytesCrossThreadsInOrderForAnyChunking) {
  const INT32 kTotal = 200000;
  for (INT32 writeChunk : {1, 7, 4096, 70000}) {
    for (INT32 readChunk : {1, 13, 5000, 100000}) {
      for (bool some : {false, true}) {
        PipeEnds p;
        std::thread writer([&] {
          for (INT32 sent = 0; sent < kTotal;) {
            INT32 n = std::min(writeChunk, kTotal - sent);
            Sequence<BYTE> chunk(n);
            BYTE* b = chunk.getArray();
            // The factor 31 is odd, so the low byte runs through all 256 values before it repeats,
            // and a lost or doubled byte shifts the pattern visibly. The largest product, 199999 *
            // 31, still fits in INT32.
            for (INT32 i = 0; i < n; ++i) b[i] = static_cast<BYTE>((sent + i) * 31);
            p.out->writeBytes(chunk);
            sent += n;
          }
          // The close ends the reader's loop; without it the last read would wait forever.
          p.out->closeOutput();
        });
        INT32 received = 0;
        bool inOrder = true;
        Sequence<BYTE> data;
        for (;;) {
          INT32 n = some ? p.in->readSomeBytes(data, readChunk) : p.in->readBytes(data, readChunk);
          // readChunk is at least 1, so 0 can only mean that the output is closed and drained.
          if (n == 0) break;
          for (INT32 i = 0; i < n; ++i) inOrder &= data[i] == static_cast<BYTE>((received + i) * 31);
          received += n;
        }
        // The writer uses p and the loop variables by reference, so it must finish before they go
        // out of scope.
        writer.join();
        EXPECT_EQ(received, kTotal) << writeChunk << "/" << readChunk << (some ? " some" : "");
        EXPECT_TRUE(inOrder) << writeChunk << "/" << readChunk;
      }
    }
  }
}

}  // namespace
}  // namespace stm
