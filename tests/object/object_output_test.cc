// The object output stream: records byte for byte, what leaves the markable
// stream below and when, object identity, the search for the markable stream,
// and the records it refuses.
#include <string>

#include <gtest/gtest.h>

#include "data/data_output.h"
#include "markable/markable_output.h"
#include "object/object_output.h"
#include "support/persist_doubles.h"
#include "support/stream_doubles.h"

namespace stm {
namespace {

using test::Bytes;
using test::hex;
using test::RecordingOutputStream;
using test::TestObject;

// Drives an object output stream and compares the bytes that reach a recording stream at the
// bottom of the chain with records written out in hex. Test objects supply the data through their
// onWrite callbacks, which may call back into the stream to nest records, move its position or
// rechain it. A record lies in the markable stream until its length fields are patched, so the
// recorder's list of writes shows both what was sent and when. Most tests build on the Chain
// fixture; those about the search for the markable stream or about rechaining link further streams
// by hand and unlink them before they end.
XOutputStreamRef asOutput(const XInterfaceRef& object) { return XOutputStreamRef(object, kQuery); }

// object stream -> markable output stream -> recording stream.
struct Chain {
  // Built without a service manager: writing asks the objects for their service names and has no
  // instance to create.
  Reference<OObjectOutputStream> out{new OObjectOutputStream(XMultiServiceFactoryRef())};
  XInterfaceRef markable = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
  Reference<RecordingOutputStream> sink{new RecordingOutputStream};
  Chain() {
    XActiveDataSourceRef(markable, kQuery)->setOutputStream(XOutputStreamRef(sink.get()));
    out->setOutputStream(asOutput(markable));
  }
  ~Chain() {
    // The chain links count in both directions; unlink so that all goes.
    out->setOutputStream(XOutputStreamRef());
  }
};

// The callback is assigned afterwards through onWrite; an object left without one writes no data,
// so its record is the bare header with L = 0.
Reference<TestObject> newObject(const std::u16string& serviceName) {
  return Reference<TestObject>(new TestObject(serviceName));
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Two length bytes and six characters make 8 bytes, so the header is H = 2 + 4 + 8 + 4 = 18, the
// 00 12 that opens the records of both names.
const Bytes kNameA = hex("00 06 74 65 73 74 2E 41");  // "test.A"
const Bytes kNameB = hex("00 06 74 65 73 74 2E 42");  // "test.B"

// Object A writes a long and then object B, which writes a short; then B is
// written again. The records nest as in the example of doc/format.md, with
// values whose bytes all differ.
TEST(ObjectOutputStream, WritesARecordNestedInAnotherThenABackReferenceByteForByte) {
  Chain c;
  auto a = newObject(u"test.A");
  auto b = newObject(u"test.B");
  // Capturing by reference keeps the callback from owning b; both objects live until the end of
  // the test, well after the last write.
  a->onWrite = [&](const XObjectOutputStreamRef& s, TestObject&) {
    s->writeLong(0x11223344);
    s->writeObject(b->ref());
  };
  b->onWrite = [](const XObjectOutputStreamRef& s, TestObject&) { s->writeShort(0x5566); };

  c.out->writeObject(a->ref());
  // A's id is given out before its write runs, so A is 1 and the nested B is 2. A's L counts B's
  // whole record: 4 + 18 + 2 = 24, hex 18. B's own L is the 2 bytes of its short.
  const Bytes expected = concat({hex("00 12 00 00 00 01"), kNameA, hex("00 00 00 18 11 22 33 44"),
                                 hex("00 12 00 00 00 02"), kNameB, hex("00 00 00 02 55 66")});
  ASSERT_EQ(expected.size(), 42u);
  // The whole record leaves the markable stream in one call, lengths patched.
  EXPECT_EQ(c.sink->writes, std::vector<Bytes>{expected});

  c.out->writeObject(b->ref());
  // A back reference has the id of the earlier record, an empty name and no data: H = 2 + 4 + 2 +
  // 0 + 4 = 12, hex 0C. The object's write is not called again, which the counters below confirm.
  EXPECT_EQ(c.sink->writes.back(), hex("00 0C 00 00 00 02 00 00 00 00 00 00"));
  EXPECT_EQ(c.sink->writes.size(), 2u);
  EXPECT_EQ(a->writes, 1);
  EXPECT_EQ(b->writes, 1);
}

TEST(ObjectOutputStream, WritesNullRecordsAndBackReferences) {
  Chain c;
  c.out->writeObject(XPersistObjectRef());
  // A null reference has the form of a back reference with id 0. It uses up no number: the first
  // real object below still gets id 1.
  EXPECT_EQ(c.sink->all(), hex("00 0C 00 00 00 00 00 00 00 00 00 00"));

  // An object that writes nothing: L = 0 and a record of H bytes.
  auto first = newObject(u"test.A");
  auto second = newObject(u"test.B");
  c.sink->writes.clear();
  c.out->writeObject(first->ref());
  c.out->writeObject(second->ref());
  c.out->writeObject(first->ref());
  // Comparing the list of writes, not the joined bytes, also shows that an outermost record leaves
  // as soon as it is complete instead of waiting for the next one.
  EXPECT_EQ(c.sink->writes, (std::vector<Bytes>{concat({hex("00 12 00 00 00 01"), kNameA, hex("00 00 00 00")}),
                                                concat({hex("00 12 00 00 00 02"), kNameB, hex("00 00 00 00")}),
                                                hex("00 0C 00 00 00 01 00 00 00 00 00 00")}));
  EXPECT_EQ(first->writes, 1);

  // An empty service name would read back as a back reference to id 3: it
  // is refused, and nothing is written.
  auto nameless = newObject(u"");
  c.sink->writes.clear();
  EXPECT_THROW(c.out->writeObject(nameless->ref()), WrongFormatException);
  EXPECT_EQ(nameless->writes, 0);
  EXPECT_TRUE(c.sink->writes.empty());
}

// One object with two XPersistObject sub-objects: two different interface
// pointers for one identity.
class PersistFaceA : public XPersistObject {};
// Neither face inherits XPersistObject virtually, so an object with both holds two separate
// XPersistObject sub-objects at different addresses.
class PersistFaceB : public XPersistObject {};
class TwoFacedObject : public PersistFaceA, public PersistFaceB, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override { return OWeakObject::queryInterface(key, out); }
  OUString getServiceName() override { return OUString(u"test.A"); }
  // This one override serves both faces, so the counter catches a second write whichever pointer
  // it came through.
  void write(const XObjectOutputStreamRef&) override { ++writes; }
  void read(const XObjectInputStreamRef&) override {}
  int writes = 0;
};

TEST(ObjectOutputStream, SameObjectThroughAnotherInterfaceIsABackReference) {
  Chain c;
  Reference<TwoFacedObject> object(new TwoFacedObject);
  // The cast has to go through one face first, because a direct conversion to XPersistObject would
  // be ambiguous.
  XPersistObjectRef viaA(static_cast<XPersistObject*>(static_cast<PersistFaceA*>(object.get())));
  XPersistObjectRef viaB(static_cast<XPersistObject*>(static_cast<PersistFaceB*>(object.get())));
  // Guards the premise: with equal pointers a plain address comparison in the stream would pass
  // too, and the test would prove nothing about identity.
  ASSERT_NE(viaA.get(), viaB.get());
  c.out->writeObject(viaA);
  c.out->writeObject(viaB);
  EXPECT_EQ(object->writes, 1);
  EXPECT_EQ(c.sink->writes.back(), hex("00 0C 00 00 00 01 00 00 00 00 00 00"));
}

TEST(ObjectOutputStream, CycleEndsInABackReference) {
  Chain c;
  auto a = newObject(u"test.A");
  auto b = newObject(u"test.B");
  TestObject* rawA = a.get();
  TestObject* rawB = b.get();
  // Raw pointers are captured because counted references would make the two objects own each other
  // through their callbacks and keep both alive for good.
  a->onWrite = [rawB](const XObjectOutputStreamRef& s, TestObject&) { s->writeObject(rawB->ref()); };
  b->onWrite = [rawA](const XObjectOutputStreamRef& s, TestObject&) { s->writeObject(rawA->ref()); };
  c.out->writeObject(a->ref());
  // The lengths add up from the inside: B's data is the 12-byte back reference to A (0C), and A's
  // data is B's header and data, 18 + 12 = 30 (1E). The reference to id 1 is written while A's own
  // record is still open, so an object must be registered before its write is called.
  EXPECT_EQ(c.sink->all(), concat({hex("00 12 00 00 00 01"), kNameA, hex("00 00 00 1E"), hex("00 12 00 00 00 02"),
                                   kNameB, hex("00 00 00 0C"), hex("00 0C 00 00 00 01 00 00 00 00 00 00")}));
  EXPECT_EQ(a->writes, 1);
}

TEST(ObjectOutputStream, FindsTheMarkableStreamThroughADataOutputStream) {
  Reference<OObjectOutputStream> out(new OObjectOutputStream(XMultiServiceFactoryRef()));
  XInterfaceRef data = ODataOutputStream_CreateInstance(XMultiServiceFactoryRef());
  XInterfaceRef markable = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
  Reference<RecordingOutputStream> sink(new RecordingOutputStream);
  XActiveDataSourceRef(markable, kQuery)->setOutputStream(XOutputStreamRef(sink.get()));
  XActiveDataSourceRef(data, kQuery)->setOutputStream(asOutput(markable));
  out->setOutputStream(asOutput(data));

  // The data stream in between offers no marks itself, so the id 0 comes from the markable stream
  // below it, whose first mark this is.
  EXPECT_EQ(out->createMark(), 0);
  // A mark still set would keep the bytes after it in the markable stream, and the record below
  // would not reach the sink.
  out->deleteMark(0);
  out->writeObject(XPersistObjectRef());
  EXPECT_EQ(sink->writes, std::vector<Bytes>{hex("00 0C 00 00 00 00 00 00 00 00 00 00")});
  out->setOutputStream(XOutputStreamRef());
  XActiveDataSourceRef(data, kQuery)->setOutputStream(XOutputStreamRef());
}

TEST(ObjectOutputStream, WithoutAMarkableStreamInTheChainNothingIsWritten) {
  Reference<OObjectOutputStream> out(new OObjectOutputStream(XMultiServiceFactoryRef()));
  auto object = newObject(u"test.A");
  // Unchained.
  EXPECT_THROW(out->writeObject(object->ref()), NotConnectedException);
  EXPECT_THROW(out->createMark(), NotConnectedException);
  EXPECT_THROW(out->jumpToFurthest(), NotConnectedException);

  // Chained to a stream that offers neither XMarkableStream nor XActiveDataSource.
  Reference<RecordingOutputStream> sink(new RecordingOutputStream);
  out->setOutputStream(XOutputStreamRef(sink.get()));
  EXPECT_THROW(out->writeObject(object->ref()), NotConnectedException);
  // Even a null record, which has no length to patch later, is refused without a markable stream.
  EXPECT_THROW(out->writeObject(XPersistObjectRef()), NotConnectedException);
  // Counts attempts, not successful writes, so a header sent down before the failure was noticed
  // would show here.
  EXPECT_EQ(sink->writeAttempts, 0);
  EXPECT_EQ(object->writes, 0);

  // Through a data output stream whose own chain ends.
  XInterfaceRef data = ODataOutputStream_CreateInstance(XMultiServiceFactoryRef());
  // The data stream can be asked for its output but has none, so the search has to end cleanly at
  // an empty link.
  out->setOutputStream(asOutput(data));
  EXPECT_THROW(out->createMark(), NotConnectedException);
  out->setOutputStream(XOutputStreamRef());
}

TEST(ObjectOutputStream, MarkOperationsBeforeTheSearchAreNotConnected) {
  Chain c;
  // These three calls take an existing mark id and do not start the search themselves, so they
  // fail although a markable stream is in the chain. createMark below does search, and from then
  // on the same calls go through.
  EXPECT_THROW(c.out->offsetToMark(0), NotConnectedException);
  EXPECT_THROW(c.out->jumpToMark(0), NotConnectedException);
  EXPECT_THROW(c.out->deleteMark(0), NotConnectedException);
  EXPECT_EQ(c.out->createMark(), 0);
  EXPECT_EQ(c.out->offsetToMark(0), 0);
  // Once connected, an unknown id is reported by a different exception from a missing connection.
  EXPECT_THROW(c.out->offsetToMark(7), IllegalArgumentException);
  c.out->deleteMark(0);
}

TEST(ObjectOutputStream, RefusesAServiceNameTooLongForTheHeaderBeforeWritingAnything) {
  Chain c;
  // H = 2 + 4 + 2 + 65523 + 4 = 65535, the largest header length.
  auto longest = newObject(std::u16string(65523, u'n'));
  // One byte more gives H = 65536, which no longer fits the two-byte field and would wrap to 0.
  auto tooLong = newObject(std::u16string(65524, u'n'));
  // U+0800 takes three bytes in UTF-8, so 21842 characters become 65526 bytes. The limit has to be
  // checked on the encoded length; the character count is far below it.
  auto tooLongWide = newObject(std::u16string(21842, u'\u0800'));  // 65526 name bytes

  EXPECT_THROW(c.out->writeObject(tooLong->ref()), WrongFormatException);
  EXPECT_THROW(c.out->writeObject(tooLongWide->ref()), WrongFormatException);
  // Had the first refusal registered the object, this call would write a back reference to a
  // record that does not exist instead of throwing.
  EXPECT_THROW(c.out->writeObject(tooLong->ref()), WrongFormatException);  // not remembered
  EXPECT_EQ(c.sink->writeAttempts, 0);
  EXPECT_EQ(tooLong->writes, 0);
  // No mark was left behind: the next record leaves the markable stream whole.
  c.out->writeObject(longest->ref());
  ASSERT_EQ(c.sink->writes.size(), 1u);
  const Bytes& record = c.sink->writes[0];
  ASSERT_EQ(record.size(), 65535u);
  // H is FF FF and the name length 65523 is FF F3. The id is 1, so the refused objects used up no
  // numbers either.
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), hex("FF FF 00 00 00 01 FF F3"));
  EXPECT_EQ(Bytes(record.end() - 4, record.end()), hex("00 00 00 00"));
}

TEST(ObjectOutputStream, IdsGoOnAcrossCloseAndANewChain) {
  Chain first;
  auto a = newObject(u"test.A");
  first.out->writeObject(a->ref());
  // Closing passes down the chain to the sink but does not reset the table of objects already
  // written.
  first.out->closeOutput();
  EXPECT_EQ(first.sink->closes, 1);

  // The closed stream, chained anew, keeps its numbering and its objects.
  XInterfaceRef markable = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
  Reference<RecordingOutputStream> sink(new RecordingOutputStream);
  XActiveDataSourceRef(markable, kQuery)->setOutputStream(XOutputStreamRef(sink.get()));
  first.out->setOutputStream(asOutput(markable));
  auto b = newObject(u"test.B");
  first.out->writeObject(b->ref());
  first.out->writeObject(a->ref());
  // b continues with id 2, and a is written as a reference to id 1 although its full record went
  // to the first sink. A reader therefore needs both outputs, in order, to resolve it.
  EXPECT_EQ(sink->writes, (std::vector<Bytes>{concat({hex("00 12 00 00 00 02"), kNameB, hex("00 00 00 00")}),
                                              hex("00 0C 00 00 00 01 00 00 00 00 00 00")}));
}

TEST(ObjectOutputStream, ANewOutputStreamIsSearchedAgain) {
  Chain c;
  c.out->writeObject(XPersistObjectRef());
  ASSERT_EQ(c.sink->writes.size(), 1u);

  // Straight to a plain stream: the old markable stream must not be used.
  Reference<RecordingOutputStream> plain(new RecordingOutputStream);
  c.out->setOutputStream(XOutputStreamRef(plain.get()));
  EXPECT_THROW(c.out->writeObject(XPersistObjectRef()), NotConnectedException);
  // This call does not search by itself, so it would still succeed or complain about the id if the
  // stream had kept its link to the old markable stream.
  EXPECT_THROW(c.out->offsetToMark(0), NotConnectedException);
  EXPECT_EQ(plain->writeAttempts, 0);

  // Another markable stream: marks and bytes both go there.
  XInterfaceRef other = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
  Reference<RecordingOutputStream> otherSink(new RecordingOutputStream);
  XActiveDataSourceRef(other, kQuery)->setOutputStream(XOutputStreamRef(otherSink.get()));
  c.out->setOutputStream(asOutput(other));
  EXPECT_EQ(c.out->createMark(), 0);  // the new stream's first id
  c.out->deleteMark(0);
  c.out->writeObject(XPersistObjectRef());
  EXPECT_EQ(otherSink->writes, std::vector<Bytes>{hex("00 0C 00 00 00 00 00 00 00 00 00 00")});
  // The count is still the one from before the rechaining, so nothing leaked into the old chain.
  EXPECT_EQ(c.sink->writes.size(), 1u);
  c.out->setOutputStream(XOutputStreamRef());
}

TEST(ObjectOutputStream, ReplacingTheOutputStreamWhileAnObjectWritesFailsTheRecord) {
  Chain c;
  Reference<RecordingOutputStream> elsewhere(new RecordingOutputStream);
  auto a = newObject(u"test.A");
  a->onWrite = [&](const XObjectOutputStreamRef& s, TestObject&) {
    // Runs after the header has gone to the old markable stream and before its length is patched;
    // the record can be finished neither there nor in the new stream.
    XActiveDataSourceRef(s, kQuery)->setOutputStream(XOutputStreamRef(elsewhere.get()));
  };
  EXPECT_THROW(c.out->writeObject(a->ref()), NotConnectedException);
  EXPECT_EQ(c.sink->writeAttempts, 0);
  EXPECT_EQ(elsewhere->writeAttempts, 0);
}

TEST(ObjectOutputStream, FailureOfTheObjectLeavesTheRecordHeld) {
  Chain c;
  auto a = newObject(u"test.A");
  // The header and the long are already in the markable stream when this throws. The exception
  // reaches the caller of writeObject with its own type, and the bytes stay held because L was not
  // filled in.
  a->onWrite = [](const XObjectOutputStreamRef& s, TestObject&) {
    s->writeLong(1);
    throw IllegalArgumentException(OUString(), XInterfaceRef(), 0);
  };
  EXPECT_THROW(c.out->writeObject(a->ref()), IllegalArgumentException);
  // Nothing of the unfinished record reached the stream below.
  EXPECT_EQ(c.sink->writeAttempts, 0);
}

TEST(ObjectOutputStream, ObjectThatLeavesThePositionBeforeItsDataIsRefused) {
  Chain c;
  // Must be made before writeObject so that it lies ahead of the record's header, at position 0.
  const INT32 callerMark = c.out->createMark();
  auto a = newObject(u"test.A");
  a->onWrite = [callerMark](const XObjectOutputStreamRef& s, TestObject&) {
    // The data of "test.A" starts at 18, after the header. Going back to 0 would make its length 0
    // - 18 = -18, which L cannot express, so the record is refused.
    XMarkableStreamRef(s, kQuery)->jumpToMark(callerMark);
  };
  EXPECT_THROW(c.out->writeObject(a->ref()), WrongFormatException);
  EXPECT_EQ(c.sink->writeAttempts, 0);
}

TEST(ObjectOutputStream, DataOperationsOfBothInterfacesReachTheSameStream) {
  Chain c;
  // The cast picks one base, since the stream inherits from several interfaces; the queries below
  // start from this pointer.
  XInterfaceRef self(static_cast<OWeakObject*>(c.out.get()));
  XObjectOutputStreamRef asObject(self, kQuery);
  XDataOutputStreamRef asData(self, kQuery);
  ASSERT_TRUE(asObject.is());
  ASSERT_TRUE(asData.is());
  // The data interfaces are the data stream's own sub-object.
  EXPECT_EQ(asData.get(), static_cast<XDataOutputStream*>(static_cast<ODataOutputStream*>(c.out.get())));
  EXPECT_EQ(XOutputStreamRef(self, kQuery).get(), static_cast<XOutputStream*>(asData.get()));
  // Alternating between the interfaces shows that they share one position: 4 bytes of long, 2 of
  // short, then the string as a two-byte length and 78. No mark is set, so the bytes pass straight
  // down.
  asObject->writeLong(1);
  asData->writeShort(2);
  asObject->writeUTF(OUString(u"x"));
  EXPECT_EQ(c.sink->all(), hex("00 00 00 01 00 02 00 01 78"));

  EXPECT_TRUE(XMarkableStreamRef(self, kQuery).is());
  EXPECT_TRUE(XActiveDataSourceRef(self, kQuery).is());
  XServiceInfoRef info(self, kQuery);
  ASSERT_TRUE(info.is());
  EXPECT_TRUE(info->getImplementationName() == OUString(u"com.brix.quill.comp.extensions.stm.ObjectOutputStream"));
  EXPECT_TRUE(info->supportsService(OUString(u"com.brix.quill.io.ObjectOutputStream")));
  // The class derives from the data output stream but must answer with its own service name, not
  // the inherited one.
  EXPECT_FALSE(info->supportsService(OUString(u"com.brix.quill.io.DataOutputStream")));
  Sequence<XIdlClassRef> classes = c.out->getIdlClasses();
  ASSERT_EQ(classes.getLen(), 1);
  // Asserted before the entries are read by index, so a shorter list stops the test instead of
  // being read past its end.
  ASSERT_EQ(classes[0]->getInterfaceCount(), 5);
  EXPECT_STREQ(classes[0]->getInterface(0)->name, "XObjectOutputStream");
  EXPECT_STREQ(classes[0]->getInterface(2)->name, "XMarkableStream");
}

}  // namespace
}  // namespace stm
