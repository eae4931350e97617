// A record whose object sets its stream's input again while it reads: what
// counts as chained anew, on the library's own chain (closed pipe → markable
// input stream → object input stream, the fast paths) and with a stream of
// foreign identity in the chain (a forwarding stream before the object
// stream, or a markable stream of foreign identity: every step a public call).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "markable/markable_input.h"
#include "object/object_input.h"
#include "pipe/pipe.h"
#include "support/persist_doubles.h"
#include "support/read_paths.h"
#include "support/stream_doubles.h"

namespace stm {
namespace {

using test::Bytes;
using test::hex;
using test::TestServiceManager;

// A markable input stream of foreign identity: every call goes on to the
// library's own markable stream inside it.
class ForeignMarkable : public XInputStream, public XMarkableStream, public XActiveDataSink, public OWeakObject {
 public:
  explicit ForeignMarkable(const XInterfaceRef& markable)
      : input(markable, kQuery), marks(markable, kQuery), sink(markable, kQuery) {}
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XInputStream, XMarkableStream, XActiveDataSink>(key, out, this) ||
           OWeakObject::queryInterface(key, out);
  }
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override { return input->readBytes(data, count); }
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override { return input->readSomeBytes(data, maximum); }
  void skipBytes(INT32 count) override { input->skipBytes(count); }
  INT32 available() override { return input->available(); }
  void closeInput() override { input->closeInput(); }
  INT32 createMark() override { return marks->createMark(); }
  void deleteMark(INT32 id) override { marks->deleteMark(id); }
  void jumpToMark(INT32 id) override { marks->jumpToMark(id); }
  void jumpToFurthest() override { marks->jumpToFurthest(); }
  INT32 offsetToMark(INT32 id) override { return marks->offsetToMark(id); }
  void setInputStream(const XInputStreamRef& stream) override { sink->setInputStream(stream); }
  XInputStreamRef getInputStream() override { return sink->getInputStream(); }

 private:
  XInputStreamRef input;
  XMarkableStreamRef marks;
  XActiveDataSinkRef sink;
};

enum class Layout { kOwn, kForwarded, kForeignMarkable };

// A pipe holding `data`, its writing side closed, then the library's own
// markable input stream, then the object input stream, in `layout`.
struct Chain {
  Chain(Layout layout, const Bytes& data) {
    pipe = pipeHolding(data);
    XActiveDataSinkRef(markable, kQuery)->setInputStream(pipe);
    first = XInputStreamRef(markable, kQuery);
    if (layout == Layout::kForeignMarkable) first = XInputStreamRef(new ForeignMarkable(markable));
    if (layout == Layout::kForwarded) {
      auto* forwarding = new test::Forwarding;
      forwarding->setInputStream(first);
      first = XInputStreamRef(forwarding);
    }
    sink()->setInputStream(first);
  }
  // Chain links are counted both ways: clear them so that the streams go.
  ~Chain() {
    sink()->setInputStream(XInputStreamRef());
    made.push_back(XInterfaceRef(static_cast<OWeakObject*>(in.get())));
    made.push_back(markable);
    for (const XInterfaceRef& s : made) {
      XConnectableRef(s, kQuery)->setPredecessor(XConnectableRef());
      XConnectableRef(s, kQuery)->setSuccessor(XConnectableRef());
    }
    test::TestObject::dropAllReferences();
  }
  // A pipe holding `data`, its writing side closed.
  XInputStreamRef pipeHolding(const Bytes& data) {
    XInterfaceRef p = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
    XOutputStreamRef writing(p, kQuery);
    writing->writeBytes(test::seq(data));
    writing->closeOutput();
    made.push_back(p);
    return XInputStreamRef(p, kQuery);
  }
  XActiveDataSinkRef sink() const { return XActiveDataSinkRef(static_cast<XObjectInputStream*>(in.get()), kQuery); }

  Reference<TestServiceManager> services{new TestServiceManager};
  std::vector<XInterfaceRef> made;
  XInputStreamRef pipe;
  XInterfaceRef markable = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XInputStreamRef first;
  Reference<OObjectInputStream> in{new OObjectInputStream(services->ref())};
};

constexpr Layout kLayouts[] = {Layout::kOwn, Layout::kForwarded, Layout::kForeignMarkable};

std::string kindOf(const std::function<void()>& call) {
  try {
    call();
    return "";
  } catch (const Exception& e) {
    return e.kindName();
  }
}

// A record of a service of two letters (`service` in hex) with id 1 holding
// 00 00 00 07 and a nested record of "L" (id 2, a long), then a null record.
Bytes recordWithNested(const std::string& service) {
  return hex("00 0E 00 00 00 01 00 02" + service + "00 00 00 15  00 00 00 07" +
             "00 0D 00 00 00 02 00 01 4C 00 00 00 04 00 00 00 08  00 0C 00 00 00 00 00 00 00 00 00 00");
}

// An object that sets the stream it already has as its input again, by
// identity the same stream, and then fails or reads past its record: the
// record is unfinished, and the stream refuses every later read and takes no
// byte until its caller chains it anew.
TEST(RechainedRecord, SettingTheSameStreamAgainInsideReadDoesNotEndTheRefusal) {
  struct Case {
    const char* what;
    std::function<void(const XObjectInputStreamRef&)> read;
    const char* failure;
  };
  const Case cases[] = {
      {"then throws",
       [](const XObjectInputStreamRef& s) {
         s->readLong();
         XActiveDataSinkRef sink(s, kQuery);
         sink->setInputStream(sink->getInputStream());
         throw IOException(OUString(u"RS"), XInterfaceRef());
       },
       "IOException"},
      {"then reads past its end",
       [](const XObjectInputStreamRef& s) {
         XActiveDataSinkRef sink(s, kQuery);
         sink->setInputStream(sink->getInputStream());
         for (int i = 0; i < 6; ++i) s->readLong();
       },
       "WrongFormatException"},
  };
  for (const Case& c : cases) {
    for (Layout layout : kLayouts) {
      SCOPED_TRACE(std::string(c.what) + ", layout " + std::to_string(static_cast<int>(layout)));
      const Bytes data = recordWithNested("52 53");
      Chain chain(layout, data);
      chain.services->add(u"RS", [&c](const XObjectInputStreamRef& s, test::TestObject&) { c.read(s); });
      chain.services->add(u"L", [](const XObjectInputStreamRef& s, test::TestObject& o) { o.value = s->readLong(); });
      EXPECT_EQ(kindOf([&] { chain.in->readObject(); }), c.failure);
      const INT32 left = chain.in->available();
      EXPECT_EQ(kindOf([&] { chain.in->readObject(); }), "NotConnectedException");
      EXPECT_EQ(kindOf([&] { chain.in->readLong(); }), "NotConnectedException");
      EXPECT_EQ(chain.in->available(), left);
      // The caller chains it anew (the same stream: it knows its data) and
      // reads on from where the failure left the bytes.
      chain.sink()->setInputStream(chain.first);
      Sequence<BYTE> rest;
      EXPECT_EQ(chain.in->readBytes(rest, left), left);
      EXPECT_EQ(test::bytes(rest), Bytes(data.end() - left, data.end()));
    }
  }
}

// An object that closes its stream, chains the markable stream to a second
// pipe, sets it as its input again and makes a mark (id 0 again after the
// close), then reads: its record is not measured against the new chain.
TEST(RechainedRecord, ARecordIsNotMeasuredAgainstAChainSetUpByItsOwnObject) {
  const Bytes second = hex("00 00 00 2A  10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 22 23");
  for (Layout layout : kLayouts) {
    SCOPED_TRACE(static_cast<int>(layout));
    // A record of "CR" with 4 bytes of data (H 14, L 4), then a null record.
    Chain chain(layout,
                hex("00 0E 00 00 00 01 00 02 43 52 00 00 00 04 00 00 00 07 00 0C 00 00 00 00 00 00 00 00 00 00"));
    XInputStreamRef secondPipe = chain.pipeHolding(second);
    INT32 markMade = -1;
    INT32 readThere = 0;
    chain.services->add(u"CR", [&](const XObjectInputStreamRef& s, test::TestObject&) {
      XActiveDataSinkRef sink(s, kQuery);
      const XInputStreamRef kept = sink->getInputStream();
      s->closeInput();
      XActiveDataSinkRef(chain.markable, kQuery)->setInputStream(secondPipe);
      sink->setInputStream(kept);
      markMade = XMarkableStreamRef(s, kQuery)->createMark();
      readThere = s->readLong();
    });
    EXPECT_EQ(kindOf([&] { chain.in->readObject(); }), "NotConnectedException");
    EXPECT_EQ(markMade, 0);
    EXPECT_EQ(readThere, 42);
    // Nothing was skipped out of the second pipe, and the object's own mark
    // is still there.
    EXPECT_EQ(secondPipe->available(), static_cast<INT32>(second.size()) - 4);
    EXPECT_EQ(XMarkableStreamRef(chain.markable, kQuery)->offsetToMark(0), 4);
  }
}

// Chained anew means another stream, or the same one after the stream was
// unchained meanwhile: an object that does either while it reads gets its
// record refused, whatever else it does.
TEST(RechainedRecord, AnotherStreamOrAnUnchainingInsideReadFailsTheRecord) {
  struct Case {
    const char* what;
    std::function<void(const XActiveDataSinkRef&, const XInputStreamRef& other)> rechain;
  };
  const Case cases[] = {
      {"another stream and back",
       [](const XActiveDataSinkRef& sink, const XInputStreamRef& other) {
         const XInputStreamRef kept = sink->getInputStream();
         sink->setInputStream(other);
         sink->setInputStream(kept);
       }},
      {"unchained and the same again",
       [](const XActiveDataSinkRef& sink, const XInputStreamRef&) {
         const XInputStreamRef kept = sink->getInputStream();
         sink->setInputStream(XInputStreamRef());
         sink->setInputStream(kept);
       }},
  };
  for (const Case& c : cases) {
    for (Layout layout : kLayouts) {
      SCOPED_TRACE(std::string(c.what) + ", layout " + std::to_string(static_cast<int>(layout)));
      const Bytes data = recordWithNested("52 43");
      Chain chain(layout, data);
      XInputStreamRef other = chain.pipeHolding(hex("01 02 03 04"));
      chain.services->add(u"RC", [&](const XObjectInputStreamRef& s, test::TestObject& o) {
        c.rechain(XActiveDataSinkRef(s, kQuery), other);
        o.value = s->readLong();
      });
      EXPECT_EQ(kindOf([&] { chain.in->readObject(); }), "NotConnectedException");
      EXPECT_EQ(other->available(), 4);
      // The failed record refuses later reads as every unfinished one does.
      EXPECT_EQ(kindOf([&] { chain.in->readObject(); }), "NotConnectedException");
    }
  }
}

}  // namespace
}  // namespace stm
