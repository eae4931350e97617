/*
 * Drives a markable input stream against a scripted source and checks both the bytes delivered and
 * the calls the source received. Without marks, reads pass straight to the source; once a mark
 * exists, what is read is also held, so that a jump back can deliver it again and the source is
 * asked only for the shortfall. Many tests empty the call log after their setup, so that the
 * expected calls cover just the operation under test. Two sources defined here misbehave on
 * purpose: one throws from a read, the other unchains the stream while being asked what is
 * available.
 */
#include "markable/markable_input.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "chains.h"

namespace stm {
namespace {

using test::Calls;
using test::expectUnknownMark;
using test::InputChain;
using test::ScriptedInputStream;

// Runs `call` and returns the kind and message of what it threw.
std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    // The message holds 16-bit units, and the string constructor narrows each one to a char. That
    // keeps the text intact for ASCII messages, which is what the expectations compare against.
    std::u16string_view m = e.Message.view();
    return std::string(e.kindName()) + " \"" + std::string(m.begin(), m.end()) + "\"" +
           (e.Context.is() ? " with context" : "");
  }
  // A call that returns normally gives this word, so a missing exception shows up as a mismatch
  // with the expected text.
  return "nothing";
}

TEST(MarkableInputStream, WithoutSourceEachOperationFailsWithItsOwnMessage) {
  // A stream that was never chained and one that was given an empty source must fail in the same
  // way.
  for (bool unchainedAgain : {false, true}) {
    XInterfaceRef object = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
    XInputStreamRef in(object, kQuery);
    if (unchainedAgain) XActiveDataSinkRef(object, kQuery)->setInputStream(XInputStreamRef());
    Sequence<BYTE> data;
    // The kind and the exact spelling are part of the contract: "not chained" for readBytes and
    // skipBytes, "Not chained" for available and closeInput, and an empty NotConnectedException
    // for readSomeBytes.
    EXPECT_EQ(failureOf([&] { in->readBytes(data, 1); }), "IOException \"not chained\"");
    EXPECT_EQ(failureOf([&] { in->skipBytes(1); }), "IOException \"not chained\"");
    EXPECT_EQ(failureOf([&] { in->readSomeBytes(data, 1); }), "NotConnectedException \"\"");
    EXPECT_EQ(failureOf([&] { in->available(); }), "IOException \"Not chained\"");
    EXPECT_EQ(failureOf([&] { in->closeInput(); }), "IOException \"Not chained\"");
  }
}

// A mark, a read ahead, a jump back and a read past what was read before: the
// bytes read twice come from the stream's buffer, only the rest from the source.
// doc/format.md (Marks) tells the same sequence.
TEST(MarkableInputStream, JumpBackToAMarkRereadsWithoutAskingTheSourceAgain) {
  InputChain c;
  EXPECT_EQ(c.marks->createMark(), 0);
  EXPECT_EQ(c.read(4), "ABCD");
  EXPECT_EQ(c.takeCalls(), (Calls{{"readBytes", 4}}));
  c.marks->jumpToMark(0);
  EXPECT_EQ(c.read(2), "AB");
  EXPECT_EQ(c.takeCalls(), Calls{});
  // The position is 2 with four bytes held, so C and D come from the buffer and only the missing
  // two are requested.
  EXPECT_EQ(c.read(4), "CDEF");
  EXPECT_EQ(c.takeCalls(), (Calls{{"readBytes", 2}}));
  EXPECT_EQ(c.marks->offsetToMark(0), 6);
  c.marks->deleteMark(0);
  // Everything was dropped: a negative count now reaches the source, which
  // only happens when reads pass straight through.
  Sequence<BYTE> data;
  c.in->readBytes(data, -1);
  EXPECT_EQ(c.takeCalls(), (Calls{{"readBytes", -1}}));
  EXPECT_EQ(c.read(1), "G");
}

TEST(MarkableInputStream, WithoutMarksReadsGoStraightToTheSource) {
  InputChain c;
  EXPECT_EQ(c.read(5), "ABCDE");
  EXPECT_EQ(c.readSome(3), "FGH");
  Sequence<BYTE> data;
  EXPECT_EQ(c.in->readBytes(data, -2), 0);  // the source decides
  // Each call arrives with its own kind and count unchanged, including the negative one, because
  // nothing is being buffered.
  EXPECT_EQ(c.takeCalls(), (Calls{{"readBytes", 5}, {"readSomeBytes", 3}, {"readBytes", -2}}));
}

TEST(MarkableInputStream, ReadBytesAsksTheSourceForExactlyTheShortfall) {
  struct Case {
    std::optional<INT32> sourceDeliversAtMost;
    std::string expected;
  };
  // Two bytes are held and five are wanted, so the shortfall is 3. The source delivers 3, 1 or 0
  // of them, which gives 5, 3 or 2 bytes in all. A short delivery is accepted as it is and not
  // followed by a second request.
  for (const Case& k : {Case{std::nullopt, "ABCDE"}, Case{1, "ABC"}, Case{0, "AB"}}) {
    InputChain c;
    INT32 mark = c.marks->createMark();
    c.read(2);
    c.marks->jumpToMark(mark);
    c.takeCalls();
    c.source->deliverAtMost = k.sourceDeliversAtMost;
    EXPECT_EQ(c.read(5), k.expected);
    EXPECT_EQ(c.takeCalls(), (Calls{{"readBytes", 3}}));
    EXPECT_EQ(c.marks->offsetToMark(mark), static_cast<INT32>(k.expected.size()));
  }
}

TEST(MarkableInputStream, ReadSomeBytesWithHeldBytesAsksOnlyForWhatIsAvailable) {
  struct Case {
    const char* name;
    INT32 held;
    std::optional<INT32> reportedAvailable;
    INT32 maximum;
    std::string expected;
    Calls calls;
  };
  // With bytes held, available is asked first, even when the held bytes already cover the maximum.
  // The request is then the smaller of the shortfall and what is available: 2 held of 5 with 7
  // available asks for 3, while 2 held of 10 with 1 available asks for 1. Zero or a negative
  // answer leads to no read.
  const Case cases[] = {
      {"nothing available", 2, 0, 10, "AB", {{"available", 0}}},
      {"held covers maximum", 5, std::nullopt, 3, "ABC", {{"available", 0}}},
      {"some available", 2, 7, 5, "ABCDE", {{"available", 0}, {"readBytes", 3}}},
      {"available below shortfall", 2, 1, 10, "ABC", {{"available", 0}, {"readBytes", 1}}},
      {"negative available", 2, -4, 10, "AB", {{"available", 0}}},
  };
  for (const Case& k : cases) {
    InputChain c;
    INT32 mark = c.marks->createMark();
    c.read(k.held);
    c.marks->jumpToMark(mark);
    c.takeCalls();
    c.source->reportedAvailable = k.reportedAvailable;
    EXPECT_EQ(c.readSome(k.maximum), k.expected) << k.name;
    EXPECT_EQ(c.takeCalls(), k.calls) << k.name;
  }
}

TEST(MarkableInputStream, ReadSomeBytesWithNothingHeldKeepsWhatTheSourceGives) {
  InputChain c;
  INT32 mark = c.marks->createMark();
  // With nothing held there is no call to available: the full maximum goes to the source's
  // readSomeBytes, and the four bytes it gives are kept for the mark.
  c.source->deliverAtMost = 4;
  EXPECT_EQ(c.readSome(10), "ABCD");
  EXPECT_EQ(c.takeCalls(), (Calls{{"readSomeBytes", 10}}));
  c.marks->jumpToMark(mark);
  EXPECT_EQ(c.read(4), "ABCD");
  EXPECT_EQ(c.takeCalls(), Calls{});
}

TEST(MarkableInputStream, AvailableAddsTheHeldBytesBehindThePosition) {
  InputChain c;
  INT32 mark = c.marks->createMark();
  c.read(2);
  c.marks->jumpToMark(mark);
  c.takeCalls();
  c.source->reportedAvailable = 7;
  // Two held bytes plus the 7 reported by the source. Below, the same sum would exceed the range
  // of INT32, so it stops at kMaxInt32.
  EXPECT_EQ(c.in->available(), 9);
  c.source->reportedAvailable = kMaxInt32;
  EXPECT_EQ(c.in->available(), kMaxInt32);  // no overflow
  EXPECT_EQ(c.takeCalls(), (Calls{{"available", 0}, {"available", 0}}));
}

TEST(MarkableInputStream, SkippedBytesStayReachableFromAMark) {
  InputChain c;
  INT32 mark = c.marks->createMark();
  // While a mark exists, skipping must read the bytes into the buffer instead of discarding them.
  // After the jump back three of the four wanted bytes are held, so the source is asked for one.
  c.in->skipBytes(3);
  EXPECT_EQ(c.marks->offsetToMark(mark), 3);
  c.marks->jumpToMark(mark);
  c.takeCalls();
  EXPECT_EQ(c.read(4), "ABCD");
  EXPECT_EQ(c.takeCalls(), (Calls{{"readBytes", 1}}));
}

TEST(MarkableInputStream, HugeSkipReadsInBoundedSteps) {
  constexpr INT32 kStep = OMarkableInputStream::kSkipChunk;
  {
    InputChain c("ABCDEFGHIJ");
    c.in->skipBytes(kMaxInt32);
    // One step is requested, and the ten bytes that come back fall short of it. That ends the
    // skip, so the huge count does not lead to further rounds.
    EXPECT_EQ(c.takeCalls(), (Calls{{"readBytes", kStep}}));
    EXPECT_EQ(c.source->remaining(), 0);
  }
  {
    InputChain c(std::string(2 * kStep + 5, 'x') + "yz");
    c.in->skipBytes(2 * kStep + 5);
    // The last step asks only for the remaining 5, so the bytes after the skipped range are still
    // there to read.
    EXPECT_EQ(c.takeCalls(), (Calls{{"readBytes", kStep}, {"readBytes", kStep}, {"readBytes", 5}}));
    EXPECT_EQ(c.read(2), "yz");
  }
}

TEST(MarkableInputStream, UnknownMarkIdsFailAsTheirOperationsSay) {
  InputChain c;
  INT32 mark = c.marks->createMark();
  c.read(2);
  // Deleting an unknown id is an IOException with a message here, while jumping to one or
  // measuring from one is an IllegalArgumentException. The markable output stream uses the latter
  // for all three.
  EXPECT_EQ(failureOf([&] { c.marks->deleteMark(mark + 1); }), "IOException \"Mark does not exist\"");
  expectUnknownMark([&] { c.marks->jumpToMark(-1); });
  expectUnknownMark([&] { c.marks->offsetToMark(mark + 1); });
  EXPECT_EQ(c.marks->offsetToMark(mark), 2);
}

TEST(MarkableInputStream, HeldBytesAreReadFirstAfterTheLastMarkIsDeleted) {
  InputChain c;
  INT32 mark = c.marks->createMark();
  c.read(4);
  c.marks->jumpToMark(mark);
  c.marks->deleteMark(mark);  // the position is at 0: nothing can go
  c.takeCalls();
  EXPECT_EQ(c.read(2), "AB");
  // C and D are still held, and E and F come from the source, hence the single request for 2.
  EXPECT_EQ(c.read(4), "CDEF");
  EXPECT_EQ(c.takeCalls(), (Calls{{"readBytes", 2}}));
  // Still buffering: everything read is kept until jumpToFurthest.
  Sequence<BYTE> data;
  // The rejection proves that the stream still buffers, since a stream that passes reads through
  // would hand -1 to the source.
  EXPECT_THROW(c.in->readBytes(data, -1), BufferSizeExceededException);
  // With no mark left, moving to the end of the held bytes lets all of them go, and reads pass
  // straight through again.
  c.marks->jumpToFurthest();
  c.in->readBytes(data, -1);
  EXPECT_EQ(c.takeCalls(), (Calls{{"readBytes", -1}}));
}

TEST(MarkableInputStream, JumpToFurthestSkipsTheHeldBytesForGood) {
  InputChain c;
  INT32 mark = c.marks->createMark();
  c.read(4);
  c.marks->jumpToMark(mark);
  EXPECT_EQ(c.read(1), "A");
  // The position goes from 1 to 4, the end of what was read before. B, C and D are passed by
  // without being delivered, and the next read continues at the source.
  c.marks->jumpToFurthest();
  EXPECT_EQ(c.marks->offsetToMark(mark), 4);
  EXPECT_EQ(c.read(1), "E");
}

TEST(MarkableInputStream, NegativeCountsWhileBufferingAreRejectedWithoutChange) {
  InputChain c;
  INT32 mark = c.marks->createMark();
  c.read(4);
  c.marks->jumpToMark(mark);
  c.read(1);
  c.takeCalls();
  Sequence<BYTE> data;
  EXPECT_THROW(c.in->readBytes(data, -1), BufferSizeExceededException);
  // The most negative count is tried as well, since subtracting the held bytes from it would
  // overflow. The count has to be rejected before such arithmetic, before the source is asked and
  // before the position moves.
  EXPECT_THROW(c.in->readBytes(data, INT32_MIN), BufferSizeExceededException);
  EXPECT_THROW(c.in->readSomeBytes(data, -1), BufferSizeExceededException);
  EXPECT_THROW(c.in->skipBytes(-3), BufferSizeExceededException);
  EXPECT_EQ(c.takeCalls(), Calls{});
  EXPECT_EQ(c.marks->offsetToMark(mark), 1);
  EXPECT_EQ(c.read(4), "BCDE");
}

// A source that fails its next readBytes when told to.
class FailingSource : public ScriptedInputStream {
 public:
  using ScriptedInputStream::ScriptedInputStream;
  // The flag is cleared before the throw, so exactly one read fails. The base class is not reached
  // in that case, which leaves the scripted bytes in place for a retry.
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override {
    if (failNext) {
      failNext = false;
      throw WrongFormatException(OUString(u"source"), XInterfaceRef());
    }
    return ScriptedInputStream::readBytes(data, count);
  }
  bool failNext = false;
};

TEST(MarkableInputStream, SourceFailurePassesThroughAndNothingIsAppended) {
  InputChain c;
  auto* failing = new FailingSource(test::Bytes{'A', 'B', 'C', 'D', 'E'});
  // This replaces the chain's own source. c.source and takeCalls still refer to the old one, so
  // they tell nothing about this test.
  c.sink->setInputStream(XInputStreamRef(failing));
  INT32 mark = c.marks->createMark();
  c.read(2);
  failing->failNext = true;
  Sequence<BYTE> data;
  EXPECT_EQ(failureOf([&] { c.in->readBytes(data, 3); }), "WrongFormatException \"source\"");
  // The failed read moved nothing: the position is still 2, and the retry gets C and D.
  EXPECT_EQ(c.marks->offsetToMark(mark), 2);
  EXPECT_EQ(c.read(2), "CD");
  c.marks->jumpToMark(mark);
  EXPECT_EQ(c.read(5), "ABCDE");
}

TEST(MarkableInputStream, AtTheEndOfTheSourceReadsComeShortThenZero) {
  InputChain c("ABC");
  INT32 mark = c.marks->createMark();
  EXPECT_EQ(c.read(5), "ABC");
  // Reaching the end is not an error. The three held bytes stay readable from the mark afterwards.
  EXPECT_EQ(c.read(5), "");
  c.marks->jumpToMark(mark);
  EXPECT_EQ(c.read(5), "ABC");
  c.marks->jumpToMark(mark);
  c.in->skipBytes(10);  // skips what there is
  EXPECT_EQ(c.marks->offsetToMark(mark), 3);
}

TEST(MarkableInputStream, CloseClosesTheSourceOnceAndClearsAllLinks) {
  // after <- stream <- before <- source, all markable input streams but the
  // source, so that both links of `stream` are set.
  InputChain before;
  InputChain c;
  InputChain after;
  // Setting the input of a stream links both ends: `before` becomes the predecessor of c, and the
  // next line makes `after` its successor.
  c.sink->setInputStream(before.in);
  after.sink->setInputStream(c.in);
  XConnectableRef links(c.object, kQuery);
  ASSERT_TRUE(links->getPredecessor().is());
  ASSERT_TRUE(links->getSuccessor().is());

  c.in->closeInput();
  // The close travels through `before` to its scripted source.
  EXPECT_EQ(before.source->closes, 1);
  EXPECT_FALSE(c.sink->getInputStream().is());
  EXPECT_FALSE(links->getPredecessor().is());
  EXPECT_FALSE(links->getSuccessor().is());
  EXPECT_EQ(failureOf([&] { c.in->available(); }), "IOException \"Not chained\"");
}

TEST(MarkableInputStream, AfterCloseTheStreamStartsAfreshWithoutItsOldBytesOrMarks) {
  InputChain c;
  c.marks->createMark();
  c.read(4);
  c.marks->createMark();
  // At the close the stream has four held bytes, marks 0 and 1, and a position before the end, so
  // there is something of each kind to be cleared.
  c.marks->jumpToMark(0);
  c.in->closeInput();

  // Without a buffer the mark operations have nothing to touch.
  expectUnknownMark([&] { c.marks->jumpToMark(0); });
  EXPECT_EQ(failureOf([&] { c.marks->deleteMark(1); }), "IOException \"Mark does not exist\"");
  c.marks->jumpToFurthest();
  // Marks can be made while no source is set. This one lies at position 0 and still holds once the
  // new source is chained below.
  EXPECT_EQ(c.marks->createMark(), 0);  // ids start again
  EXPECT_EQ(c.marks->offsetToMark(0), 0);

  auto* fresh = new ScriptedInputStream(test::Bytes{'W', 'X', 'Y', 'Z'});
  c.sink->setInputStream(XInputStreamRef(fresh));
  EXPECT_EQ(c.read(2), "WX");
  c.marks->jumpToMark(0);
  EXPECT_EQ(c.read(3), "WXY");
  c.marks->deleteMark(0);
  // The position was at the end of the held bytes, so deleting the mark dropped them all; the 1 is
  // the Z left in the source.
  EXPECT_EQ(c.in->available(), 1);
  EXPECT_EQ(c.read(1), "Z");
}

}  // namespace
}  // namespace stm

namespace stm {
namespace {

// A source whose available() unchains the markable stream that asks it.
class UnchainingSource : public XInputStream, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XInputStream>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override {
    data = Sequence<BYTE>(count);
    return count;
  }
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override { return readBytes(data, maximum); }
  void skipBytes(INT32) override {}
  // Taking itself away and still reporting 4 bytes tempts the caller to go on and read from a
  // source it no longer has.
  INT32 available() override {
    reader->setInputStream(XInputStreamRef());
    return 4;
  }
  void closeInput() override {}
  // A plain pointer, since the stream already refers to this source and a counted reference back
  // would form a ring.
  OMarkableInputStream* reader = nullptr;
};

TEST(MarkableInputStream, ASourceThatUnchainsTheStreamInsideAvailableEndsReadSomeBytesAsUnchained) {
  Reference<OMarkableInputStream> markable(new OMarkableInputStream(XMultiServiceFactoryRef()));
  // This reference keeps the source alive when the stream lets go of it in the middle of the
  // source's own available().
  Reference<UnchainingSource> source(new UnchainingSource);
  source->reader = markable.get();
  markable->setInputStream(XInputStreamRef(source.get()));
  Sequence<BYTE> data;
  markable->createMark();
  ASSERT_EQ(markable->readBytes(data, 2), 2);
  markable->jumpToMark(0);
  // Two bytes held: readSomeBytes asks the source what it has, and the source
  // takes itself away meanwhile.
  try {
    // With 2 of 8 bytes held, the stream would go on to fetch up to 4 more. It has to look at its
    // source again after the call to available, and finds none.
    markable->readSomeBytes(data, 8);
    ADD_FAILURE() << "no exception";
  } catch (const NotConnectedException& e) {
    EXPECT_EQ(e.Cause, "no input stream is set");
  }
  EXPECT_FALSE(markable->getInputStream().is());
}

}  // namespace
}  // namespace stm
