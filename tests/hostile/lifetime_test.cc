// Lifetimes of a whole chain, through the built module: object output ->
// markable output -> pipe -> markable input -> object input.
//
// A chain that is closed holds no reference inside itself any more: each
// stream is then held by the test alone, and every persisted object goes with
// the streams. A failure in the middle of the chain changes nothing about
// that once the closes have run, or, where a close itself fails and leaves its
// links in place, once those links are cleared. A chain that is never closed
// keeps itself alive through its two-way links only, and goes as soon as one
// link of each pair is cleared. The persisted objects count their own
// constructions and destructions; the streams are looked at through
// OWeakObject::referenceCount; LeakSanitizer (the asan preset) checks the
// rest at exit.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "host/host.h"
#include "tarn/services.h"
#include "tarn/streams.h"

namespace {

using namespace tarn;

constexpr const char16_t* kCountedService = u"test.Counted";
constexpr INT32 kFailsToWrite = -100;
constexpr INT32 kFailsToRead = -200;
constexpr INT32 kActs = -300;

int gLive = 0;
// What an object of value kActs does inside its write and its read, after
// its value: then it returns.
std::function<void()> gInsideWrite;
std::function<void()> gInsideRead;

// A persistable object that counts the live instances. Writes its value and
// its next object; reads them back. A value of kFailsToWrite makes write
// throw after the value; kFailsToRead makes read throw after it; kActs runs
// gInsideWrite or gInsideRead after it and writes or reads nothing more.
class CountedObject : public XPersistObject, public OWeakObject {
 public:
  CountedObject() { ++gLive; }
  ~CountedObject() override { --gLive; }

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    if (key == XPersistObject::getStaticUik()) {
      out = static_cast<XInterface*>(static_cast<XPersistObject*>(this));
      return true;
    }
    return OWeakObject::queryInterface(key, out);
  }

  OUString getServiceName() override { return OUString(kCountedService); }
  void write(const XObjectOutputStreamRef& stream) override {
    stream->writeLong(value);
    if (value == kFailsToWrite) throw IllegalArgumentException(OUString(u"write"), XInterfaceRef(), 0);
    if (value == kActs && gInsideWrite) return gInsideWrite();
    stream->writeObject(next);
  }
  void read(const XObjectInputStreamRef& stream) override {
    value = stream->readLong();
    if (value == kFailsToRead) throw IllegalArgumentException(OUString(u"read"), XInterfaceRef(), 0);
    if (value == kActs) {
      if (gInsideRead) gInsideRead();
      return;
    }
    next = stream->readObject();
  }

  INT32 value = 0;
  XPersistObjectRef next;
};

XInterfaceRef createCounted(const XMultiServiceFactoryRef&) {
  return XInterfaceRef(static_cast<OWeakObject*>(new CountedObject));
}

XPersistObjectRef counted(INT32 value, const XPersistObjectRef& next = XPersistObjectRef()) {
  auto* object = new CountedObject;
  object->value = value;
  object->next = next;
  return XPersistObjectRef(static_cast<XPersistObject*>(object));
}

CountedObject& asCounted(const XPersistObjectRef& r) { return *static_cast<CountedObject*>(r.get()); }

tarn::OWeakObject& objectOf(const XInterfaceRef& r) { return *static_cast<OWeakObject*>(r->getImplementation()); }

// The five streams of a chain, each held here by exactly one reference.
struct Chain {
  XInterfaceRef objectOut, markableOut, pipe, markableIn, objectIn;

  XObjectOutputStreamRef writer() const { return XObjectOutputStreamRef(objectOut, kQuery); }
  XObjectInputStreamRef reader() const { return XObjectInputStreamRef(objectIn, kQuery); }
  std::vector<XInterfaceRef*> all() { return {&objectOut, &markableOut, &pipe, &markableIn, &objectIn}; }
};

// After the closes, nothing inside the chain refers to a stream: each stream's
// count is the one reference that the test holds.
void expectHeldByTestAlone(Chain& c) {
  for (XInterfaceRef* stream : c.all()) EXPECT_EQ(objectOf(*stream).referenceCount(), 1);
}

class LifetimeTest : public testing::Test {
 protected:
  void SetUp() override {
    host.loadModule(STM_MODULE_PATH);
    OUString name(kCountedService);
    host.serviceManager()->insertFactory(
        name, createSingleFactory(host.serviceFactory(), OUString(u"test.impl.Counted"), &createCounted,
                                  Sequence<OUString>(&name, 1)));
    gLive = 0;
  }
  void TearDown() override {
    gInsideWrite = nullptr;
    gInsideRead = nullptr;
    EXPECT_EQ(gLive, 0) << "persisted objects outlived their streams";
  }

  XInterfaceRef make(const char16_t* service) {
    XInterfaceRef r = host.createInstance(OUString(service));
    EXPECT_TRUE(r.is()) << "no service";
    return r;
  }

  // object output -> markable output -> pipe -> markable input -> object input
  Chain chain() {
    Chain c{make(u"com.brix.quill.io.ObjectOutputStream"), make(u"com.brix.quill.io.MarkableOutputStream"),
            make(u"com.brix.quill.io.Pipe"), make(u"com.brix.quill.io.MarkableInputStream"),
            make(u"com.brix.quill.io.ObjectInputStream")};
    XActiveDataSourceRef(c.objectOut, kQuery)->setOutputStream(XOutputStreamRef(c.markableOut, kQuery));
    XActiveDataSourceRef(c.markableOut, kQuery)->setOutputStream(XOutputStreamRef(c.pipe, kQuery));
    XActiveDataSinkRef(c.markableIn, kQuery)->setInputStream(XInputStreamRef(c.pipe, kQuery));
    XActiveDataSinkRef(c.objectIn, kQuery)->setInputStream(XInputStreamRef(c.markableIn, kQuery));
    return c;
  }

  // Declared first among the members, so destroyed after every stream.
  host::Host host;
};

TEST_F(LifetimeTest, ClosedChainHoldsNothingAndReleasesEveryObject) {
  {
    Chain c = chain();
    {
      XPersistObjectRef shared = counted(2);
      c.writer()->writeObject(counted(1, shared));
      c.writer()->writeObject(counted(3, shared));
      c.writer()->writeObject(XPersistObjectRef());
    }
    c.writer()->closeOutput();
    XPersistObjectRef first = c.reader()->readObject();
    XPersistObjectRef second = c.reader()->readObject();
    EXPECT_FALSE(c.reader()->readObject().is());
    ASSERT_TRUE(first.is() && second.is());
    EXPECT_EQ(asCounted(first).value, 1);
    EXPECT_TRUE(asCounted(first).next == asCounted(second).next) << "the shared object came back twice";
    c.reader()->closeInput();
    expectHeldByTestAlone(c);
    // Written and read objects: three each, the written ones kept by the
    // object output stream, the read ones by the object input stream.
    EXPECT_EQ(gLive, 6);
  }
  EXPECT_EQ(gLive, 0);
}

TEST_F(LifetimeTest, ObjectThatFailsMidRecordLeavesNothingBehindOnceClosed) {
  {
    Chain c = chain();
    EXPECT_THROW(c.writer()->writeObject(counted(1, counted(kFailsToWrite))), IllegalArgumentException);
    // The unfinished record's marks are still in the markable stream; the
    // close drops them and hands the bytes on.
    c.writer()->closeOutput();
    // The cut record (lengths never patched, data cut short) is malformed.
    EXPECT_THROW(c.reader()->readObject(), IOException);
    c.reader()->closeInput();
    expectHeldByTestAlone(c);
  }
  EXPECT_EQ(gLive, 0);
}

TEST_F(LifetimeTest, ObjectThatFailsToReadLeavesNothingBehindOnceClosed) {
  {
    Chain c = chain();
    c.writer()->writeObject(counted(1, counted(kFailsToRead, counted(3))));
    c.writer()->closeOutput();
    EXPECT_THROW(c.reader()->readObject(), IllegalArgumentException);
    c.reader()->closeInput();
    expectHeldByTestAlone(c);
  }
  EXPECT_EQ(gLive, 0);
}

// The reading side closes first; the writer's record then fails in the pipe,
// and so do both closes on the writing side, which leave their links in
// place. Clearing the link from each stream to the next releases them all.
TEST_F(LifetimeTest, FailedClosesKeepTheirLinksUntilTheyAreCleared) {
  {
    Chain c = chain();
    c.reader()->closeInput();
    EXPECT_THROW(c.writer()->writeObject(counted(1)), NotConnectedException);
    EXPECT_THROW(c.writer()->closeOutput(), NotConnectedException);
    // The object output stream is held by the test and by the markable
    // stream's link back; the markable stream by the object stream and the pipe.
    EXPECT_EQ(objectOf(c.objectOut).referenceCount(), 2);
    EXPECT_GT(objectOf(c.markableOut).referenceCount(), 2);
    XActiveDataSourceRef(c.objectOut, kQuery)->setOutputStream(XOutputStreamRef());
    XActiveDataSourceRef(c.markableOut, kQuery)->setOutputStream(XOutputStreamRef());
    XConnectableRef(c.pipe, kQuery)->setPredecessor(XConnectableRef());
    XConnectableRef(c.markableOut, kQuery)->setPredecessor(XConnectableRef());
    expectHeldByTestAlone(c);
  }
  EXPECT_EQ(gLive, 0);
}

// Never closed: with the test holding only the markable input stream, the
// object input stream and the pipe live on through their links to it; the
// objects read live on in the object input stream. Clearing the link to the
// object input stream lets it and its objects go; clearing the link to the
// pipe lets the pipe go, and with it the pipe's link back.
TEST_F(LifetimeTest, UnclosedChainLivesThroughItsLinksAndGoesWhenTheyAreCleared) {
  XInterfaceRef markableIn;
  {
    Chain c = chain();
    c.writer()->writeObject(counted(1, counted(2)));
    c.writer()->closeOutput();
    EXPECT_TRUE(c.reader()->readObject().is());
    markableIn = c.markableIn;
    EXPECT_EQ(gLive, 4);
  }
  // The writing side was closed and went with the test's references; the
  // reading side did not.
  EXPECT_EQ(gLive, 2) << "the object input stream and the objects it read should still live";
  XConnectableRef(markableIn, kQuery)->setSuccessor(XConnectableRef());
  EXPECT_EQ(gLive, 0) << "the object input stream should have gone with the link to it";
  EXPECT_GT(objectOf(markableIn).referenceCount(), 1) << "the pipe should still hold its link back";
  XActiveDataSinkRef(markableIn, kQuery)->setInputStream(XInputStreamRef());
  EXPECT_EQ(objectOf(markableIn).referenceCount(), 1) << "the pipe should have gone and released its link back";
}

// An object nested in a record chains the object stream anew, to a markable
// stream of its own, and drops every other reference to the object stream
// and to the markable stream of the record, links included. The records
// under way fail (the chain changed), and while they unwind they still
// reach both streams: the markable stream the records began on lives until
// the outermost record has ended, the object stream until its call returns.
// Each stream's going shows in the count of a stream it held: the pipe, which
// both sides of the chain use and the markable stream holds twice (as its
// stream and as its link), for the markable stream; the new markable stream
// for the object stream.
TEST_F(LifetimeTest, StreamsDroppedFromInsideANestedWriteLiveUntilTheOutermostRecordEnds) {
  Chain c = chain();
  XInterfaceRef other = make(u"com.brix.quill.io.MarkableOutputStream");
  XObjectOutputStream* const writer = c.writer().get();
  int pipeHeldWhileInside = 0;
  gInsideWrite = [&] {
    XActiveDataSourceRef(c.objectOut, kQuery)->setOutputStream(XOutputStreamRef(other, kQuery));
    XConnectableRef(other, kQuery)->setPredecessor(XConnectableRef());
    XConnectableRef(c.pipe, kQuery)->setPredecessor(XConnectableRef());
    XConnectableRef(c.markableOut, kQuery)->setPredecessor(XConnectableRef());
    c.markableOut.clear();
    c.objectOut.clear();
    pipeHeldWhileInside = objectOf(c.pipe).referenceCount();
  };
  const int pipeHeldBefore = objectOf(c.pipe).referenceCount();
  EXPECT_THROW(writer->writeObject(counted(1, counted(2, counted(kActs)))), NotConnectedException);
  EXPECT_EQ(pipeHeldWhileInside, pipeHeldBefore) << "the record's markable stream should live on inside the record";
  EXPECT_EQ(objectOf(c.pipe).referenceCount(), pipeHeldBefore - 2)
      << "the markable stream should have gone with the outermost record";
  EXPECT_EQ(objectOf(other).referenceCount(), 1) << "the object stream should have gone with its call";
  // The reading side, never used, holds itself through its links until closed.
  c.reader()->closeInput();
}

TEST_F(LifetimeTest, StreamsDroppedFromInsideANestedReadLiveUntilTheOutermostRecordEnds) {
  Chain c = chain();
  c.writer()->writeObject(counted(1, counted(2, counted(kActs))));
  c.writer()->closeOutput();
  XInterfaceRef other = make(u"com.brix.quill.io.MarkableInputStream");
  XObjectInputStream* const reader = c.reader().get();
  int pipeHeldWhileInside = 0;
  gInsideRead = [&] {
    XActiveDataSinkRef(c.objectIn, kQuery)->setInputStream(XInputStreamRef(other, kQuery));
    XConnectableRef(other, kQuery)->setSuccessor(XConnectableRef());
    XConnectableRef(c.pipe, kQuery)->setSuccessor(XConnectableRef());
    XConnectableRef(c.markableIn, kQuery)->setSuccessor(XConnectableRef());
    c.markableIn.clear();
    c.objectIn.clear();
    pipeHeldWhileInside = objectOf(c.pipe).referenceCount();
  };
  const int pipeHeldBefore = objectOf(c.pipe).referenceCount();
  EXPECT_THROW(reader->readObject(), NotConnectedException);
  EXPECT_EQ(pipeHeldWhileInside, pipeHeldBefore) << "the record's markable stream should live on inside the record";
  EXPECT_EQ(objectOf(c.pipe).referenceCount(), pipeHeldBefore - 2)
      << "the markable stream should have gone with the outermost record";
  EXPECT_EQ(objectOf(other).referenceCount(), 1) << "the object stream should have gone with its call";
}

}  // namespace
