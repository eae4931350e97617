// The data output stream: the bytes of every typed value, the writeBytes calls
// that carry them, chaining and closing, and what a derived class sees.
#include <sys/mman.h>

#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "data/data_output.h"
#include "pipe/pipe.h"
#include "support/stream_doubles.h"

namespace stm {
namespace {

using test::Bytes;
using test::hex;
using test::RecordingOutputStream;

// The stream starts without a next stream. Until setOutputStream names one, its writes, flush and
// closeOutput throw NotConnectedException.
Reference<ODataOutputStream> newDataOutput() {
  return Reference<ODataOutputStream>(new ODataOutputStream(XMultiServiceFactoryRef()));
}

// An output stream that also offers XConnectable and counts the link calls.
class ConnectableOutputStream : public RecordingOutputStream, public XConnectable {
 public:
  // Both bases declare the reference-counting operations, so this class has to settle on one
  // implementation. Forwarding to OWeakObject keeps a single count for the object, whichever of
  // its interfaces a reference holds.
  void acquire() override { OWeakObject::acquire(); }
  void release() override { OWeakObject::release(); }
  XInterface* getImplementation() override { return OWeakObject::getImplementation(); }
  // Offers XConnectable first and leaves the other interfaces to the recording base, so code that
  // holds the object as a plain XOutputStream can still find its link calls.
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XConnectable>(key, out, this) || RecordingOutputStream::queryInterface(key, out);
  }
  // Counts before storing, so a repeated call with the same predecessor still shows up. The stored
  // reference is a strong one: together with the predecessor's own reference to this object it
  // forms a cycle that a test has to break.
  void setPredecessor(const XConnectableRef& r) override {
    ++setPredecessorCalls;
    predecessor = r;
  }
  XConnectableRef getPredecessor() override { return predecessor; }
  void setSuccessor(const XConnectableRef&) override {}
  XConnectableRef getSuccessor() override { return XConnectableRef(); }

  XConnectableRef predecessor;
  int setPredecessorCalls = 0;
};

// A fresh data output stream already chained to its own recording sink. Both members are built
// before the constructor body links them, so a test can write at once, and no writes carry over
// from another instance.
struct Chained {
  Reference<ODataOutputStream> out = newDataOutput();
  Reference<RecordingOutputStream> sink{new RecordingOutputStream};
  Chained() { out->setOutputStream(XOutputStreamRef(sink.get())); }
};

// The count is in UTF-16 units, not encoded bytes: 21845 units of U+0800 become 65535 bytes.
OUString repeated(Char unit, size_t count) { return OUString(std::u16string(count, unit)); }

Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The expected bytes are the complete output for one value, including a string's length header.
struct EncodingCase {
  const char* what;
  std::function<void(ODataOutputStream&)> write;
  Bytes expected;
};

// Strings carry a big-endian byte count before their text. A count up to 65534 fits the two-byte
// header. At 65535 the short form would read FF FF, which is the mark of the long form, so the
// count then follows in four more bytes. Any non-zero boolean is written as 01.
TEST(DataOutputStream, WritesEveryValueInItsEncoding) {
  const std::vector<EncodingCase> cases = {
      // fixed-size values
      {"boolean 2", [](auto& o) { o.writeBoolean(2); }, hex("01")},
      {"boolean 0", [](auto& o) { o.writeBoolean(0); }, hex("00")},
      {"byte", [](auto& o) { o.writeByte(0xAB); }, hex("AB")},
      {"short -2", [](auto& o) { o.writeShort(-2); }, hex("FF FE")},
      {"char U+FFFE", [](auto& o) { o.writeChar(0xFFFE); }, hex("FF FE")},
      {"char U+20AC", [](auto& o) { o.writeChar(0x20AC); }, hex("20 AC")},
      {"long 258", [](auto& o) { o.writeLong(258); }, hex("00 00 01 02")},
      {"long -1", [](auto& o) { o.writeLong(-1); }, hex("FF FF FF FF")},
      {"float 1.0", [](auto& o) { o.writeFloat(1.0f); }, hex("3F 80 00 00")},
      {"double 1.0", [](auto& o) { o.writeDouble(1.0); }, hex("3F F0 00 00 00 00 00 00")},
      {"double -2.5", [](auto& o) { o.writeDouble(-2.5); }, hex("C0 04 00 00 00 00 00 00")},
      // strings
      {"empty string", [](auto& o) { o.writeUTF(OUString()); }, hex("00 00")},
      {"Hi", [](auto& o) { o.writeUTF(OUString(u"Hi")); }, hex("00 02 48 69")},
      {"one-, two- and three-byte units", [](auto& o) { o.writeUTF(OUString(u"A\u00E9\u20AC")); },
       hex("00 06 41 C3 A9 E2 82 AC")},
      {"U+0000 takes two bytes", [](auto& o) { o.writeUTF(OUString(u"\0", 1)); }, hex("00 02 C0 80")},
      {"U+07FF and U+0800", [](auto& o) { o.writeUTF(OUString(u"\u07FF\u0800")); }, hex("00 05 DF BF E0 A0 80")},
      {"surrogate pair as two three-byte units", [](auto& o) { o.writeUTF(OUString(u"\U0001F600")); },
       hex("00 06 ED A0 BD ED B8 80")},
      // header sizes
      {"65534 text bytes: short header", [](auto& o) { o.writeUTF(repeated(u'A', 65534)); },
       concat(hex("FF FE"), Bytes(65534, 0x41))},
      {"65535 text bytes: long header", [](auto& o) { o.writeUTF(repeated(u'A', 65535)); },
       concat(hex("FF FF 00 00 FF FF"), Bytes(65535, 0x41))},
  };
  for (const EncodingCase& c : cases) {
    // A new pair for each case keeps the sink down to the bytes of that one value.
    Chained s;
    c.write(*s.out);
    // Compares the joined bytes, so how a value is split into writes does not matter here; the
    // tests of single writes below pin that.
    EXPECT_EQ(s.sink->all(), c.expected) << c.what;
  }
}

TEST(DataOutputStream, ThreeByteUnitsReachTheLongHeaderAt65535Bytes) {
  Chained s;
  // 21845 units times three bytes is exactly 65535. The unit count alone would fit the short
  // header, so this shows that the header is chosen by encoded bytes.
  s.out->writeUTF(repeated(u'\u0800', 21845));
  Bytes all = s.sink->all();
  ASSERT_EQ(all.size(), 6u + 65535u);
  // Nine bytes cover the FF FF mark, the four-byte length 00 00 FF FF and the first unit, E0 A0
  // 80.
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 9), hex("FF FF 00 00 FF FF E0 A0 80"));
}

TEST(DataOutputStream, EachFixedSizeValueIsOneWriteOfItsSize) {
  Chained s;
  s.out->writeBoolean(7);
  s.out->writeByte(1);
  s.out->writeChar(2);
  s.out->writeShort(3);
  s.out->writeLong(258);
  s.out->writeFloat(1.0f);
  s.out->writeDouble(1.0);
  // Comparing the list of writes pins their boundaries as well as their order. A double goes out
  // as two four-byte writes, high half first: 1.0 is 3F F0 00 00, then 00 00 00 00.
  EXPECT_EQ(s.sink->writes, (std::vector<Bytes>{hex("01"), hex("01"), hex("00 02"), hex("00 03"), hex("00 00 01 02"),
                                                hex("3F 80 00 00"), hex("3F F0 00 00"), hex("00 00 00 00")}));
}

TEST(DataOutputStream, StringIsHeaderThenOneWritePerTextByte) {
  Chained s;
  // Three units encode to 1 + 2 + 3 = 6 text bytes, so the header says 6 and six one-byte writes
  // follow it.
  s.out->writeUTF(OUString(u"A\u00E9\u20AC"));
  EXPECT_EQ(s.sink->writes,
            (std::vector<Bytes>{hex("00 06"), hex("41"), hex("C3"), hex("A9"), hex("E2"), hex("82"), hex("AC")}));

  Chained empty;
  // An empty string still writes its header, so a reader can tell it from no string at all.
  empty.out->writeUTF(OUString());
  EXPECT_EQ(empty.sink->writes, std::vector<Bytes>{hex("00 00")});

  Chained longHeader;
  longHeader.out->writeUTF(repeated(u'A', 65535));
  // The two extra writes are the parts of the long header: the mark and the four-byte length are
  // handed on separately.
  ASSERT_EQ(longHeader.sink->writes.size(), 2u + 65535u);
  EXPECT_EQ(longHeader.sink->writes[0], hex("FF FF"));
  EXPECT_EQ(longHeader.sink->writes[1], hex("00 00 FF FF"));
  EXPECT_EQ(longHeader.sink->writes[2], hex("41"));
}

TEST(DataOutputStream, WriteBytesHandsOnTheCallersSequenceItself) {
  Chained s;
  Sequence<BYTE> data = test::seq(hex("01 02 03"));
  s.out->writeBytes(data);
  // Compares addresses, not contents: an equal copy of the bytes would fail here.
  EXPECT_EQ(s.sink->lastSequence.getConstArray(), data.getConstArray());
}

TEST(DataOutputStream, UnchainedStreamRefusesEveryOperation) {
  Reference<ODataOutputStream> out = newDataOutput();
  // The operations run one after another on the same stream, so a refusal must also leave it
  // unchained for the next one. The empty string is listed because its header alone already needs
  // a next stream.
  const std::vector<std::function<void()>> operations = {
      [&] { out->writeBytes(test::seq(hex("01"))); },
      [&] { out->flush(); },
      [&] { out->closeOutput(); },
      [&] { out->writeBoolean(1); },
      [&] { out->writeByte(1); },
      [&] { out->writeChar(1); },
      [&] { out->writeShort(1); },
      [&] { out->writeLong(1); },
      [&] { out->writeFloat(1); },
      [&] { out->writeDouble(1); },
      [&] { out->writeUTF(OUString(u"x")); },
      [&] { out->writeUTF(OUString()); },
  };
  for (size_t i = 0; i < operations.size(); ++i) {
    EXPECT_THROW(operations[i](), NotConnectedException) << "operation " << i;
  }
  // EXPECT_THROW checks only the type, so the exception is caught again to look at its empty
  // message and context. The loop above has already shown that writeLong throws here.
  try {
    out->writeLong(1);
  } catch (const NotConnectedException& e) {
    EXPECT_TRUE(e.Message.isEmpty());
    EXPECT_FALSE(e.Context.is());
  }
  // writeHyper reports the wrong format even without a next stream, so its refusal does not depend
  // on the chain.
  EXPECT_THROW(out->writeHyper(1), WrongFormatException);
}

TEST(DataOutputStream, WriteHyperNeverReachesTheNextStream) {
  Chained s;
  EXPECT_THROW(s.out->writeHyper(0x0102030405060708), WrongFormatException);
  EXPECT_EQ(s.sink->writeAttempts, 0);
}

TEST(DataOutputStream, FailureInsideAValueKeepsWhatWasHandedOn) {
  Chained s;
  // Write numbers count from 1. The high half of the double is write 1 and goes through; the low
  // half is write 2 and fails, which leaves four of the eight bytes in the sink.
  s.sink->failWriteNumber = 2;
  EXPECT_THROW(s.out->writeDouble(1.0), BufferSizeExceededException);
  EXPECT_EQ(s.sink->all(), hex("3F F0 00 00"));

  Chained t;
  // For "abc" the header is write 1, 'a' is write 2 and 'b' is write 3. The sink is left with a
  // header that announces three bytes and just one of them.
  t.sink->failWriteNumber = 3;
  EXPECT_THROW(t.out->writeUTF(OUString(u"abc")), BufferSizeExceededException);
  EXPECT_EQ(t.sink->all(), hex("00 03 61"));
}

TEST(DataOutputStream, CloseClosesTheNextStreamOnceAndUnchains) {
  Chained s;
  s.out->closeOutput();
  EXPECT_EQ(s.sink->closes, 1);
  // Closing passes on the close alone. A caller that wants a flush has to ask for it first.
  EXPECT_EQ(s.sink->flushes, 0);
  EXPECT_FALSE(s.out->getOutputStream().is());
  // The first close dropped the next stream, so a second one is refused here and never reaches the
  // sink, whose count of closes stays at 1.
  EXPECT_THROW(s.out->closeOutput(), NotConnectedException);
  EXPECT_THROW(s.out->writeByte(1), NotConnectedException);
  EXPECT_EQ(s.sink->closes, 1);

  // A closed stream can be chained again.
  s.out->setOutputStream(XOutputStreamRef(s.sink.get()));
  s.out->writeByte(5);
  // The single 05 also shows that the refused writeByte(1) was not kept back and sent after the
  // new chaining.
  EXPECT_EQ(s.sink->all(), hex("05"));
}

TEST(DataOutputStream, FailedCloseLeavesTheStreamChained) {
  Chained s;
  s.sink->failClose = true;
  EXPECT_THROW(s.out->closeOutput(), NotConnectedException);
  // An unchained stream throws the same exception type, so the throw alone would not show that the
  // link survived. The next stream is dropped only after its close succeeds.
  EXPECT_TRUE(s.out->getOutputStream() == XOutputStreamRef(s.sink.get()));
  s.out->writeByte(9);
  EXPECT_EQ(s.sink->all(), hex("09"));
}

TEST(DataOutputStream, CloseClearsBothChainLinks) {
  // first -> second -> sink; closing first closes second, which closes sink.
  Reference<ODataOutputStream> first = newDataOutput();
  Reference<ODataOutputStream> second = newDataOutput();
  Reference<RecordingOutputStream> sink(new RecordingOutputStream);
  // Chained from the sink upwards, so the whole chain stands before the first link is checked.
  second->setOutputStream(XOutputStreamRef(sink.get()));
  first->setOutputStream(XOutputStreamRef(static_cast<XDataOutputStream*>(second.get())));
  XConnectableRef firstLink(static_cast<XConnectable*>(first.get()));
  XConnectableRef secondLink(static_cast<XConnectable*>(second.get()));
  // One setOutputStream call sets both directions: the successor of the stream it is called on and
  // the predecessor of the stream it is given.
  ASSERT_TRUE(first->getSuccessor() == secondLink);
  ASSERT_TRUE(second->getPredecessor() == firstLink);

  first->closeOutput();
  EXPECT_EQ(sink->closes, 1);
  // Neighbours hold references to each other, so a link left behind here would keep both streams
  // alive after their last outside user is gone.
  EXPECT_FALSE(first->getSuccessor().is());
  EXPECT_FALSE(first->getPredecessor().is());
  EXPECT_FALSE(second->getPredecessor().is());
  EXPECT_FALSE(second->getOutputStream().is());
}

TEST(DataOutputStream, SettingTheSameStreamAgainDoesNotRelink) {
  Reference<ODataOutputStream> out = newDataOutput();
  Reference<ConnectableOutputStream> next(new ConnectableOutputStream);
  XOutputStreamRef asOutput(static_cast<XOutputStream*>(next.get()));
  out->setOutputStream(asOutput);
  EXPECT_EQ(next->setPredecessorCalls, 1);
  EXPECT_TRUE(next->predecessor == XConnectableRef(static_cast<XConnectable*>(out.get())));
  out->setOutputStream(asOutput);
  EXPECT_EQ(next->setPredecessorCalls, 1);
  // Releases the cycle of links before the test ends.
  next->predecessor.clear();
}

TEST(DataOutputStream, DestroyingAChainedStreamDoesNotCloseOrFlush) {
  Reference<RecordingOutputStream> sink(new RecordingOutputStream);
  {
    Reference<ODataOutputStream> out = newDataOutput();
    out->setOutputStream(XOutputStreamRef(sink.get()));
    out->writeByte(1);
  }
  EXPECT_EQ(sink->closes, 0);
  EXPECT_EQ(sink->flushes, 0);
  // The one remaining reference is the test's own, so the destroyed stream did release its next
  // stream.
  EXPECT_EQ(sink->referenceCount(), 1);
}

// Records which of its own operations the stream calls for each value.
class TracingOutputStream : public ODataOutputStream {
 public:
  TracingOutputStream() : ODataOutputStream(XMultiServiceFactoryRef()) {}
  // Each override notes the call and then runs the base version, so the data still travels on and
  // nested calls are noted after the call that made them. Values without an override here show up
  // through the operations they are built from.
  void writeBytes(const Sequence<BYTE>& data) override {
    trace += "bytes" + std::to_string(data.getLen()) + " ";
    ODataOutputStream::writeBytes(data);
  }
  void writeByte(BYTE value) override {
    trace += "byte ";
    ODataOutputStream::writeByte(value);
  }
  void writeShort(INT16 value) override {
    trace += "short ";
    ODataOutputStream::writeShort(value);
  }
  void writeLong(INT32 value) override {
    trace += "long ";
    ODataOutputStream::writeLong(value);
  }
  std::string trace;
};

TEST(DataOutputStream, DerivedClassSeesEveryValue) {
  Reference<TracingOutputStream> out(new TracingOutputStream);
  Reference<RecordingOutputStream> sink(new RecordingOutputStream);
  out->setOutputStream(XOutputStreamRef(sink.get()));
  // A boolean goes through writeByte, a char straight to writeBytes, a float through writeLong and
  // a double through writeLong twice. A string's header goes through writeShort and its text
  // through writeByte, once per byte.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { out->writeBoolean(1); }, "byte bytes1 "},
      {[&] { out->writeChar(1); }, "bytes2 "},
      {[&] { out->writeFloat(1); }, "long bytes4 "},
      {[&] { out->writeDouble(1); }, "long bytes4 long bytes4 "},
      {[&] { out->writeUTF(OUString(u"A\u00E9")); }, "short bytes2 byte bytes1 byte bytes1 byte bytes1 "},
  };
  for (const auto& [write, expected] : cases) {
    out->trace.clear();
    write();
    EXPECT_EQ(out->trace, expected);
  }
  out->trace.clear();
  out->writeUTF(repeated(u'A', 65535));
  // The 37 characters cover the long header and the first text byte: 13 for the mark written as a
  // short, 12 for the length written as a long and 12 for one byte.
  EXPECT_EQ(out->trace.substr(0, 37), "short bytes2 long bytes4 byte bytes1 ");
}

// The library's own pipe behind a data output stream gets each value and each
// string as the separate writes would leave it: the same bytes, a remembered
// skip taken from the front of them, and the first write's exception when a
// side is closed, with nothing stored.
TEST(DataOutputStream, WritesIntoTheLibrarysOwnPipeAsTheSeparateWritesWould) {
  // The explicit length of 4 keeps the U+0000 in the text. The units take 1 + 2 + 3 + 2 = 8 bytes,
  // which with the header makes ten.
  const OUString text(std::u16string(u"A\u00E9\u20AC\u0000", 4));
  const Bytes encoded = {0x00, 0x08, 0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xC0, 0x80};
  auto readAll = [](OPipeImpl& pipe) {
    Sequence<BYTE> data;
    // Asks for just what is available, so the read has no missing bytes to wait for.
    const INT32 n = pipe.readBytes(data, pipe.available());
    return Bytes(data.getConstArray(), data.getConstArray() + n);
  };
  // The string and the long make 14 bytes. The skips end before the data, inside the header, after
  // the first text byte, exactly behind the string and inside the long; skipping 12 leaves 03 04.
  for (INT32 skip : {0, 1, 3, 10, 12}) {
    SCOPED_TRACE("skip " + std::to_string(skip));
    Reference<OPipeImpl> pipe(new OPipeImpl(XMultiServiceFactoryRef()));
    Reference<ODataOutputStream> out = newDataOutput();
    out->setOutputStream(XOutputStreamRef(static_cast<XOutputStream*>(pipe.get())));
    pipe->skipBytes(skip);
    out->writeUTF(text);
    out->writeLong(0x01020304);
    Bytes expected = concat(encoded, {0x01, 0x02, 0x03, 0x04});
    expected.erase(expected.begin(), expected.begin() + std::min<size_t>(skip, expected.size()));
    EXPECT_EQ(readAll(*pipe), expected);
    out->setOutputStream(XOutputStreamRef());
  }
  Reference<OPipeImpl> pipe(new OPipeImpl(XMultiServiceFactoryRef()));
  Reference<ODataOutputStream> out = newDataOutput();
  out->setOutputStream(XOutputStreamRef(static_cast<XOutputStream*>(pipe.get())));
  // Closes the pipe directly, not through the data output stream, which therefore stays chained.
  // The exceptions below come from the pipe's refusal, not from a missing link.
  pipe->closeOutput();
  EXPECT_THROW(out->writeUTF(text), NotConnectedException);
  EXPECT_THROW(out->writeLong(1), NotConnectedException);
  EXPECT_EQ(pipe->available(), 0);
  out->setOutputStream(XOutputStreamRef());
}

// A derived class that replaces writes sees every value also when the next
// stream is the library's own pipe.
TEST(DataOutputStream, DerivedClassSeesEveryValueAlsoInFrontOfTheLibrarysOwnPipe) {
  Reference<OPipeImpl> pipe(new OPipeImpl(XMultiServiceFactoryRef()));
  Reference<TracingOutputStream> out(new TracingOutputStream);
  out->setOutputStream(XOutputStreamRef(static_cast<XOutputStream*>(pipe.get())));
  out->writeUTF(OUString(u"A\u00E9"));
  EXPECT_EQ(out->trace, "short bytes2 byte bytes1 byte bytes1 byte bytes1 ");
  // Two header bytes and three text bytes, so the traced calls also delivered their data.
  EXPECT_EQ(pipe->available(), 5);
  out->setOutputStream(XOutputStreamRef());
}

// ThreadSanitizer records every access in shadow memory, four bytes of it for
// each byte of the program's. The scan below reads 2 GiB that no other thread
// ever sees, so it runs with the thread's accesses ignored: recording them
// would cost 8 GiB and find nothing. Elsewhere this is nothing.
#if defined(__SANITIZE_THREAD__)
#define STM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STM_THREAD_SANITIZER 1
#endif
#endif
#ifdef STM_THREAD_SANITIZER
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
// A scope guard: the recording stops for as long as the object lives, and the destructor turns it
// on again on each way out of the block, including the early return of a failed ASSERT.
struct UnseenByThreadSanitizer {
  UnseenByThreadSanitizer() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  }
  ~UnseenByThreadSanitizer() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  }
};
#else
struct UnseenByThreadSanitizer {};
#endif

// The byte count of a text is 64-bit: 2^30 units of U+0000 take 2^31 bytes,
// one more than the header can describe. The units come from a read-only
// mapping of zero pages, so the test needs address space, not memory.
TEST(DataOutputStream, EncodedLengthCountsBeyondTheLargestHeader) {
  const size_t units = size_t{1} << 30;
  // Declared outside the block so that the result is checked after the mapping and the guard are
  // gone.
  INT64 counted = 0;
  {
    [[maybe_unused]] const UnseenByThreadSanitizer unseen;
    void* zeros = mmap(nullptr, units * sizeof(Char), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    // Only advice to the kernel: large pages mean fewer page faults during the scan. The result is
    // ignored because the count comes out the same without them.
    madvise(zeros, units * sizeof(Char), MADV_HUGEPAGE);
    counted = utfEncodedLength(std::u16string_view(static_cast<const Char*>(zeros), units));
    munmap(zeros, units * sizeof(Char));
  }
  // Widened to 64 bits before adding, since kMaxInt32 + 1 would overflow a 32-bit integer.
  EXPECT_EQ(counted, INT64{kMaxInt32} + 1);
  // writeUTF refuses what this count puts above kMaxInt32 before it writes;
  // a string that long (over 700 million units) is too large to build here.
}

// A value whose first write fails leaves the stream as it was; one that fails
// after a part went out leaves that part and refuses every later write until
// the stream is chained anew (the same stream will do).
struct PartCase {
  const char* what;
  std::function<void(ODataOutputStream&)> write;
  // Counts from 1, so failingWrite - 1 writes have reached the sink before the failure.
  int failingWrite;
  bool refuses;
  // Lets the test framework print a case by its description instead of the raw bytes of the
  // struct.
  friend void PrintTo(const PartCase& c, std::ostream* os) { *os << c.what; }
};

class ValueInPart : public ::testing::TestWithParam<PartCase> {};

TEST_P(ValueInPart, RefusesOnlyAfterAPartWentOut) {
  const PartCase& c = GetParam();
  Chained s;
  s.sink->failWriteNumber = c.failingWrite;
  EXPECT_THROW(c.write(*s.out), BufferSizeExceededException) << c.what;
  const size_t held = s.sink->writes.size();
  // The sink keeps successful writes only, so this confirms that the failure came at the intended
  // point and that nothing was sent after it.
  EXPECT_EQ(held, static_cast<size_t>(c.failingWrite - 1)) << c.what;
  if (c.refuses) {
    EXPECT_THROW(s.out->writeLong(1), NotConnectedException) << c.what;
    EXPECT_THROW(s.out->writeUTF(OUString(u"x")), NotConnectedException) << c.what;
    EXPECT_THROW(s.out->writeBytes(Sequence<BYTE>(1)), NotConnectedException) << c.what;
    EXPECT_EQ(s.sink->writes.size(), held) << c.what << ": nothing written behind the part";
    // Naming the same stream again is enough to lift the refusal, even though its links are not
    // set anew.
    s.out->setOutputStream(XOutputStreamRef(s.sink.get()));
  }
  // In the cases that do not refuse, this write follows the failure directly, with no new chaining
  // between them.
  s.out->writeLong(0x01020304);
  EXPECT_EQ(s.sink->writes.back(), hex("01 02 03 04")) << c.what;
}

// The cases that fail at write 1 have sent nothing and may go on. The others have sent a header, a
// header and 'a', or half a double, so later bytes would be read as the rest of that value.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueInPart,
    ::testing::Values(
        PartCase{"a string's header", [](ODataOutputStream& o) { o.writeUTF(OUString(u"abc")); }, 1, false},
        PartCase{"a string's text", [](ODataOutputStream& o) { o.writeUTF(OUString(u"abc")); }, 3, true},
        PartCase{"a long header's length", [](ODataOutputStream& o) { o.writeUTF(repeated(u'A', 65535)); }, 2, true},
        PartCase{"a double's high half", [](ODataOutputStream& o) { o.writeDouble(0.5); }, 1, false},
        PartCase{"a double's low half", [](ODataOutputStream& o) { o.writeDouble(0.5); }, 2, true}));

}  // namespace
}  // namespace stm
