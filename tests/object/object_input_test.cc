// The object input stream: records read back, shared objects and cycles,
// records passed over, untrusted ids and lengths, and the search for the
// markable stream.
#include <string>

#include <gtest/gtest.h>

#include "data/data_input.h"
#include "markable/markable_input.h"
#include "markable/markable_output.h"
#include "object/object_input.h"
#include "object/object_output.h"
#include "object/object_table.h"
#include "support/persist_doubles.h"
#include "support/stream_doubles.h"

namespace stm {
namespace {

using test::Bytes;
using test::hex;
using test::ScriptedInputStream;
using test::TestObject;
using test::TestServiceManager;

// Joins the parts in the order given; an empty part adds nothing, so records, headers and stray
// bytes can be mixed freely in one script.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// High byte first, as the records store numbers: 0x5566 becomes 55 66.
Bytes be16(uint16_t v) { return {static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)}; }
// Converts to unsigned before shifting, so a negative id or length keeps its two's complement
// bytes: -5 becomes FF FF FF FB.
Bytes be32(INT32 v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<BYTE>(u >> 24), static_cast<BYTE>(u >> 16), static_cast<BYTE>(u >> 8), static_cast<BYTE>(u)};
}
// The 16-bit prefix counts bytes, which equals the number of characters only for ASCII text. An
// empty string gives just 00 00, the form that back references use.
Bytes name(const std::string& ascii) {
  return concat({be16(static_cast<uint16_t>(ascii.size())), Bytes(ascii.begin(), ascii.end())});
}
// A record as the object output stream writes it.
Bytes record(INT32 id, const std::string& serviceName, const Bytes& data) {
  // The header length counts its own two bytes, the id, the prefixed name and the data length
  // field, but not the data. For "test.B" the name takes 2 + 6 = 8 bytes, so the header is 2 + 4 +
  // 8 + 4 = 18, or 00 12.
  const Bytes n = name(serviceName);
  return concat(
      {be16(static_cast<uint16_t>(2 + 4 + n.size() + 4)), be32(id), n, be32(static_cast<INT32>(data.size())), data});
}
// An empty name is what tells a back reference from a new object. Such a record is 2 + 4 + 2 + 4 =
// 12 bytes long, which is the count that the tests expect to remain when one is still unread.
Bytes backReference(INT32 id) { return record(id, "", {}); }
// Header length 12, id 0, empty name, data length 0: the same bytes that backReference(0) would
// build.
const Bytes kNullRecord = hex("00 0C 00 00 00 00 00 00 00 00 00 00");

// The cast is unchecked, so it may be used only on objects that were created as a TestObject. An
// empty reference gives a null pointer, which callers must rule out before using the result.
TestObject* asTest(const XPersistObjectRef& r) { return static_cast<TestObject*>(r.get()); }

// Stands between the object stream and a markable input stream and logs the
// record marks and skips that reach it.
class MarkSpy : public XInputStream, public XMarkableStream, public OWeakObject {
 public:
  // Both references are queried from one object, so the marks refer to the same position that the
  // reads move.
  explicit MarkSpy(const XInterfaceRef& markable) : input(markable, kQuery), marks(markable, kQuery) {}
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    // The spy answers for both stream interfaces itself. If the query for the markable interface
    // reached the real stream instead, marks would bypass the log.
    return answerQuery<XInputStream>(key, out, this) || answerQuery<XMarkableStream>(key, out, this) ||
           OWeakObject::queryInterface(key, out);
  }
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override { return input->readBytes(data, count); }
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override { return input->readSomeBytes(data, maximum); }
  void skipBytes(INT32 count) override {
    // Logged before the call is forwarded, and with the count that was asked for, not the number
    // of bytes that were there to skip.
    log.push_back("skip " + std::to_string(count));
    input->skipBytes(count);
  }
  INT32 available() override { return input->available(); }
  void closeInput() override { input->closeInput(); }
  INT32 createMark() override {
    // The id is known only once the real stream has handed it out, so here the log entry follows
    // the call.
    INT32 id = marks->createMark();
    log.push_back("create " + std::to_string(id));
    return id;
  }
  void deleteMark(INT32 id) override {
    log.push_back("delete " + std::to_string(id));
    marks->deleteMark(id);
  }
  // Jumps and offset queries pass through without a log entry, so the logs compared in the tests
  // hold only created marks, deleted marks and skips.
  void jumpToMark(INT32 id) override { marks->jumpToMark(id); }
  void jumpToFurthest() override { marks->jumpToFurthest(); }
  INT32 offsetToMark(INT32 id) override { return marks->offsetToMark(id); }

  XInputStreamRef input;
  XMarkableStreamRef marks;
  std::vector<std::string> log;
};

// script -> markable input stream -> spy -> object input stream.
struct Reader {
  // The members are initialised in the order of declaration: the spy needs the markable stream and
  // the object stream needs the services, so those must stand before them.
  Reference<TestServiceManager> services{new TestServiceManager};
  Reference<ScriptedInputStream> source;
  XInterfaceRef markable = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  Reference<MarkSpy> spy{new MarkSpy(markable)};
  Reference<OObjectInputStream> in{new OObjectInputStream(services->ref())};

  explicit Reader(const Bytes& script) : source(new ScriptedInputStream(script)) {
    // "test.A" reads a long and one object; "test.B" reads a short.
    services->add(u"test.A", [](const XObjectInputStreamRef& s, TestObject& o) {
      // The order of these two reads is the layout of the data: a script for "test.A" must hold
      // four bytes of value first and then a complete record for the child.
      o.value = s->readLong();
      o.children.push_back(s->readObject());
    });
    services->add(u"test.B", [](const XObjectInputStreamRef& s, TestObject& o) { o.value = s->readShort(); });
    // Chains from the script upwards: the markable stream reads the script, and the object stream
    // reads through the spy.
    XActiveDataSinkRef(markable, kQuery)->setInputStream(XInputStreamRef(source.get()));
    in->setInputStream(XInputStreamRef(spy.get()));
  }
  // Counts at the far end of the chain. The exact numbers expected in the tests therefore hold
  // only as long as no stream in between reads ahead.
  INT32 remaining() const { return source->remaining(); }
};

// Object A (a long and object B) with B (a short) nested in its data, then a
// back reference to B: the records of the example of doc/format.md, with
// values whose bytes all differ.
TEST(ObjectInputStream, ReadsARecordNestedInAnotherThenABackReference) {
  // B's record is 18 header bytes and 2 data bytes, 20 in all. A's data is its long and that
  // record, 24 bytes, so with A's own 18-byte header the whole comes to 42.
  const Bytes nested = record(1, "test.A", concat({be32(0x11223344), record(2, "test.B", be16(0x5566))}));
  ASSERT_EQ(nested.size(), 42u);
  Reader r(concat({nested, backReference(2)}));

  XPersistObjectRef a = r.in->readObject();
  // A is created first, since B's record is met only while A reads its data.
  ASSERT_EQ(r.services->createdObjects.size(), 2u);
  TestObject* createdA = r.services->createdObjects[0];
  TestObject* createdB = r.services->createdObjects[1];
  EXPECT_EQ(r.services->requests, (std::vector<std::u16string>{u"test.A", u"test.B"}));
  EXPECT_EQ(asTest(a), createdA);
  EXPECT_EQ(createdA->value, 0x11223344);
  ASSERT_EQ(createdA->children.size(), 1u);
  EXPECT_EQ(asTest(createdA->children[0]), createdB);
  EXPECT_EQ(createdB->value, 0x5566);
  // Both records end exactly at their ends: nothing to skip; the inner mark
  // goes first.
  EXPECT_EQ(r.spy->log, (std::vector<std::string>{"create 0", "create 1", "delete 1", "delete 0"}));
  EXPECT_EQ(r.remaining(), 12);

  XPersistObjectRef again = r.in->readObject();
  EXPECT_EQ(asTest(again), createdB);
  // The back reference hands out the stored object and does not make it read a second time.
  EXPECT_EQ(createdB->reads, 1);
  EXPECT_EQ(r.remaining(), 0);
}

TEST(ObjectInputStream, ReadsBackWhatTheObjectOutputStreamWrote) {
  // Write: root(10) -> inner(20) -> null, then inner again, then null.
  Reference<OObjectOutputStream> out(new OObjectOutputStream(XMultiServiceFactoryRef()));
  XInterfaceRef markable = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
  Reference<test::RecordingOutputStream> sink(new test::RecordingOutputStream);
  XActiveDataSourceRef(markable, kQuery)->setOutputStream(XOutputStreamRef(sink.get()));
  out->setOutputStream(XOutputStreamRef(markable, kQuery));
  Reference<TestObject> root(new TestObject(u"test.A"));
  Reference<TestObject> inner(new TestObject(u"test.A"));
  // The callback captures a plain pointer and holds no reference; the local inner keeps the object
  // alive for as long as anything is written.
  TestObject* innerRaw = inner.get();
  root->onWrite = [innerRaw](const XObjectOutputStreamRef& s, TestObject&) {
    s->writeLong(10);
    s->writeObject(innerRaw->ref());
  };
  inner->onWrite = [](const XObjectOutputStreamRef& s, TestObject&) {
    s->writeLong(20);
    s->writeObject(XPersistObjectRef());
  };
  out->writeObject(root->ref());
  // Inner has already been written inside root, so this must come back as the very object that
  // root holds, which the comparison with readInner checks.
  out->writeObject(inner->ref());
  out->writeObject(XPersistObjectRef());
  out->setOutputStream(XOutputStreamRef());

  Reader r(sink->all());
  TestObject* readRoot = asTest(r.in->readObject());
  ASSERT_NE(readRoot, nullptr);
  EXPECT_EQ(readRoot->value, 10);
  TestObject* readInner = asTest(readRoot->children.at(0));
  ASSERT_NE(readInner, nullptr);
  EXPECT_EQ(readInner->value, 20);
  EXPECT_FALSE(readInner->children.at(0).is());
  EXPECT_EQ(asTest(r.in->readObject()), readInner);
  EXPECT_FALSE(r.in->readObject().is());
  EXPECT_EQ(r.remaining(), 0);
}

TEST(ObjectInputStream, CycleFindsTheObjectThatIsStillReading) {
  // A's data holds B, B's data holds a back reference to A.
  Reader r(record(1, "cycle", record(2, "cycle", backReference(1))));
  r.services->add(u"cycle", [](const XObjectInputStreamRef& s, TestObject& o) {
    XPersistObjectRef child = s->readObject();
    // Marks whether the child had finished its own read when it came back.
    o.value = child.is() ? asTest(child)->reads * 10 + static_cast<INT32>(asTest(child)->children.size()) : -1;
    o.children.push_back(child);
  });
  XPersistObjectRef a = r.in->readObject();
  TestObject* createdA = r.services->createdObjects.at(0);
  TestObject* createdB = r.services->createdObjects.at(1);
  EXPECT_EQ(asTest(a), createdA);
  EXPECT_EQ(asTest(createdB->children.at(0)), createdA);
  // B saw A inside A's read: A had begun (reads 1) and had no child yet.
  EXPECT_EQ(createdB->value, 10);
  EXPECT_EQ(r.remaining(), 0);
  createdA->children.clear();  // break the cycle
}

TEST(ObjectInputStream, WhatAnObjectLeavesUnreadIsSkipped) {
  // "test.B" takes 00 07 and leaves AA BB CC DD, so 4 bytes are skipped while the record's mark
  // still stands. Without the skip the next read would take AA BB as a header length.
  Reader r(concat({record(1, "test.B", hex("00 07 AA BB CC DD")), record(2, "test.B", be16(9))}));
  EXPECT_EQ(asTest(r.in->readObject())->value, 7);
  EXPECT_EQ(r.spy->log, (std::vector<std::string>{"create 0", "skip 4", "delete 0"}));
  EXPECT_EQ(asTest(r.in->readObject())->value, 9);
  EXPECT_EQ(r.remaining(), 0);
}

TEST(ObjectInputStream, RecordThatCannotBeLoadedIsPassedOverWhole) {
  // A good record behind each bad one shows that the stream stands exactly at a record boundary
  // after the exception.
  const Bytes next = record(7, "test.B", be16(9));
  struct Case {
    const char* what;
    Bytes record;
    // A negative id and a bad back reference are refused before the service manager is asked for
    // anything.
    bool asksServiceManager;
  };
  const std::vector<Case> cases = {
      {"unknown service", record(1, "test.X", hex("01 02 03 04 05")), true},
      {"object without XPersistObject", record(1, "plain", hex("01 02")), true},
      {"negative id", record(-5, "test.B", hex("00 01")), false},
      {"back reference to an empty table", backReference(1), false},
      {"negative back reference", backReference(-1), false},
  };
  for (const Case& c : cases) {
    // Each case gets its own reader, so the table, the request list and the log start empty and
    // mark ids start at 0.
    Reader r(concat({c.record, next}));
    r.services->addPlain(u"plain");
    EXPECT_THROW(r.in->readObject(), WrongFormatException) << c.what;
    // The exception comes after the whole record is consumed: for the unknown service that is 18
    // header bytes and 5 data bytes, which leaves the 20 bytes of the next record.
    EXPECT_EQ(r.remaining(), static_cast<INT32>(next.size())) << c.what;
    EXPECT_EQ(r.services->requests.size(), c.asksServiceManager ? 1u : 0u) << c.what;
    EXPECT_EQ(r.spy->log.back(), "delete 0") << c.what;
    XPersistObjectRef following = r.in->readObject();
    ASSERT_TRUE(following.is()) << c.what;
    EXPECT_EQ(asTest(following)->value, 9) << c.what;
  }

  // Without a service manager nothing can be created: passed over as well.
  Reader r(concat({record(1, "test.B", be16(1)), next}));
  // This second object stream takes over the reader's chain but has no service manager. The
  // reader's own object stream must not read here, because both would draw on the same bytes.
  Reference<OObjectInputStream> alone(new OObjectInputStream(XMultiServiceFactoryRef()));
  alone->setInputStream(XInputStreamRef(r.spy.get()));
  EXPECT_THROW(alone->readObject(), WrongFormatException);
  EXPECT_EQ(r.remaining(), static_cast<INT32>(next.size()));
}

TEST(ObjectInputStream, BackReferenceBeyondTheTableFailsAfterItsRecord) {
  // Ids 1 and 2 make entries 0 to 2, so id 3 lies outside the table and raises the exception,
  // while id 2 behind it can still be read.
  Reader r(concat({record(1, "test.B", be16(1)), record(2, "test.B", be16(2)), backReference(3), backReference(2)}));
  r.in->readObject();
  r.in->readObject();
  EXPECT_THROW(r.in->readObject(), WrongFormatException);
  EXPECT_EQ(r.remaining(), 12);
  EXPECT_EQ(asTest(r.in->readObject()), r.services->createdObjects.at(1));
}

// A back reference to a record that was passed over gives an empty reference,
// the same whether or not a later id has grown the table past it, and as often
// as it comes; the record itself still raises WrongFormatException.
TEST(ObjectInputStream, BackReferenceToARecordPassedOverIsEmptyEveryTime) {
  struct PassedOver {
    const char* what;
    Bytes record;  // id 2
  };
  const PassedOver kinds[] = {
      {"unknown service", record(2, "test.X", hex("01 02"))},
      {"object without XPersistObject", record(2, "plain", hex("01 02"))},
  };
  struct Layout {
    const char* what;
    Bytes after;      // what follows the passed-over record
    int reads;        // readObject calls that read it
    int emptyResult;  // the index of the call that meets the back reference first
  };
  const Layout layouts[] = {
      {"the back reference next", concat({backReference(2), backReference(2)}), 2, 0},
      {"a later id first", concat({record(3, "test.B", be16(3)), backReference(2), backReference(2)}), 3, 1},
  };
  for (const PassedOver& k : kinds) {
    for (const Layout& l : layouts) {
      SCOPED_TRACE(std::string(k.what) + ", " + l.what);
      Reader r(concat({record(1, "test.B", be16(1)), k.record, l.after}));
      r.services->addPlain(u"plain");
      // Id 1 alone would leave id 2 outside the table, where a back reference throws. The record
      // passed over must therefore claim its entry, even though it stays empty.
      XPersistObjectRef first = r.in->readObject();
      EXPECT_THROW(r.in->readObject(), WrongFormatException);
      for (int i = 0; i < l.reads; ++i) {
        XPersistObjectRef got;
        ASSERT_NO_THROW(got = r.in->readObject()) << "read " << i;
        // Reads before emptyResult return an object and those from it on return nothing. In the
        // second layout read 0 gives the object with id 3, and reads 1 and 2 are the two empty
        // back references.
        EXPECT_EQ(got.is(), i < l.emptyResult) << "read " << i;
      }
      EXPECT_EQ(r.remaining(), 0);
    }
  }
}

// A record nested in an object's data that the reader passes over: the object
// catches the WrongFormatException, keeps the place empty and reads on, and a
// back reference to the child, later in the same object or outside it, is
// empty as well.
TEST(ObjectInputStream, AnObjectToleratesAChildThatItCannotHave) {
  Reader r(concat({record(1, "test.Tolerant",
                          concat({record(2, "test.B", be16(7)), record(3, "test.X", hex("05 06")), backReference(3)})),
                   backReference(3), backReference(2)}));
  r.services->add(u"test.Tolerant", [](const XObjectInputStreamRef& s, TestObject& o) {
    // The count matches the three records in the data. Going on after the exception works because
    // the child was passed over whole, so the next read begins at a header.
    for (int i = 0; i < 3; ++i) {
      try {
        o.children.push_back(s->readObject());
      } catch (const WrongFormatException&) {
        o.children.push_back(XPersistObjectRef());
      }
    }
  });
  XPersistObjectRef tolerant = r.in->readObject();
  ASSERT_TRUE(tolerant.is());
  // Refers to the vector inside the object, so tolerant has to stay alive while children is used.
  const std::vector<XPersistObjectRef>& children = asTest(tolerant)->children;
  ASSERT_EQ(children.size(), 3u);
  ASSERT_TRUE(children[0].is());
  EXPECT_EQ(asTest(children[0])->value, 7);
  EXPECT_FALSE(children[1].is());  // passed over
  EXPECT_FALSE(children[2].is());  // the back reference to it, inside the same object
  XPersistObjectRef outside;
  ASSERT_NO_THROW(outside = r.in->readObject());  // the back reference to it, outside
  EXPECT_FALSE(outside.is());
  EXPECT_TRUE(r.in->readObject() == children[0]);  // the sibling is the object read
  EXPECT_EQ(r.remaining(), 0);
  TestObject::dropAllReferences();
}

TEST(ObjectInputStream, IdFiveGrowsTheTableToSixEntries) {
  // Entries count from 0, so id 5 makes entries 0 to 5. An id in a gap gives an empty reference,
  // although no record ever carried it; only an id past the last entry is an error.
  Reader r(concat({record(5, "test.B", be16(5)), backReference(3), backReference(5), backReference(6)}));
  XPersistObjectRef five = r.in->readObject();
  EXPECT_FALSE(r.in->readObject().is());  // id 3: an entry that was never filled
  EXPECT_TRUE(r.in->readObject() == five);
  EXPECT_THROW(r.in->readObject(), WrongFormatException);  // id 6: beyond the 6 entries
  EXPECT_EQ(r.remaining(), 0);
}

TEST(ObjectInputStream, LargestIdsWorkWithoutATableOfThatSize) {
  // A plain array up to kMaxInt32 would need about 16 GB at eight bytes an entry. Id 1000000 lies
  // below the largest id stored, so it reads as empty and does not throw, and kMaxInt32 - 1 can
  // still be stored after the larger id.
  Reader r(concat({record(kMaxInt32, "test.B", be16(1)), backReference(kMaxInt32), backReference(1000000),
                   record(kMaxInt32 - 1, "test.B", be16(2)), backReference(kMaxInt32 - 1)}));
  XPersistObjectRef largest = r.in->readObject();
  EXPECT_TRUE(r.in->readObject() == largest);
  EXPECT_FALSE(r.in->readObject().is());
  XPersistObjectRef second = r.in->readObject();
  EXPECT_TRUE(r.in->readObject() == second);
}

TEST(ObjectTable, BehavesAsAnArrayIndexedById) {
  ObjectTable table;
  EXPECT_EQ(table.entryCount(), 0);
  std::vector<Reference<TestObject>> objects;
  auto make = [&] {
    objects.emplace_back(new TestObject(u"t"));
    return objects.back()->ref();
  };
  XPersistObjectRef far = make();
  table.store(5000, far);  // beyond the dense part while few objects are stored
  // The count is the highest id plus one, not the number of objects stored: one object at 5000
  // gives 5001.
  EXPECT_EQ(table.entryCount(), 5001);
  std::vector<XPersistObjectRef> near;
  for (INT32 id = 1; id <= 3000; ++id) {
    near.push_back(make());
    table.store(id, near.back());
  }
  EXPECT_TRUE(table.at(5000) == far);
  // Between the run up to 3000 and the entry at 5000: inside the count, but never filled.
  EXPECT_FALSE(table.at(4000).is());
  for (INT32 id = 3001; id <= 5100; ++id) {
    // Leaves out 5000, so that the check below sees the entry stored at the start and not a newer
    // one.
    if (id != 5000) table.store(id, make());
  }
  // The dense part has grown past 5000 and taken the far entry over.
  EXPECT_TRUE(table.at(5000) == far);
  EXPECT_TRUE(table.at(3000) == near.back());
  EXPECT_TRUE(table.at(1) == near.front());
  EXPECT_FALSE(table.at(0).is());
  EXPECT_EQ(table.entryCount(), 5101);
  XPersistObjectRef replaced = make();
  // Storing under an id that is already taken replaces the entry.
  table.store(1, replaced);
  EXPECT_TRUE(table.at(1) == replaced);
  table.store(kMaxInt32, far);
  // The count is 2147483648 here, one more than INT32 can hold, so the sum has to be made in 64
  // bits.
  EXPECT_EQ(table.entryCount(), INT64{kMaxInt32} + 1);
  EXPECT_TRUE(table.at(kMaxInt32) == far);
  EXPECT_FALSE(table.at(kMaxInt32 - 1).is());
}

TEST(ObjectTable, NextIdsAppendAndAFarOneWaitsAside) {
  ObjectTable table;
  std::vector<Reference<TestObject>> objects;
  auto make = [&] {
    objects.emplace_back(new TestObject(u"t"));
    return objects.back()->ref();
  };
  std::vector<XPersistObjectRef> stored;
  for (INT32 id = 1; id <= 3; ++id) {
    stored.push_back(make());
    table.store(id, stored.back());
  }
  // Three objects, but four entries, because entry 0 counts although no object is stored there.
  EXPECT_EQ(table.entryCount(), 4);
  XPersistObjectRef far = make();
  table.store(100000, far);
  // The next id after a far one: it must not hide the far entry.
  XPersistObjectRef fourth = make();
  table.store(4, fourth);
  // Ids start at 1 and the vector at 0, hence the shift by one.
  for (INT32 id = 1; id <= 3; ++id) EXPECT_TRUE(table.at(id) == stored[static_cast<size_t>(id) - 1]);
  EXPECT_TRUE(table.at(4) == fourth);
  EXPECT_FALSE(table.at(5).is());
  EXPECT_TRUE(table.at(100000) == far);
  // Storing id 4 after id 100000 must not pull the count back to 5.
  EXPECT_EQ(table.entryCount(), 100001);
}

TEST(ObjectInputStream, MalformedRecordsFailWhereTheyBreak) {
  struct Case {
    const char* what;
    Bytes input;
    bool endOfData;  // UnexpectedEOFException, else WrongFormatException
    // The bytes left in the script after the exception, which show how far the reader got before
    // it noticed the error.
    INT32 remaining;
  };
  // The smallest header is 12 bytes, so a length of 11 fails after two bytes and leaves 10. A
  // header of 12 with the name "test.B" needs 18 bytes for its fields; this shows only once they
  // are read, leaving the 99. An object that reads 2 bytes from a record of length 0 is caught
  // after its read, again leaving the 99. The byte 80 cannot begin a character in UTF-8, so that
  // name fails before the four length bytes.
  const std::vector<Case> cases = {
      {"header length 11", hex("00 0B 00 00 00 00 00 00 00 00 00 00"), false, 10},
      {"null record with data", hex("00 0C 00 00 00 00 00 00 00 00 00 04 DE AD BE EF"), false, 4},
      {"header shorter than its fields", concat({hex("00 0C 00 00 00 01"), name("test.B"), hex("00 00 00 00 99")}),
       false, 1},
      {"negative object length", concat({hex("00 12 00 00 00 01"), name("test.X"), hex("FF FF FF FF 99")}), false, 1},
      {"object reads past its record", concat({hex("00 12 00 00 00 01"), name("test.B"), hex("00 00 00 00 01 02 99")}),
       false, 1},
      {"data ends inside the header", hex("00 12 00 00 00 01 00 06 74"), true, 0},
      {"malformed name", hex("00 12 00 00 00 01 00 01 80 00 00 00 00"), false, 4},
  };
  for (const Case& c : cases) {
    Reader r(c.input);
    if (c.endOfData) {
      EXPECT_THROW(r.in->readObject(), UnexpectedEOFException) << c.what;
    } else {
      EXPECT_THROW(r.in->readObject(), WrongFormatException) << c.what;
    }
    EXPECT_EQ(r.remaining(), c.remaining) << c.what;
  }
}

TEST(ObjectInputStream, HugeObjectLengthSkipsOnlyWhatThereIs) {
  Reader r(concat({hex("00 12 00 00 00 01"), name("test.X"), hex("7F FF FF FF 01 02 03 04 05")}));
  EXPECT_THROW(r.in->readObject(), WrongFormatException);
  // The skip is asked for in one call with the full length, 7F FF FF FF, though only 5 bytes
  // follow. Running out of data during it is no error of its own: the caller still gets the
  // exception for the unknown service.
  EXPECT_EQ(r.spy->log, (std::vector<std::string>{"create 0", "skip 2147483647", "delete 0"}));
  EXPECT_EQ(r.remaining(), 0);
}

TEST(ObjectInputStream, HeaderBytesBeyondTheKnownFieldsArePassedOver) {
  // A back reference with H = 14, and a new-object record with 3 extra bytes.
  Reader r(concat({record(1, "test.B", be16(4)), hex("00 0E 00 00 00 01 00 00 00 00 00 00 AA BB"),
                   hex("00 15 00 00 00 02"), name("test.B"), hex("00 00 00 02 EE EE EE 00 06")}));
  XPersistObjectRef first = r.in->readObject();
  EXPECT_TRUE(r.in->readObject() == first);
  // The second record is untouched so far: 21 header bytes and 2 data bytes.
  EXPECT_EQ(r.remaining(), 23);
  EXPECT_EQ(asTest(r.in->readObject())->value, 6);
  EXPECT_EQ(r.remaining(), 0);
}

TEST(ObjectInputStream, NullRecordsCreateNothing) {
  // The id decides: with id 0 the name is read but not used, so no service is requested although
  // "test.B" is registered.
  Reader r(concat({kNullRecord, concat({hex("00 12 00 00 00 00"), name("test.B"), hex("00 00 00 00")})}));
  EXPECT_FALSE(r.in->readObject().is());
  EXPECT_EQ(r.remaining(), 18);
  EXPECT_FALSE(r.in->readObject().is());  // id 0 with a name
  EXPECT_TRUE(r.services->requests.empty());
  EXPECT_EQ(r.remaining(), 0);
}

TEST(ObjectInputStream, NeedsAMarkableStreamInItsChain) {
  Reference<OObjectInputStream> in(new OObjectInputStream(XMultiServiceFactoryRef()));
  EXPECT_THROW(in->readObject(), NotConnectedException);
  EXPECT_THROW(in->createMark(), NotConnectedException);

  Reference<ScriptedInputStream> plain(new ScriptedInputStream(kNullRecord));
  in->setInputStream(XInputStreamRef(plain.get()));
  EXPECT_THROW(in->readObject(), NotConnectedException);
  EXPECT_THROW(in->jumpToFurthest(), NotConnectedException);
  // The search for a markable stream fails before anything is read, so no byte of the record is
  // lost.
  EXPECT_EQ(plain->remaining(), 12);

  // offsetToMark and friends do not search.
  Reader r(kNullRecord);
  EXPECT_THROW(r.in->offsetToMark(0), NotConnectedException);
  EXPECT_THROW(r.in->jumpToMark(0), NotConnectedException);
  EXPECT_THROW(r.in->deleteMark(0), NotConnectedException);
  // Creating a mark does the search, so the offset query refused above now succeeds. The mark was
  // set at the current position, hence the offset 0.
  EXPECT_EQ(r.in->createMark(), 0);
  EXPECT_EQ(r.in->offsetToMark(0), 0);
  r.in->deleteMark(0);
}

TEST(ObjectInputStream, FindsTheMarkableStreamThroughADataInputStream) {
  Reader r(record(1, "test.B", be16(3)));
  XInterfaceRef data = ODataInputStream_CreateInstance(XMultiServiceFactoryRef());
  // Puts the data stream between the object stream and the spy. The search has to go past it, and
  // the log below shows that the marks did reach the spy.
  XActiveDataSinkRef(data, kQuery)->setInputStream(XInputStreamRef(r.spy.get()));
  r.in->setInputStream(XInputStreamRef(data, kQuery));
  EXPECT_EQ(asTest(r.in->readObject())->value, 3);
  EXPECT_EQ(r.spy->log, (std::vector<std::string>{"create 0", "delete 0"}));
  r.in->setInputStream(XInputStreamRef());
}

TEST(ObjectInputStream, ANewInputStreamIsSearchedAgain) {
  Reader first(kNullRecord);
  // This read makes the object stream find the first markable stream. If it held on to that one
  // after the change, marks and bytes would belong to different streams.
  EXPECT_FALSE(first.in->readObject().is());

  Reference<ScriptedInputStream> plain(new ScriptedInputStream(kNullRecord));
  first.in->setInputStream(XInputStreamRef(plain.get()));
  EXPECT_THROW(first.in->readObject(), NotConnectedException);
  EXPECT_EQ(plain->remaining(), 12);

  Reader second(record(1, "test.B", be16(8)));
  first.in->setInputStream(XInputStreamRef(second.spy.get()));
  EXPECT_EQ(asTest(first.in->readObject())->value, 8);
  EXPECT_EQ(second.spy->log, (std::vector<std::string>{"create 0", "delete 0"}));
  // Still just the create and delete of the very first read: no later mark went to the old stream.
  EXPECT_EQ(first.spy->log.size(), 2u);
}

TEST(ObjectInputStream, ReplacingTheInputStreamWhileAnObjectReadsFailsTheRecord) {
  Reader r(record(1, "switch", hex("00 00")));
  Reference<ScriptedInputStream> elsewhere(new ScriptedInputStream(hex("01 02")));
  r.services->add(u"switch", [&](const XObjectInputStreamRef& s, TestObject&) {
    // Runs in the middle of the record, on the same object stream that is reading it. The two
    // bytes the record still has must not be skipped in the new stream, which is why both of its
    // bytes remain.
    XActiveDataSinkRef(s, kQuery)->setInputStream(XInputStreamRef(elsewhere.get()));
  });
  EXPECT_THROW(r.in->readObject(), NotConnectedException);
  EXPECT_EQ(elsewhere->remaining(), 2);
}

// After a record that fails unfinished, at any depth, every mark its records
// made is gone, the caller's own mark stays, and every read is refused until
// the stream is chained anew; it then reads on from where the failure left
// the bytes.
TEST(ObjectInputStream, AnUnfinishedRecordDropsItsMarksAndRefusesReadsUntilChainedAnew) {
  // Three records, one inside the other, where the innermost object throws after reading its long.
  // The marks are made from the outside in and have to be deleted from the inside out.
  const Bytes a =
      record(1, "test.A", concat({be32(5), record(2, "test.A", concat({be32(6), record(3, "fails", be32(7))}))}));
  struct Case {
    const char* what;
    Bytes input;
    std::vector<std::string> marks;  // the record marks made and deleted
  };
  const std::vector<Case> cases = {
      {"header length 11", hex("00 0B 00 00 00 01 00 00 00 00 00 00"), {"create 1", "delete 1"}},
      {"null record with data", hex("00 0C 00 00 00 00 00 00 00 00 00 04 DE AD BE EF"), {"create 1", "delete 1"}},
      {"truncated header", hex("00 12 00 00 00 01 00 06 74"), {"create 1", "delete 1"}},
      {"malformed name", hex("00 12 00 00 00 01 00 01 80 00 00 00 00"), {"create 1", "delete 1"}},
      {"service manager throws", record(1, "throws", be32(1)), {"create 1", "delete 1"}},
      {"read fails one deep", record(1, "fails", be32(1)), {"create 1", "delete 1"}},
      {"read fails three deep", a, {"create 1", "create 2", "create 3", "delete 3", "delete 2", "delete 1"}},
      {"a failure caught inside read",
       record(1, "catches", record(2, "fails", be32(7))),
       {"create 1", "create 2", "delete 2", "delete 1"}},
      {"truncated inside nested data",
       Bytes(a.begin(), a.end() - 2),
       {"create 1", "create 2", "create 3", "delete 3", "delete 2", "delete 1"}},
  };
  for (const Case& c : cases) {
    // Four bytes follow each input so that something can be left to read after the failure. In the
    // case "read fails one deep" the record is consumed to its end and just these four remain.
    const Bytes script = concat({c.input, hex("00 00 00 2A")});
    Reader r(script);
    r.services->addMaker(u"throws", [](const OUString&) -> XInterfaceRef {
      throw IllegalArgumentException(OUString(u"no"), XInterfaceRef(), 0);
    });
    r.services->add(u"fails", [](const XObjectInputStreamRef& s, TestObject&) {
      s->readLong();
      throw IllegalArgumentException(OUString(u"fails"), XInterfaceRef(), 0);
    });
    // Swallows the inner failure and returns normally. The stream is already refusing reads at
    // that point, and the outer readObject has to throw all the same.
    r.services->add(u"catches", [](const XObjectInputStreamRef& s, TestObject&) {
      EXPECT_THROW(s->readObject(), IllegalArgumentException);
      EXPECT_THROW(s->readLong(), NotConnectedException);
    });
    // Taken before the record, so it gets id 0 and the record marks start at 1. It also measures
    // how much the failed read consumed.
    const INT32 own = r.in->createMark();
    // The kind of exception differs from case to case, from a format error to whatever the object
    // itself threw.
    EXPECT_ANY_THROW(r.in->readObject()) << c.what;
    std::vector<std::string> marks(r.spy->log.begin() + 1, r.spy->log.end());
    EXPECT_EQ(marks, c.marks) << c.what;
    const INT32 consumed = r.in->offsetToMark(own);

    EXPECT_THROW(r.in->readObject(), NotConnectedException) << c.what;
    EXPECT_THROW(r.in->readLong(), NotConnectedException) << c.what;
    EXPECT_THROW(r.in->readUTF(), NotConnectedException) << c.what;
    Sequence<BYTE> data;
    EXPECT_THROW(r.in->readBytes(data, 1), NotConnectedException) << c.what;
    EXPECT_THROW(r.in->skipBytes(1), NotConnectedException) << c.what;
    EXPECT_EQ(r.in->available(), r.remaining()) << c.what;
    EXPECT_EQ(r.in->offsetToMark(own), consumed) << c.what;
    // Shows that the failure neither lost bytes nor moved back: with header length 11, 2 consumed
    // and 14 remaining make up the 16 of the script.
    EXPECT_EQ(r.remaining() + consumed, static_cast<INT32>(script.size())) << c.what;

    // Setting the very same stream again is enough to end the refusal; the position stays where it
    // was.
    r.in->setInputStream(r.in->getInputStream());
    r.in->deleteMark(own);
    const INT32 left = r.remaining();
    EXPECT_EQ(r.in->readBytes(data, left), left) << c.what;
    EXPECT_EQ(test::bytes(data), Bytes(script.end() - left, script.end())) << c.what;
  }
}

// The end of the data where a record would begin consumes nothing: the
// stream stays readable and reads the record that arrives later.
TEST(ObjectInputStream, NoDataWhereARecordWouldBeginLeavesTheStreamReadable) {
  Reader r(Bytes{});
  EXPECT_THROW(r.in->readObject(), UnexpectedEOFException);
  EXPECT_EQ(r.spy->log, (std::vector<std::string>{"create 0", "delete 0"}));
  // The script grows behind the same chain. No new setInputStream is needed here, unlike after a
  // header that broke off partway.
  r.source->feed(record(1, "test.B", be16(9)));
  XPersistObjectRef object = r.in->readObject();
  ASSERT_TRUE(object.is());
  EXPECT_EQ(asTest(object)->value, 9);
}

TEST(ObjectInputStream, DataInterfacesAreTheDataStreamsOwn) {
  Reader r(hex("00 00 00 2A"));
  XInterfaceRef self(static_cast<OWeakObject*>(r.in.get()));
  XObjectInputStreamRef asObject(self, kQuery);
  XDataInputStreamRef asData(self, kQuery);
  ASSERT_TRUE(asObject.is());
  ASSERT_TRUE(asData.is());
  // Compares addresses, to make sure the data interface is the one of the base class and not a
  // second one with a state of its own.
  EXPECT_EQ(asData.get(), static_cast<XDataInputStream*>(static_cast<ODataInputStream*>(r.in.get())));
  EXPECT_EQ(XInputStreamRef(self, kQuery).get(), static_cast<XInputStream*>(asData.get()));
  // The two shorts are read through different interfaces, yet the second continues where the first
  // stopped: 00 00 and then 00 2A, which is 42.
  EXPECT_EQ(asObject->readShort(), 0);
  EXPECT_EQ(asData->readShort(), 42);

  EXPECT_TRUE(XMarkableStreamRef(self, kQuery).is());
  EXPECT_TRUE(XActiveDataSinkRef(self, kQuery).is());
  XServiceInfoRef info(self, kQuery);
  ASSERT_TRUE(info.is());
  EXPECT_TRUE(info->getImplementationName() == OUString(u"com.brix.quill.comp.extensions.stm.ObjectInputStream"));
  EXPECT_TRUE(info->supportsService(OUString(u"com.brix.quill.io.ObjectInputStream")));
  Sequence<XIdlClassRef> classes = r.in->getIdlClasses();
  ASSERT_EQ(classes[0]->getInterfaceCount(), 5);
  EXPECT_STREQ(classes[0]->getInterface(0)->name, "XObjectInputStream");
  EXPECT_STREQ(classes[0]->getInterface(1)->name, "XActiveDataSink");
}

}  // namespace
}  // namespace stm
