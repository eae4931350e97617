// What reading and writing values costs in allocations once the streams have
// grown: nothing per fixed-size value, and for a string read only the string
// returned, through the pipe alone and through a markable stream that holds
// what it reads.
#include <gtest/gtest.h>

#include "brume/brume.h"
#include "data/data_input.h"
#include "data/data_output.h"
#include "markable/markable_input.h"
#include "pipe/pipe.h"
#include "support/test_heap.h"

namespace stm {
namespace {

// Allocations of this thread: the global operator new and the runtime's.
uint64_t allocations() { return test::threadNewCount() + brume_threadAllocationCount(); }

struct Chain {
  explicit Chain(bool throughMarkable) : throughMarkable(throughMarkable) {
    writer->setOutputStream(XOutputStreamRef(pipe.get()));
    if (throughMarkable) {
      markable->setInputStream(XInputStreamRef(pipe.get()));
      reader->setInputStream(XInputStreamRef(markable.get()));
    } else {
      reader->setInputStream(XInputStreamRef(pipe.get()));
    }
  }
  // A round of reads, held by a mark of the markable stream as a record is.
  template <class Reads>
  void held(Reads reads) {
    const INT32 mark = throughMarkable ? markable->createMark() : -1;
    reads();
    if (throughMarkable) markable->deleteMark(mark);
  }
  ~Chain() {
    writer->setOutputStream(XOutputStreamRef());
    reader->setInputStream(XInputStreamRef());
    markable->setInputStream(XInputStreamRef());
  }
  Reference<OPipeImpl> pipe{new OPipeImpl(XMultiServiceFactoryRef())};
  Reference<OMarkableInputStream> markable{new OMarkableInputStream(XMultiServiceFactoryRef())};
  Reference<ODataOutputStream> writer{new ODataOutputStream(XMultiServiceFactoryRef())};
  Reference<ODataInputStream> reader{new ODataInputStream(XMultiServiceFactoryRef())};
  const bool throughMarkable;
};

TEST(Allocations, NoneForFixedSizeValuesAndOnlyTheResultForAString) {
  for (const bool throughMarkable : {false, true}) {
    SCOPED_TRACE(throughMarkable);
    Chain chain(throughMarkable);
    const OUString text(u"abcdefgh");
    // Grown once: the queue and the held bytes keep their storage.
    const auto longs = [&] {
      for (int i = 0; i < 64; ++i) chain.writer->writeLong(i);
      chain.held([&] {
        for (int i = 0; i < 64; ++i) EXPECT_EQ(chain.reader->readLong(), i);
      });
      for (int i = 0; i < 32; ++i) chain.writer->writeDouble(i * 0.5);
      chain.held([&] {
        for (int i = 0; i < 32; ++i) EXPECT_EQ(chain.reader->readDouble(), i * 0.5);
      });
    };
    const auto strings = [&] {
      for (int i = 0; i < 32; ++i) chain.writer->writeUTF(text);
      chain.held([&] {
        for (int i = 0; i < 32; ++i) EXPECT_EQ(chain.reader->readUTF(), text);
      });
    };
    longs();
    strings();

    const uint64_t before = allocations();
    longs();
    EXPECT_EQ(allocations() - before, 0u);
    const uint64_t beforeStrings = allocations();
    strings();
    // One block for each string returned; writing a string costs nothing.
    EXPECT_EQ(allocations() - beforeStrings, 32u);
  }
}

// A long string whose bytes lie in two pieces of the pipe's queue, cut at
// many places (inside a character too): still only the string returned.
TEST(Allocations, OnlyTheResultForALongStringThatWrapsInTheQueue) {
  std::u16string units;
  for (int i = 0; i < 300; ++i) units += i % 3 == 0 ? u'a' : i % 3 == 1 ? u'\u00e9' : u'\u20ac';
  const OUString text(units);
  for (const bool throughMarkable : {false, true}) {
    SCOPED_TRACE(throughMarkable);
    Chain chain(throughMarkable);
    // Grows the queue and the held bytes once.
    chain.writer->writeUTF(text);
    chain.held([&] { EXPECT_EQ(chain.reader->readUTF(), text); });
    // Shifts of the queue's head past its whole length.
    for (INT32 shift = 1; shift < 1100; shift += 7) {
      SCOPED_TRACE(shift);
      // Moves the queue's head so that the next string wraps elsewhere.
      for (INT32 i = 0; i < shift; ++i) chain.writer->writeByte(1);
      chain.held([&] {
        for (INT32 i = 0; i < shift; ++i) chain.reader->readByte();
      });
      chain.writer->writeUTF(text);
      const uint64_t before = allocations();
      chain.held([&] { EXPECT_EQ(chain.reader->readUTF(), text); });
      EXPECT_EQ(allocations() - before, 1u);
    }
  }
}

}  // namespace
}  // namespace stm
