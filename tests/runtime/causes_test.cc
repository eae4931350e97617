// Every failure of the library's streams says what went wrong: its kind and
// message are those the streams promise (an empty message for most), and its
// cause, which what() shows, names the condition and the values involved.
// One case per kind of cause, each made through the public interfaces.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data/data_input.h"
#include "data/data_output.h"
#include "markable/markable_input.h"
#include "markable/markable_output.h"
#include "object/object_input.h"
#include "object/object_output.h"
#include "pipe/pipe.h"
#include "support/persist_doubles.h"
#include "support/stream_doubles.h"

namespace stm {
namespace {

using test::Bytes;
using test::hex;

// what() of the exception that `call` throws, or "" when it throws none.
std::string whatOf(const std::function<void()>& call) {
  // Only plin::OBaseException is caught. Another exception type passes through and fails the
  // running test, so it cannot be mistaken for a call that threw nothing.
  try {
    call();
  } catch (const plin::OBaseException& e) {
    return e.what();
  }
  return "";
}

// Builds a stream with an empty service factory reference. The returned Reference can be used as a
// temporary, as in made<ODataInputStream>()->readLong(): it lives to the end of the full
// expression and so keeps the stream alive during the call.
template <class T>
Reference<T> made() {
  return Reference<T>(new T(XMultiServiceFactoryRef()));
}

XInputStreamRef source(const Bytes& bytes) { return XInputStreamRef(new test::ScriptedInputStream(bytes)); }

// An object input stream reading `record` through a markable input stream,
// with the services of `services`.
struct RecordReader {
  // Chains source, markable stream and object stream. The members are already built when this body
  // runs, because their initializers run first even though they are declared further down.
  explicit RecordReader(const Bytes& record) {
    markable->setInputStream(source(record));
    objects->setInputStream(XInputStreamRef(markable.get()));
  }
  // Takes the chain apart from the object stream downwards, then drops the references of the test
  // objects. In cases that use a temporary RecordReader this runs while the exception from
  // readObject is unwinding, so nothing called here may throw: a destructor that lets an exception
  // out ends the program.
  ~RecordReader() {
    objects->setInputStream(XInputStreamRef());
    markable->setInputStream(XInputStreamRef());
    test::TestObject::dropAllReferences();
  }
  // Must stay declared before objects, whose initializer takes services.get(): members are
  // initialized in the order of their declaration.
  Reference<test::TestServiceManager> services{new test::TestServiceManager};
  Reference<OMarkableInputStream> markable = made<OMarkableInputStream>();
  Reference<OObjectInputStream> objects{new OObjectInputStream(XMultiServiceFactoryRef(services.get()))};
};

// One way to fail: provoke builds its own streams, makes the failure happen and returns the text
// that what() gave, and what is the complete text expected. The name only labels the case in the
// test's output.
struct Case {
  const char* name;
  std::function<std::string()> provoke;
  const char* what;
};

// The lambdas stored in the table capture nothing and share no streams, so cases can be added,
// removed or reordered freely. In the expected texts the exception's kind comes first, then a
// colon and the message if there is one, then the cause in parentheses.
std::vector<Case> cases() {
  return {
      // ---- the pipe
      {"a write after the output side closed",
       [] {
         auto pipe = made<OPipeImpl>();
         pipe->closeOutput();
         return whatOf([&] { pipe->writeBytes(Sequence<BYTE>(2)); });
       },
       "NotConnectedException (the pipe's output side is closed)"},
      {"a read after the input side closed",
       [] {
         auto pipe = made<OPipeImpl>();
         pipe->closeInput();
         Sequence<BYTE> data;
         // On an open, empty pipe this read would wait for a writer. Here it has to throw instead,
         // or the test would hang.
         return whatOf([&] { pipe->readBytes(data, 1); });
       },
       "NotConnectedException (the pipe's input side is closed)"},
      {"a negative count to a pipe",
       [] {
         auto pipe = made<OPipeImpl>();
         Sequence<BYTE> data;
         return whatOf([&] { pipe->readBytes(data, -3); });
       },
       "BufferSizeExceededException (a negative count, -3)"},
      {"a skip that passes the largest count",
       [] {
         auto pipe = made<OPipeImpl>();
         // Nothing is waiting in the new pipe, so the whole count is remembered as still to skip.
         // That is the largest INT32, and a further skip of 1 would pass it; the expected text
         // gives both numbers.
         pipe->skipBytes(kMaxInt32);
         return whatOf([&] { pipe->skipBytes(1); });
       },
       "BufferSizeExceededException (a skip of 1 with 2147483647 bytes still to skip leaves 0 to 2147483647)"},
      // ---- the markable streams
      {"a markable output stream without a next stream",
       [] { return whatOf([] { made<OMarkableOutputStream>()->writeBytes(Sequence<BYTE>(1)); }); },
       "NotConnectedException (no output stream is set)"},
      {"a mark that the output stream does not hold",
       [] { return whatOf([] { made<OMarkableOutputStream>()->jumpToMark(7); }); },
       "IllegalArgumentException (mark 7 does not exist)"},
      {"a markable input stream without a source keeps its message",
       [] {
         // This case and the deleteMark one below carry a real message, "not chained" and "Mark
         // does not exist", which stands after the colon and apart from the cause.
         Sequence<BYTE> data;
         return whatOf([&] { made<OMarkableInputStream>()->readBytes(data, 1); });
       },
       "IOException: not chained (no input stream is set)"},
      {"deleting a mark that the input stream does not hold keeps its message",
       [] { return whatOf([] { made<OMarkableInputStream>()->deleteMark(3); }); },
       "IOException: Mark does not exist (mark 3)"},
      // ---- the data streams
      {"a data output stream without a next stream",
       [] { return whatOf([] { made<ODataOutputStream>()->writeLong(1); }); },
       "NotConnectedException (no output stream is set)"},
      {"writeHyper", [] { return whatOf([] { made<ODataOutputStream>()->writeHyper(1); }); },
       "WrongFormatException (there is no encoding of 64-bit values)"},
      {"a data input stream without a source", [] { return whatOf([] { made<ODataInputStream>()->readLong(); }); },
       "NotConnectedException (no input stream is set)"},
      {"the data ending inside a value",
       [] {
         auto in = made<ODataInputStream>();
         // readShort takes the first two bytes, which leaves one of the four that readLong needs.
         // The offset in the text, 2, is where the unfinished value begins, not where the data
         // ends, which is 3.
         in->setInputStream(source(hex("0102 03")));
         in->readShort();
         return whatOf([&] { in->readLong(); });
       },
       "UnexpectedEOFException (the data ended inside a value of 4 bytes at offset 2)"},
      {"a malformed string",
       [] {
         auto in = made<ODataInputStream>();
         // The length 0002 is followed by C3 41. In UTF-8, C3 opens a sequence of two bytes, but
         // 41 is a plain letter and cannot continue it.
         in->setInputStream(source(hex("0002 C341")));
         return whatOf([&] { in->readUTF(); });
       },
       "WrongFormatException (a string of 2 bytes holds a byte that its format refuses)"},
      // ---- the object output stream
      {"a chain without a markable stream",
       [] {
         auto out = made<OObjectOutputStream>();
         out->setOutputStream(XOutputStreamRef(new test::RecordingOutputStream));
         // The reference is null, so no object is involved: the failure comes from the chain
         // alone.
         return whatOf([&] { out->writeObject(XPersistObjectRef()); });
       },
       "NotConnectedException (the chain reaches a stream that is neither markable nor passes on)"},
      {"a record behind held bytes",
       [] {
         auto markable = made<OMarkableOutputStream>();
         markable->setOutputStream(XOutputStreamRef(new test::RecordingOutputStream));
         auto out = made<OObjectOutputStream>();
         out->setOutputStream(XOutputStreamRef(markable.get()));
         // The mark is made at the start, writeLong then puts four bytes after it, and the jump
         // moves the write position back in front of them. A record written now would land on
         // bytes that are still held.
         const INT32 mark = out->createMark();
         out->writeLong(1);
         out->jumpToMark(mark);
         const std::string what = whatOf([&] { out->writeObject(XPersistObjectRef()); });
         out->setOutputStream(XOutputStreamRef());
         return what;
       },
       "WrongFormatException (the write position lies behind held bytes (a jump back to a mark): a record there "
       "would not read back)"},
      {"writing on after a record failed, as the input side says it",
       [] {
         auto markable = made<OMarkableOutputStream>();
         markable->setOutputStream(XOutputStreamRef(new test::RecordingOutputStream));
         auto out = made<OObjectOutputStream>();
         out->setOutputStream(XOutputStreamRef(markable.get()));
         Reference<test::TestObject> failing(
             new test::TestObject(u"F", [](const XObjectOutputStreamRef&, test::TestObject&) {
               // Runs while writeObject is writing the object, so the failure arises in the middle
               // of a record.
               raiseBecause<IOException>("the object's own failure");
             }));
         // The text of this first failure is dropped on purpose; the call is only there to leave
         // the stream in its failed state. whatOf also keeps the exception from ending the case
         // early.
         whatOf([&] { out->writeObject(failing->ref()); });
         // writeLong rather than writeObject, because after a failed record plain values are
         // refused as well.
         const std::string what = whatOf([&] { out->writeLong(1); });
         out->setOutputStream(XOutputStreamRef());
         return what;
       },
       "NotConnectedException (an object record failed on this stream; set the output stream anew)"},
      // ---- the object input stream
      {"a header length below the smallest",
       [] { return whatOf([] { RecordReader(hex("000B 00000000 0000 00000000")).objects->readObject(); }); },
       "WrongFormatException (header length 11, below the smallest, 12, in a record header that begins at offset 0: "
       "the bytes at offset 0 are no object record (not an object stream here))"},
      {"a null record with data",
       [] { return whatOf([] { RecordReader(hex("000C 00000000 0000 00000004")).objects->readObject(); }); },
       "WrongFormatException (a null record with object length 4)"},
      {"a service that no factory is registered for",
       [] { return whatOf([] { RecordReader(hex("000D 00000001 0001 58 00000000")).objects->readObject(); }); },
       "WrongFormatException (the record of \"X\" names a service that no factory is registered for)"},
      {"a back reference that no record introduced",
       [] { return whatOf([] { RecordReader(hex("000C 00000005 0000 00000000")).objects->readObject(); }); },
       "WrongFormatException (a back reference to id 5, which no record read so far had)"},
      {"reading on after a record failed",
       [] {
         // The header length, 000C, leaves no room for a name, yet the name length, 000B, claims
         // 11 bytes, and only 10 follow. The first read therefore fails, and the second call meets
         // a stream that has already failed.
         RecordReader reader(hex("000C 0000 0000 000B 00000000 0000 00000000"));
         whatOf([&] { reader.objects->readObject(); });
         return whatOf([&] { reader.objects->readLong(); });
       },
       "NotConnectedException (an object record failed on this stream; set the input stream anew)"},
  };
}

// Compares whole texts, so a change of wording, offset or punctuation in a cause shows up here and
// the table has to change with it.
TEST(Causes, EachFailureNamesItsCause) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.provoke(), c.what);
  }
}

// The data ending, or bytes that are no record, where a record is read: the
// cause says where, and in which record. "X" reads a long, "O" an object.
TEST(Causes, AnEndOfDataSaysWhereAndInWhichRecord) {
  // A complete record of 17 bytes: header length 13, id 1, name length 1, the name "X" (58),
  // object length 4, then the four data bytes. The header length counts its own two bytes: 2 + 4 +
  // 2 + 1 + 4 = 13. A record appended to this one begins at offset 17.
  const char* const kX = "000D 00000001 0001 58 00000004 00000007";
  struct EndCase {
    const char* name;
    // A std::string, so that a case can append further hex digits to kX.
    std::string data;
    int records;  // read before the one that fails
    const char* what;
  };
  // Two positions appear in these texts: the offset where the unfinished value begins, and how
  // many bytes of the record or header were present. In the header cut after kX, the name length
  // begins at 17 + 2 + 4 = 23, and one of its two bytes is there, hence 7 bytes into the header.
  // In the nested case the inner record begins at 13, after the outer header, and its long at 13 +
  // 13 = 26.
  const EndCase cases[] = {
      // ---- where a record would begin
      {"an empty file", "", 0, "UnexpectedEOFException (the data ended at offset 0, where a record would begin)"},
      {"a clean end after the last object", kX, 1,
       "UnexpectedEOFException (the data ended at offset 17, where a record would begin)"},
      {"one stray byte", std::string(kX) + "00", 1,
       "UnexpectedEOFException (the data ended inside a value of 2 bytes at offset 17, 1 byte into a record header "
       "that begins at offset 17)"},
      {"a header cut after a whole record: its own start, not the last record's", std::string(kX) + "000D 00000002 00",
       1,
       "UnexpectedEOFException (the data ended inside a value of 2 bytes at offset 23, 7 bytes into a record header "
       "that begins at offset 17)"},
      // ---- inside a record
      {"a file cut inside the data", "000D 00000001 0001 58 00000004 0000", 0,
       "UnexpectedEOFException (the data ended inside a value of 4 bytes at offset 13, 15 bytes into the record of "
       "\"X\" that begins at offset 0 and has 17 bytes)"},
      {"a nested record cut: the innermost is named once",
       "000D 00000001 0001 4F 00000011 000D 00000002 0001 58 00000004 0000", 0,
       "UnexpectedEOFException (the data ended inside a value of 4 bytes at offset 26, 15 bytes into the record of "
       "\"X\" that begins at offset 13 and has 17 bytes)"},
      // ---- bytes of another format
      {"a text file", "68656C6C6F20776F726C640A", 0,
       "UnexpectedEOFException (the data ended inside a value of 1 byte at offset 12, 12 bytes into a record header "
       "that begins at offset 0, whose header length, 26725, cannot hold its service name of 30575 bytes: the bytes at "
       "offset 0 are no object record (not an object stream here))"},
      {"an ELF file", "7F454C46 02010100 0000000000000000 03003E00 01000000 4010000000000000 4000000000000000 983A", 0,
       "WrongFormatException (a string of 256 bytes holds a byte that its format refuses, in a record header that "
       "begins at offset 0: the bytes at offset 0 are no object record (not an object stream here))"},
      {"a header too short for its name", "000C 00000001 0001 58 00000000", 0,
       "WrongFormatException (header length 12 ends before its fields, 13 bytes: the bytes at offset 0 are no object "
       "record (not an object stream here))"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordReader reader(hex(c.data));
    // The services are added after the reader was built but before the first readObject, which
    // needs them to create the objects.
    reader.services->add(u"X", [](const XObjectInputStreamRef& in, test::TestObject&) { in->readLong(); });
    // Calls readObject on the stream that is in the middle of reading this object, which is how
    // the nested case gets a record inside a record.
    reader.services->add(u"O", [](const XObjectInputStreamRef& in, test::TestObject&) { in->readObject(); });
    // These records have to read well, or the failure checked below would belong to the wrong
    // record. ASSERT_TRUE leaves the whole test at once, so later cases do not run either.
    for (int i = 0; i < c.records; ++i) ASSERT_TRUE(reader.objects->readObject().is());
    EXPECT_EQ(whatOf([&] { reader.objects->readObject(); }), c.what);
  }
}

// The header length, 0010, is 16: the 12 bytes of fixed fields and a name of four. No service is
// registered, so the name from the data ends up in the text of the cause.
TEST(Causes, ANameFromTheDataCannotForgeTheCause) {
  // A service name holding a quote, a backslash and a line break.
  const std::string what =
      whatOf([] { RecordReader(hex("0010 00000001 0004 22 5C 0A 41 00000000")).objects->readObject(); });
  // Without the escapes of C++ the name reads "\"\\\x0AA": the quote and the backslash each gain a
  // backslash, the line break becomes \x0A, and the last A is the name's own letter 41. A quote
  // inside the name thus cannot look like its end.
  EXPECT_EQ(
      what,
      "WrongFormatException (the record of \"\\\"\\\\\\x0AA\" names a service that no factory is registered for)");
}

}  // namespace
}  // namespace stm
