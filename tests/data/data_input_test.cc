// The data input stream: decoding of every typed value, what each failing input
// consumes, end of data, chaining and closing, what a derived class sees, and
// that a string header cannot make the stream allocate what never arrives.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "data/data_input.h"
#include "data/data_output.h"
#include "support/stream_doubles.h"
#include "support/test_heap.h"

namespace stm {
namespace {

using test::Bytes;
using test::hex;
using test::ScriptedInputStream;

// Chains a fresh stream to a source that plays back the given bytes. The test keeps its own
// reference to the source, so it can check what was consumed and which calls were made, even after
// the stream has let go of it.
struct Chained {
  Reference<ODataInputStream> in{new ODataInputStream(XMultiServiceFactoryRef())};
  Reference<ScriptedInputStream> source;
  explicit Chained(const Bytes& script) : source(new ScriptedInputStream(script)) {
    in->setInputStream(XInputStreamRef(source.get()));
  }
};

// Empty tags that let a table row name the expected exception in the same field as an expected
// text.
struct Eof {};
struct BadFormat {};
using Outcome = std::variant<std::u16string, Eof, BadFormat>;

// The input is hex text: a two-byte length that counts encoded bytes, not characters, then the
// string. A length of FF FF means that the real length follows in four bytes.
struct StringCase {
  const char* input;
  Outcome outcome;
  INT32 remaining;  // bytes left in the source afterwards
};

TEST(DataInputStream, DecodesStringsAndConsumesExactlyWhatTheRulesSay) {
  // In 00 06 41 C3 A9 E2 82 AC 99 the six bytes form characters of one, two and three bytes, and
  // the 99 must stay in the source. In 00 02 E2 82 AC the lead byte E2 needs three bytes but the
  // header grants two, so reading stops after E2 and two bytes remain.
  const std::vector<StringCase> cases = {
      // what writeUTF writes
      {"00 00 99", u"", 1},
      {"FF FF 00 00 00 00 99", u"", 1},
      {"00 02 48 69", u"Hi", 0},
      {"00 06 41 C3 A9 E2 82 AC 99", u"A\u00E9\u20AC", 1},
      {"00 02 C0 80", std::u16string(1, u'\0'), 0},
      {"00 06 ED A0 BD ED B8 80", u"\xD83D\xDE00", 0},
      // accepted beyond what writeUTF writes
      {"00 01 00 99", std::u16string(1, u'\0'), 1},
      {"00 02 C1 BF", u"\u007F", 0},
      {"00 03 E0 80 80", std::u16string(1, u'\0'), 0},
      {"00 03 ED B8 80", u"\xDE00", 0},
      // a negative 32-bit length is the empty string
      {"FF FF 80 00 00 00 41", u"", 1},
      {"FF FF FF FF FF FF 41", u"", 1},
      // a byte that cannot begin a character: consumed up to and including it
      {"00 01 80 41", BadFormat{}, 1},
      {"00 01 BF", BadFormat{}, 0},
      {"00 01 F0 41", BadFormat{}, 1},
      {"00 03 41 FF 42", BadFormat{}, 1},
      // a character that would end beyond the header: only its first byte read
      {"00 01 C3 41", BadFormat{}, 1},
      {"00 02 E2 82 AC", BadFormat{}, 2},
      {"00 03 41 E2 82 AC", BadFormat{}, 2},
      // a following byte that is not 10xxxxxx: the whole character consumed
      {"00 02 C3 41", BadFormat{}, 0},
      {"00 03 E2 41 82 99", BadFormat{}, 1},
      {"00 03 E2 82 41 99", BadFormat{}, 1},
      // the data ends inside the string
      {"00", Eof{}, 0},
      {"FF FF 00 00", Eof{}, 0},
      {"00 04 41 42", Eof{}, 0},
      {"00 03 E2 82", Eof{}, 0},
  };
  for (const StringCase& c : cases) {
    Chained s(hex(c.input));
    if (const auto* expected = std::get_if<std::u16string>(&c.outcome)) {
      // Compares whole strings by length, so a decoded zero character counts and does not end the
      // text.
      EXPECT_EQ(std::u16string(s.in->readUTF().view()), *expected) << c.input;
    } else if (std::holds_alternative<BadFormat>(c.outcome)) {
      EXPECT_THROW(s.in->readUTF(), WrongFormatException) << c.input;
    } else {
      EXPECT_THROW(s.in->readUTF(), UnexpectedEOFException) << c.input;
    }
    // Checked after failures too: what a bad string consumes decides where the next read begins.
    EXPECT_EQ(s.source->remaining(), c.remaining) << c.input;
  }
}

TEST(DataInputStream, DecodesFixedSizeValues) {
  // The same bytes FF FE are read once as an unsigned character and once as the signed value -2.
  // In the last double, C0 04 gives a negative sign, exponent 1 and fraction 0.25, so -(1.25 * 2)
  // = -2.5.
  Chained s(hex("02 00 AB FF FE FF FE FF FF FF FE 3F 80 00 00 3F F0 00 00 00 00 00 00 C0 04 00 00 00 00 00 00"));
  // The byte comes back as it is: 2 is not reduced to 1.
  EXPECT_EQ(s.in->readBoolean(), 2);
  EXPECT_EQ(s.in->readBoolean(), 0);
  EXPECT_EQ(s.in->readByte(), 0xAB);
  EXPECT_EQ(s.in->readChar(), u'\xFFFE');
  EXPECT_EQ(s.in->readShort(), -2);
  EXPECT_EQ(s.in->readLong(), -2);
  EXPECT_EQ(s.in->readFloat(), 1.0f);
  EXPECT_EQ(s.in->readDouble(), 1.0);
  EXPECT_EQ(s.in->readDouble(), -2.5);
  EXPECT_EQ(s.source->remaining(), 0);
}

TEST(DataInputStream, EachValueIsOneReadOfItsSize) {
  Chained s(hex("01 00 02 00 03 00 00 01 02 3F F0 00 00 00 00 00 00 00 02 48 69"));
  s.in->readByte();
  s.in->readChar();
  s.in->readShort();
  s.in->readLong();
  s.in->readDouble();
  s.in->readUTF();
  using Call = ScriptedInputStream::Call;
  // The double shows up as two reads of four bytes. The string takes one read for its header and
  // then one for each encoded byte, so the stream asks for no byte beyond the value it is
  // decoding.
  EXPECT_EQ(s.source->calls, (std::vector<Call>{{"readBytes", 1},
                                                {"readBytes", 2},
                                                {"readBytes", 2},
                                                {"readBytes", 4},
                                                {"readBytes", 4},
                                                {"readBytes", 4},
                                                {"readBytes", 2},
                                                {"readBytes", 1},
                                                {"readBytes", 1}}));
}

TEST(DataInputStream, ShortDeliveryIsTheEndOfTheData) {
  Chained s(hex("01 02 03"));
  // The three bytes that did arrive are consumed and lost to the caller, as the check below shows.
  EXPECT_THROW(s.in->readLong(), UnexpectedEOFException);
  EXPECT_EQ(s.source->remaining(), 0);

  // A source that hands out fewer bytes than asked, although more would come.
  Chained trickle(hex("00 00 00 05"));
  // The source still holds two bytes after its first delivery, yet the stream does not ask again:
  // a count below the one requested is taken as the end.
  trickle.source->deliverAtMost = 2;
  EXPECT_THROW(trickle.in->readLong(), UnexpectedEOFException);

  // The first four bytes arrive in full and the second read gets only two, so the failure comes
  // halfway through the value with all six bytes gone.
  Chained half(hex("3F F0 00 00 00 00"));
  EXPECT_THROW(half.in->readDouble(), UnexpectedEOFException);
  EXPECT_EQ(half.source->remaining(), 0);
}

TEST(DataInputStream, ReadHyperAlwaysFailsAndReadsNothing) {
  Chained s(hex("00 00 00 00 00 00 00 01"));
  // Eight bytes are ready, yet the call fails without asking the source for them.
  EXPECT_THROW(s.in->readHyper(), UnexpectedEOFException);
  EXPECT_TRUE(s.source->calls.empty());
  Reference<ODataInputStream> unchained(new ODataInputStream(XMultiServiceFactoryRef()));
  // The one read that does not report a missing source as NotConnectedException, which is why the
  // list in the next test leaves it out.
  EXPECT_THROW(unchained->readHyper(), UnexpectedEOFException);
}

TEST(DataInputStream, UnchainedStreamRefusesEveryOperation) {
  Reference<ODataInputStream> in(new ODataInputStream(XMultiServiceFactoryRef()));
  Sequence<BYTE> data;
  const std::vector<std::function<void()>> operations = {
      [&] { in->readBytes(data, 1); }, [&] { in->readSomeBytes(data, 1); },
      [&] { in->skipBytes(1); },       [&] { in->available(); },
      [&] { in->closeInput(); },       [&] { in->readBoolean(); },
      [&] { in->readByte(); },         [&] { in->readChar(); },
      [&] { in->readShort(); },        [&] { in->readLong(); },
      [&] { in->readFloat(); },        [&] { in->readDouble(); },
      [&] { in->readUTF(); },
  };
  for (size_t i = 0; i < operations.size(); ++i) {
    EXPECT_THROW(operations[i](), NotConnectedException) << "operation " << i;
  }
}

TEST(DataInputStream, PlainOperationsPassThrough) {
  Chained s(hex("01 02 03 04 05 06"));
  // Unrelated to the six bytes in the script, so getting 42 back proves that the answer is the
  // source's own.
  s.source->reportedAvailable = 42;
  Sequence<BYTE> data;
  EXPECT_EQ(s.in->readBytes(data, 2), 2);
  EXPECT_EQ(test::bytes(data), hex("01 02"));
  EXPECT_EQ(s.in->readSomeBytes(data, 1), 1);
  // Passes over 04 and 05, so the byte read below must be 06.
  s.in->skipBytes(2);
  EXPECT_EQ(s.in->available(), 42);
  EXPECT_EQ(s.in->readByte(), 0x06);
  using Call = ScriptedInputStream::Call;
  EXPECT_EQ(s.source->calls,
            (std::vector<Call>{
                {"readBytes", 2}, {"readSomeBytes", 1}, {"skipBytes", 2}, {"available", 0}, {"readBytes", 1}}));
}

TEST(DataInputStream, CloseClosesTheSourceOnceAndUnchains) {
  Chained s(hex("01 02"));
  s.in->closeInput();
  EXPECT_EQ(s.source->closes, 1);
  EXPECT_FALSE(s.in->getInputStream().is());
  EXPECT_THROW(s.in->readByte(), NotConnectedException);
  // The first close dropped the source, so the second one fails before reaching it and the count
  // of closes stays at 1.
  EXPECT_THROW(s.in->closeInput(), NotConnectedException);
  EXPECT_EQ(s.source->closes, 1);

  // A closed stream can be chained again.
  s.in->setInputStream(XInputStreamRef(s.source.get()));
  EXPECT_EQ(s.in->readByte(), 0x01);
}

// A source that also offers XConnectable and counts the link calls; it can be
// told to fail its close.
class ConnectableSource : public ScriptedInputStream, public XConnectable {
 public:
  ConnectableSource() : ScriptedInputStream(hex("07")) {}
  // These overrides serve both inherited interfaces, so a reference taken as XInputStream and one
  // taken as XConnectable share the one count in OWeakObject.
  void acquire() override { OWeakObject::acquire(); }
  void release() override { OWeakObject::release(); }
  XInterface* getImplementation() override { return OWeakObject::getImplementation(); }
  // Offers XConnectable first and leaves any other key to the base class. The tests with a plain
  // ScriptedInputStream cover sources used without these links.
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XConnectable>(key, out, this) || ScriptedInputStream::queryInterface(key, out);
  }
  // The base class records the close before the exception is raised, so a failing close has still
  // reached the source.
  void closeInput() override {
    ScriptedInputStream::closeInput();
    if (failClose) raise<IOException>();
  }
  void setPredecessor(const XConnectableRef&) override {}
  XConnectableRef getPredecessor() override { return XConnectableRef(); }
  // Counts the call before it may fail, and stores the successor only on success.
  void setSuccessor(const XConnectableRef& r) override {
    ++setSuccessorCalls;
    if (failLink) raise<IOException>();
    successor = r;
  }
  XConnectableRef getSuccessor() override { return successor; }

  // Refers back to the stream that reads from this source. The two then keep each other alive, so
  // a test that makes this link clears it before it ends.
  XConnectableRef successor;
  int setSuccessorCalls = 0;
  bool failClose = false;
  bool failLink = false;
};

TEST(DataInputStream, SettingTheSameSourceAgainDoesNotRelink) {
  Reference<ODataInputStream> in(new ODataInputStream(XMultiServiceFactoryRef()));
  Reference<ConnectableSource> source(new ConnectableSource);
  XInputStreamRef asInput(static_cast<XInputStream*>(source.get()));
  in->setInputStream(asInput);
  EXPECT_EQ(source->setSuccessorCalls, 1);
  // Chaining sets both directions: the source learns its successor and the stream its predecessor.
  EXPECT_TRUE(source->successor == XConnectableRef(static_cast<XConnectable*>(in.get())));
  EXPECT_TRUE(in->getPredecessor() == XConnectableRef(static_cast<XConnectable*>(source.get())));
  in->setInputStream(asInput);
  // Still 1: setting the source that is already there must not announce the link a second time.
  EXPECT_EQ(source->setSuccessorCalls, 1);

  in->closeInput();
  EXPECT_FALSE(in->getPredecessor().is());
  // Closing unchains the stream's side. The source's reference to the stream is dropped here by
  // hand.
  source->successor.clear();
}

TEST(DataInputStream, FailedCloseLeavesTheStreamChained) {
  Reference<ODataInputStream> in(new ODataInputStream(XMultiServiceFactoryRef()));
  Reference<ConnectableSource> source(new ConnectableSource);
  source->failClose = true;
  in->setInputStream(XInputStreamRef(static_cast<XInputStream*>(source.get())));
  EXPECT_THROW(in->closeInput(), IOException);
  // The exception from the source leaves the stream before it unchains, so both the source and the
  // predecessor remain and the caller can go on reading or try the close again.
  EXPECT_TRUE(in->getInputStream().is());
  EXPECT_TRUE(in->getPredecessor().is());
  EXPECT_EQ(in->readByte(), 0x07);
  // The stream is still chained here, so without this the stream and the source would hold each
  // other for good.
  source->successor.clear();
}

TEST(DataInputStream, SourceIsUsableEvenWhenItsLinkBackFails) {
  Reference<ODataInputStream> in(new ODataInputStream(XMultiServiceFactoryRef()));
  Reference<ConnectableSource> source(new ConnectableSource);
  source->failLink = true;
  // The exception from setSuccessor reaches the caller, but the source is kept, so a throw from
  // setInputStream does not mean that the stream is unchained.
  EXPECT_THROW(in->setInputStream(XInputStreamRef(static_cast<XInputStream*>(source.get()))), IOException);
  EXPECT_TRUE(in->getInputStream().is());
  EXPECT_EQ(in->readByte(), 0x07);
  // An empty reference unchains without closing the source.
  in->setInputStream(XInputStreamRef());
  EXPECT_THROW(in->readByte(), NotConnectedException);
}

// Records which of its own operations the stream calls for each value.
class TracingInputStream : public ODataInputStream {
 public:
  // Each override notes its name and then calls the base version by its qualified name, so the
  // trace lists calls in the order they begin, outer before inner.
  TracingInputStream() : ODataInputStream(XMultiServiceFactoryRef()) {}
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override {
    trace += "bytes" + std::to_string(count) + " ";
    return ODataInputStream::readBytes(data, count);
  }
  BYTE readByte() override {
    trace += "byte ";
    return ODataInputStream::readByte();
  }
  INT16 readShort() override {
    trace += "short ";
    return ODataInputStream::readShort();
  }
  INT32 readLong() override {
    trace += "long ";
    return ODataInputStream::readLong();
  }
  std::string trace;
};

// Pins down which virtual calls each value goes through, because a derived class that overrides
// one of them depends on it. A character goes straight to readBytes and not through readShort, a
// float goes through readLong, and a double through readLong twice. A string uses readShort for
// its header, readLong only after FF FF, and readByte for each byte of text.
TEST(DataInputStream, DerivedClassSeesEveryRead) {
  const std::vector<std::tuple<const char*, std::function<void(ODataInputStream&)>, std::string>> cases = {
      {"05", [](auto& in) { in.readBoolean(); }, "byte bytes1 "},
      {"00 05", [](auto& in) { in.readChar(); }, "bytes2 "},
      {"3F 80 00 00", [](auto& in) { in.readFloat(); }, "long bytes4 "},
      {"3F F0 00 00 00 00 00 00", [](auto& in) { in.readDouble(); }, "long bytes4 long bytes4 "},
      {"00 03 41 C3 A9", [](auto& in) { in.readUTF(); }, "short bytes2 byte bytes1 byte bytes1 byte bytes1 "},
      {"FF FF 00 00 00 01 41", [](auto& in) { in.readUTF(); }, "short bytes2 long bytes4 byte bytes1 "},
  };
  for (const auto& [input, read, expected] : cases) {
    Reference<TracingInputStream> in(new TracingInputStream);
    Reference<ScriptedInputStream> source(new ScriptedInputStream(hex(input)));
    in->setInputStream(XInputStreamRef(source.get()));
    // Passed as the base type, so the calls reach the overrides only by virtual dispatch.
    read(*in);
    EXPECT_EQ(in->trace, expected) << input;
  }
}

// Delivers a string header announcing 2^31 - 1 bytes, then `textBytes` bytes
// 41, then ends. Keeps no record of the calls, so that all the allocation seen
// during a read is the reader's.
class HugeStringSource : public XInputStream, public OWeakObject {
 public:
  explicit HugeStringSource(INT32 textBytes) : left_(textBytes) {}
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XInputStream>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  // Makes room for the full count, fills it and cuts it back to what was delivered. The returned
  // count falls below the request only once header and text are both used up.
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override {
    INT32 n = 0;
    data.realloc(count);
    // The header goes out first, and one read may span the end of the header and the start of the
    // text.
    while (n < count && (header_ < kHeader.size() || left_ > 0)) {
      if (header_ < kHeader.size()) {
        data[n++] = kHeader[header_++];
      } else {
        data[n++] = 0x41;
        --left_;
      }
    }
    data.realloc(n);
    return n;
  }
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override { return readBytes(data, maximum); }
  void skipBytes(INT32) override {}
  INT32 available() override { return 0; }
  void closeInput() override {}

 private:
  const Bytes kHeader = hex("FF FF 7F FF FF FF");
  size_t header_ = 0;
  INT32 left_;
};

TEST(DataInputStream, HugeStringHeaderAllocatesOnlyForTheBytesThatArrive) {
  // For 3 bytes the limit is the floor of 4096, since 4 * 2 * 3 is only 24 with a two-byte Char.
  // For 100000 bytes it is 800000, far below the announced length.
  for (INT32 arriving : {3, 100000}) {
    Reference<ODataInputStream> in(new ODataInputStream(XMultiServiceFactoryRef()));
    in->setInputStream(XInputStreamRef(new HugeStringSource(arriving)));
    // Reset only after the stream and its source exist, so that the largest request measured
    // belongs to the read.
    test::resetLargestAllocation();
    EXPECT_THROW(in->readUTF(), UnexpectedEOFException);
    // The text buffer grows with what arrives, to a small multiple of it.
    EXPECT_LT(test::largestAllocation(), std::max<size_t>(4096, 4 * sizeof(Char) * static_cast<size_t>(arriving)))
        << arriving;
  }
}

TEST(DataInputStream, ReadsBackWhatTheOutputStreamWrote) {
  Reference<ODataOutputStream> out(new ODataOutputStream(XMultiServiceFactoryRef()));
  Reference<test::RecordingOutputStream> sink(new test::RecordingOutputStream);
  out->setOutputStream(XOutputStreamRef(sink.get()));
  // Each of these characters takes three bytes, 210000 in all. That is more than a 16-bit length
  // can state, so the string needs the four-byte form of the header.
  const std::u16string longText(70000, u'\u20AC');
  out->writeBoolean(1);
  out->writeByte(0x80);
  // Half of a surrogate pair, which is no character by itself: readChar and writeChar carry any
  // 16-bit value unchanged.
  out->writeChar(0xD800);
  out->writeShort(-32768);
  out->writeLong(INT32_MIN);
  out->writeFloat(-0.0f);
  out->writeDouble(3.141592653589793);
  // The length is given because the text contains a zero character, which would otherwise end it.
  // The last character takes two units, making 5.
  out->writeUTF(OUString(u"A\0\u00E9\U0001F600", 5));
  out->writeUTF(OUString(longText));

  Chained s(sink->all());
  EXPECT_EQ(s.in->readBoolean(), 1);
  EXPECT_EQ(s.in->readByte(), 0x80);
  EXPECT_EQ(s.in->readChar(), 0xD800);
  EXPECT_EQ(s.in->readShort(), -32768);
  EXPECT_EQ(s.in->readLong(), INT32_MIN);
  // Looks at the sign bit because -0.0f == 0.0f, so a plain comparison would not notice a lost
  // sign.
  EXPECT_TRUE(std::signbit(s.in->readFloat()));
  EXPECT_EQ(s.in->readDouble(), 3.141592653589793);
  EXPECT_EQ(std::u16string(s.in->readUTF().view()), std::u16string(u"A\0\u00E9\U0001F600", 5));
  EXPECT_EQ(std::u16string(s.in->readUTF().view()), longText);
  // Nothing is left over, so reader and writer agree on the size of each value as well as on its
  // content.
  EXPECT_EQ(s.source->remaining(), 0);
}

}  // namespace
}  // namespace stm
