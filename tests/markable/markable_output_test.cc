#include "markable/markable_output.h"

#include <gtest/gtest.h>

#include <functional>

#include "chains.h"

namespace stm {
namespace {

using test::expectUnknownMark;
using test::letters;
using test::OutputChain;
using test::RecordingOutputStream;
using test::Writes;
using test::writesOf;

TEST(MarkableOutputStream, WritesAndCloseWithoutNextStreamThrowNotConnected) {
  // A stream that was never chained and one whose next stream was taken away must behave alike.
  for (bool unchainedAgain : {false, true}) {
    XInterfaceRef object = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
    XOutputStreamRef out(object, kQuery);
    if (unchainedAgain) XActiveDataSourceRef(object, kQuery)->setOutputStream(XOutputStreamRef());
    try {
      out->writeBytes(letters("A"));
      ADD_FAILURE() << "writeBytes did not throw";
    } catch (const NotConnectedException& e) {
      EXPECT_TRUE(e.Message.isEmpty());
      EXPECT_FALSE(e.Context.is());
    }
    EXPECT_THROW(out->closeOutput(), NotConnectedException);
  }
}

TEST(MarkableOutputStream, WithoutMarksTheCallersSequenceGoesOnInOneCall) {
  OutputChain c;
  Sequence<BYTE> data = letters("ABCDE");
  c.out->writeBytes(data);
  EXPECT_EQ(writesOf(*c.sink), (Writes{"ABCDE"}));
  EXPECT_EQ(c.sink->lastSequence.getConstArray(), data.getConstArray());  // not copied
}

// Two marks, an overwrite at the later one and jumps between them: nothing
// leaves before the earliest mark goes, and each part leaves as soon as no mark
// or overwrite can reach it. doc/format.md (Marks) tells the same sequence.
TEST(MarkableOutputStream, OverwriteBetweenTwoMarksLeavesAsSoonAsNoMarkHoldsIt) {
  OutputChain c;
  EXPECT_EQ(c.marks->createMark(), 0);
  c.write("AB");
  EXPECT_EQ(c.marks->createMark(), 1);
  c.write("CDEF");
  // Mark 1 lies at 2. The next write replaces C D, and the one after it replaces E F and adds one
  // byte, so the buffer is ABxy123, the position 7 and the offset 5.
  c.marks->jumpToMark(1);
  c.write("xy");
  c.write("123");
  EXPECT_EQ(c.marks->offsetToMark(1), 5);
  c.marks->jumpToMark(0);
  EXPECT_EQ(c.marks->offsetToMark(1), -2);
  // The position is 0 after the jump, so nothing lies before it and the deletion releases nothing.
  c.marks->deleteMark(0);
  EXPECT_EQ(writesOf(*c.sink), Writes{});

  // The position moves to 7, and mark 1 at 2 becomes the limit: A and B can go.
  c.marks->jumpToFurthest();
  EXPECT_EQ(writesOf(*c.sink), (Writes{"AB"}));
  EXPECT_EQ(c.marks->offsetToMark(1), 5);  // position 5, mark 1 now at 0
  c.marks->deleteMark(1);
  EXPECT_EQ(writesOf(*c.sink), (Writes{"AB", "xy123"}));

  // With no marks and nothing held, the stream is back to handing on the caller's own sequence.
  Sequence<BYTE> next = letters("Z");
  c.out->writeBytes(next);
  EXPECT_EQ(c.sink->lastSequence.getConstArray(), next.getConstArray());  // passed straight through
}

TEST(MarkableOutputStream, BackPatchedLengthLeavesFirstWhenTheMarkGoes) {
  OutputChain c;
  INT32 mark = c.marks->createMark();
  // Four placeholder bytes reserve room for a length that is known only after the data has been
  // written.
  c.write("____");
  c.write("0123456789");
  EXPECT_EQ(c.marks->offsetToMark(mark), 14);
  c.marks->jumpToMark(mark);
  // The value 10 is the count of digits written above. It lands on the placeholders and leaves the
  // data behind them untouched.
  c.out->writeBytes(test::seq({0, 0, 0, 10}));
  EXPECT_EQ(c.marks->offsetToMark(mark), 4);
  c.marks->jumpToFurthest();
  EXPECT_EQ(c.marks->offsetToMark(mark), 14);
  EXPECT_TRUE(c.sink->writes.empty());
  c.marks->deleteMark(mark);
  ASSERT_EQ(c.sink->writes.size(), 1u);
  // The explicit size of 14 is needed because the text begins with zero bytes, where a plain
  // literal would end. The \n is the byte 10 of the length.
  EXPECT_EQ(test::text(c.sink->writes[0]), std::string("\0\0\0\n0123456789", 14));
}

TEST(MarkableOutputStream, DeletingTheEarliestMarkReleasesUpToTheNextOne) {
  OutputChain c;
  INT32 first = c.marks->createMark();
  c.write("AB");
  INT32 second = c.marks->createMark();
  c.write("CDEF");
  // The next mark lies at 2, so two bytes leave. That mark moves to 0 and the position from 6 to
  // 4.
  c.marks->deleteMark(first);
  EXPECT_EQ(writesOf(*c.sink), (Writes{"AB"}));
  EXPECT_EQ(c.marks->offsetToMark(second), 4);
  c.marks->jumpToMark(second);
  c.write("z");  // lands on C: the mark moved with the release
  // The position is 1, so only z leaves here. D, E and F lie behind it and wait for
  // jumpToFurthest.
  c.marks->deleteMark(second);
  c.marks->jumpToFurthest();
  EXPECT_EQ(writesOf(*c.sink), (Writes{"AB", "z", "DEF"}));
}

TEST(MarkableOutputStream, BytesBehindThePositionStayHeldAfterTheLastMarkGoes) {
  OutputChain c;
  INT32 mark = c.marks->createMark();
  c.write("ABCDEF");
  c.marks->jumpToMark(mark);
  c.write("xy");
  // The position is 2, so x and y leave, while C to F could still be overwritten and stay.
  c.marks->deleteMark(mark);
  EXPECT_EQ(writesOf(*c.sink), (Writes{"xy"}));
  c.write("12");  // overwrites C D instead of passing through
  EXPECT_EQ(writesOf(*c.sink), (Writes{"xy", "12"}));
  c.marks->jumpToFurthest();
  EXPECT_EQ(writesOf(*c.sink), (Writes{"xy", "12", "EF"}));
}

TEST(MarkableOutputStream, MarkIdsAreNeverHandedOutTwice) {
  OutputChain c;
  EXPECT_EQ(c.marks->createMark(), 0);
  EXPECT_EQ(c.marks->createMark(), 1);
  c.marks->deleteMark(0);
  EXPECT_EQ(c.marks->createMark(), 2);
  c.out->closeOutput();
  // The close unchained the stream, so it is chained again here. The id counter survives the
  // close, unlike that of the markable input stream, which starts again at 0.
  c.source->setOutputStream(c.sinkRef);
  EXPECT_EQ(c.marks->createMark(), 3);
}

TEST(MarkableOutputStream, UnknownMarkIdsThrowIllegalArgumentAndChangeNothing) {
  OutputChain c;
  INT32 kept = c.marks->createMark();
  c.write("AB");
  INT32 gone = c.marks->createMark();
  c.write("CD");
  // This mark lay at 2, but the one at 0 still holds everything, so no byte leaves.
  c.marks->deleteMark(gone);
  expectUnknownMark([&] { c.marks->deleteMark(gone); });
  expectUnknownMark([&] { c.marks->deleteMark(-1); });
  expectUnknownMark([&] { c.marks->jumpToMark(-1); });
  expectUnknownMark([&] { c.marks->jumpToMark(gone); });
  expectUnknownMark([&] { c.marks->offsetToMark(-1); });
  expectUnknownMark([&] { c.marks->offsetToMark(7); });
  EXPECT_EQ(c.marks->offsetToMark(kept), 4);
  EXPECT_TRUE(c.sink->writes.empty());
}

TEST(MarkableOutputStream, CloseHandsEverythingOnInOneCallThenClosesAndUnchains) {
  // before -> stream -> middle -> sink, where before and middle are markable
  // output streams too, so that both links of `stream` are set.
  OutputChain middle;
  OutputChain before;
  OutputChain c;
  // Setting a next stream links both sides: `middle` becomes the successor of c, and the next line
  // makes `before` its predecessor.
  c.source->setOutputStream(middle.out);
  before.source->setOutputStream(c.out);
  XConnectableRef links(c.object, kQuery);
  ASSERT_TRUE(links->getPredecessor().is());
  ASSERT_TRUE(links->getSuccessor().is());

  c.marks->createMark();
  c.write("ABCDEF");
  c.marks->createMark();
  c.marks->jumpToMark(0);
  c.write("xy");
  // The position is 2 and two marks exist, yet all six bytes must go: a close ignores both limits.
  // `middle` has no marks, so it passes them on as one write.
  c.out->closeOutput();

  EXPECT_EQ(writesOf(*middle.sink), (Writes{"xyCDEF"}));
  // The close is handed along too and reaches the sink through `middle`.
  EXPECT_EQ(middle.sink->closes, 1);
  EXPECT_FALSE(c.source->getOutputStream().is());
  EXPECT_FALSE(links->getPredecessor().is());
  EXPECT_FALSE(links->getSuccessor().is());
  EXPECT_THROW(c.write("A"), NotConnectedException);
  expectUnknownMark([&] { c.marks->jumpToMark(1); });  // marks went with the close
}

TEST(MarkableOutputStream, FlushHandsNothingOn) {
  OutputChain c;
  c.marks->createMark();
  c.write("AB");
  // The mark at 0 still allows A and B to be overwritten, so a flush must not force them out. The
  // next stream's flush is not called either.
  c.out->flush();
  EXPECT_TRUE(c.sink->writes.empty());
  EXPECT_EQ(c.sink->flushes, 0);
}

TEST(MarkableOutputStream, DestroyingTheStreamDropsHeldBytes) {
  auto* sink = new RecordingOutputStream;
  XOutputStreamRef sinkRef(sink);
  {
    OutputChain c;
    // The chain writes to the outer sink from here on, so the sink is still there to be examined
    // after the chain is destroyed.
    c.source->setOutputStream(sinkRef);
    c.marks->createMark();
    c.write("AB");
  }
  EXPECT_EQ(sink->referenceCount(), 1);  // the stream is gone
  EXPECT_TRUE(sink->writes.empty());
  EXPECT_EQ(sink->closes, 0);
}

// A next stream that refuses a release must not cost the bytes: they stay
// held, positions stay put, and the next release hands them on.
TEST(MarkableOutputStream, RefusedReleaseKeepsTheBytesForTheNextRelease) {
  OutputChain c;
  c.sink->failWriteNumber = 1;
  INT32 first = c.marks->createMark();
  c.write("AB");
  INT32 second = c.marks->createMark();
  c.write("CDEF");
  EXPECT_THROW(c.marks->deleteMark(first), BufferSizeExceededException);
  EXPECT_TRUE(c.sink->writes.empty());
  // The refused deletion had no effect: the mark is still there.
  EXPECT_EQ(c.marks->offsetToMark(first), 6);
  EXPECT_EQ(c.marks->offsetToMark(second), 4);

  c.marks->jumpToMark(second);
  c.write("xy");  // overwrites C D; the first mark still holds everything
  EXPECT_TRUE(c.sink->writes.empty());
  c.marks->deleteMark(first);  // made again, it hands on A B
  EXPECT_EQ(writesOf(*c.sink), (Writes{"AB"}));
  c.marks->deleteMark(second);
  c.marks->jumpToFurthest();
  EXPECT_EQ(writesOf(*c.sink), (Writes{"AB", "xy", "EF"}));
}

TEST(MarkableOutputStream, AWriteWhoseReleaseIsRefusedTakesItsBytesBack) {
  OutputChain c;
  INT32 mark = c.marks->createMark();
  c.write("ABC");
  c.marks->jumpToMark(mark);
  c.marks->deleteMark(mark);  // A B C held behind the write position, no mark
  c.sink->failWriteNumber = 1;
  EXPECT_THROW(c.marks->jumpToFurthest(), BufferSizeExceededException);  // they stay held
  c.sink->failWriteNumber = 2;
  EXPECT_THROW(c.write("DE"), BufferSizeExceededException);  // stored, then the release refused
  EXPECT_TRUE(c.sink->writes.empty());
  c.write("DE");  // made again, D E go once
  EXPECT_EQ(writesOf(*c.sink), (Writes{"ABCDE"}));
}

TEST(MarkableOutputStream, RefusedReleaseOnCloseKeepsTheStreamChainedForAnotherTry) {
  OutputChain c;
  c.sink->failWriteNumber = 1;
  INT32 mark = c.marks->createMark();
  c.write("ABC");
  c.marks->jumpToMark(mark);
  // The marks are dropped before the release, so they are gone even though the close fails. The
  // bytes and the chain remain.
  EXPECT_THROW(c.out->closeOutput(), BufferSizeExceededException);
  EXPECT_EQ(c.sink->closes, 0);
  EXPECT_TRUE(c.source->getOutputStream() == c.sinkRef);
  expectUnknownMark([&] { c.marks->offsetToMark(mark); });

  c.sink->failClose = true;
  // This time the release succeeds and only the close of the next stream fails. The bytes count as
  // handed on, so the third try has nothing left but the close.
  EXPECT_THROW(c.out->closeOutput(), NotConnectedException);  // the next stream's close fails
  EXPECT_EQ(writesOf(*c.sink), (Writes{"ABC"}));
  EXPECT_TRUE(c.source->getOutputStream() == c.sinkRef);

  c.sink->failClose = false;
  c.out->closeOutput();
  EXPECT_EQ(writesOf(*c.sink), (Writes{"ABC"}));  // nothing handed on twice
  EXPECT_EQ(c.sink->closes, 2);                   // the refused close and this one
  EXPECT_FALSE(c.source->getOutputStream().is());
}

TEST(MarkableOutputStream, BytesWithoutNextStreamStayHeldUntilAStreamIsSet) {
  OutputChain c;
  INT32 mark = c.marks->createMark();
  c.write("ABC");
  // Without a next stream, deleting the mark and jumping to the end must neither fail nor discard
  // bytes.
  c.source->setOutputStream(XOutputStreamRef());
  c.marks->deleteMark(mark);
  c.marks->jumpToFurthest();
  EXPECT_TRUE(c.sink->writes.empty());

  auto* later = new RecordingOutputStream;
  XOutputStreamRef laterRef(later);
  c.source->setOutputStream(laterRef);
  // D is appended behind the bytes still held instead of passing them by, and all four leave
  // together, in order.
  c.write("D");
  EXPECT_EQ(writesOf(*later), (Writes{"ABCD"}));
  EXPECT_TRUE(c.sink->writes.empty());
}

}  // namespace
}  // namespace stm

namespace stm {
namespace {

// A sink that unchains the markable stream writing to it from inside the
// write.
class UnchainingSink : public XOutputStream, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XOutputStream>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  // The count is taken before the unchaining, so it shows that the bytes did arrive.
  void writeBytes(const Sequence<BYTE>& data) override {
    received += data.getLen();
    writer->setOutputStream(XOutputStreamRef());
  }
  void flush() override {}
  void closeOutput() override { ++closes; }
  OMarkableOutputStream* writer = nullptr;
  INT32 received = 0;
  int closes = 0;
};

TEST(MarkableOutputStream, ANextStreamThatUnchainsTheStreamInsideTheCloseReleaseEndsTheCloseAsUnchained) {
  Reference<OMarkableOutputStream> markable(new OMarkableOutputStream(XMultiServiceFactoryRef()));
  // Holds the sink while the stream drops its own reference in the middle of writeBytes.
  Reference<UnchainingSink> sink(new UnchainingSink);
  sink->writer = markable.get();
  markable->setOutputStream(XOutputStreamRef(sink.get()));
  markable->createMark();
  markable->writeBytes(Sequence<BYTE>(3));
  try {
    // The close first releases the three held bytes, and the sink unchains the stream during that
    // write. The next stream must therefore be looked up again before it is closed.
    markable->closeOutput();
    ADD_FAILURE() << "no exception";
  } catch (const NotConnectedException& e) {
    EXPECT_EQ(e.Cause, "no output stream is set");
  }
  // The held bytes went out; the close itself found no stream to close.
  EXPECT_EQ(sink->received, 3);
  EXPECT_EQ(sink->closes, 0);
}

}  // namespace
}  // namespace stm
