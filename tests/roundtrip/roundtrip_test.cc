// The typical request end to end, through the built module and the sample
// component's module only: object output → markable output → pipe on one
// thread, pipe → markable input → object input on another.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "host/host.h"
#include "samples/sample_interfaces.h"
#include "tarn/services.h"
#include "tarn/streams.h"

namespace {

using namespace tarn;
using samples::XSampleGroup;
using samples::XSampleGroupRef;
using samples::XSampleNode;
using samples::XSampleNodeRef;

// Passes every call on to the stream behind it and records the size of each
// writeBytes, so the test can see how records reached the pipe.
class CountingForwarder : public XOutputStream, public OWeakObject {
 public:
  explicit CountingForwarder(const XOutputStreamRef& next) : next_(next) {}
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    if (key == XOutputStream::getStaticUik()) {
      out = static_cast<XInterface*>(static_cast<XOutputStream*>(this));
      return true;
    }
    return OWeakObject::queryInterface(key, out);
  }
  void writeBytes(const Sequence<BYTE>& data) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sizes_.push_back(data.getLen());
      if (firstRecord_.empty()) firstRecord_.assign(data.getConstArray(), data.getConstArray() + data.getLen());
    }
    next_->writeBytes(data);
  }
  void flush() override { next_->flush(); }
  void closeOutput() override { next_->closeOutput(); }

  std::vector<INT32> sizes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  std::vector<BYTE> firstRecord() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstRecord_;
  }

 private:
  XOutputStreamRef next_;
  std::mutex mutex_;
  std::vector<INT32> sizes_;
  std::vector<BYTE> firstRecord_;
};

template <class T>
Reference<T> create(host::Host& h, const char16_t* service) {
  Reference<T> r(h.createInstance(OUString(service)), kQuery);
  EXPECT_TRUE(r.is()) << "no service";
  return r;
}

XSampleNodeRef node(host::Host& h, INT32 value, const char16_t* label) {
  XSampleNodeRef n = create<XSampleNode>(h, samples::kNodeServiceName);
  n->setValue(value);
  n->setLabel(OUString(label));
  return n;
}

INT32 big32(const std::vector<BYTE>& b, size_t at) {
  return static_cast<INT32>(uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3]);
}

TEST(RoundTrip, GraphWithSharingAndACycleSurvivesAPipeBetweenThreads) {
  host::Host h;
  h.loadModule(STM_MODULE_PATH);
  h.loadModule(STM_SAMPLES_MODULE_PATH);

  XInputStreamRef pipeIn = create<XInputStream>(h, u"com.brix.quill.io.Pipe");
  XOutputStreamRef pipeOut(pipeIn, kQuery);
  XObjectOutputStreamRef objectOut = create<XObjectOutputStream>(h, u"com.brix.quill.io.ObjectOutputStream");
  XOutputStreamRef markableOut = create<XOutputStream>(h, u"com.brix.quill.io.MarkableOutputStream");
  XObjectInputStreamRef objectIn = create<XObjectInputStream>(h, u"com.brix.quill.io.ObjectInputStream");
  XInputStreamRef markableIn = create<XInputStream>(h, u"com.brix.quill.io.MarkableInputStream");
  Reference<CountingForwarder> counter(new CountingForwarder(pipeOut));

  XActiveDataSourceRef(objectOut, kQuery)->setOutputStream(markableOut);
  XActiveDataSourceRef(markableOut, kQuery)->setOutputStream(XOutputStreamRef(counter.get()));
  XActiveDataSinkRef(markableIn, kQuery)->setInputStream(pipeIn);
  XActiveDataSinkRef(objectIn, kQuery)->setInputStream(markableIn);

  // a → b → c → a, and the group lists a twice.
  XSampleNodeRef a = node(h, 1, u"alpha"), b = node(h, 2, u"beta \u00e9\u20ac"), c = node(h, -3, u"");
  a->setNext(XPersistObjectRef(b, kQuery));
  b->setNext(XPersistObjectRef(c, kQuery));
  c->setNext(XPersistObjectRef(a, kQuery));
  XSampleGroupRef group = create<XSampleGroup>(h, samples::kGroupServiceName);
  for (const XSampleNodeRef& member : {a, b, c, a}) group->addMember(XPersistObjectRef(member, kQuery));

  std::thread writer([&] {
    objectOut->writeObject(XPersistObjectRef(group, kQuery));
    objectOut->writeObject(XPersistObjectRef(b, kQuery));  // a back reference now
    objectOut->writeObject(XPersistObjectRef());
    objectOut->closeOutput();
  });

  XPersistObjectRef readGroup, readB, readNull;
  std::thread reader([&] {
    readGroup = objectIn->readObject();
    readB = objectIn->readObject();
    readNull = objectIn->readObject();
  });
  writer.join();
  reader.join();

  XSampleGroupRef g(readGroup, kQuery);
  ASSERT_TRUE(g.is());
  ASSERT_EQ(g->getCount(), 4);
  XSampleNodeRef ra(g->getMember(0), kQuery), rb(g->getMember(1), kQuery), rc(g->getMember(2), kQuery);
  ASSERT_TRUE(ra.is() && rb.is() && rc.is());
  EXPECT_EQ(ra->getValue(), 1);
  EXPECT_EQ(rb->getValue(), 2);
  EXPECT_EQ(rc->getValue(), -3);
  EXPECT_TRUE(ra->getLabel() == OUString(u"alpha"));
  EXPECT_TRUE(rb->getLabel() == OUString(u"beta \u00e9\u20ac"));
  EXPECT_TRUE(rc->getLabel().isEmpty());
  // Shared identities and the cycle come back as one object each.
  EXPECT_TRUE(g->getMember(3) == ra);
  EXPECT_TRUE(ra->getNext() == rb);
  EXPECT_TRUE(rb->getNext() == rc);
  EXPECT_TRUE(rc->getNext() == ra);
  EXPECT_TRUE(readB == rb);
  EXPECT_FALSE(readNull.is());
  EXPECT_FALSE(ra == a);  // read objects are new objects

  // Each outermost record reached the pipe in exactly one writeBytes call.
  std::vector<BYTE> first = counter->firstRecord();
  ASSERT_GE(first.size(), 12u);
  INT32 headerLength = first[0] << 8 | first[1];
  INT32 objectLength = big32(first, static_cast<size_t>(headerLength) - 4);
  EXPECT_EQ(counter->sizes(), (std::vector<INT32>{headerLength + objectLength, 12, 12}));

  // Break the cycles that the graphs hold, so that everything is released.
  c->setNext(XPersistObjectRef());
  rc->setNext(XPersistObjectRef());
  XInputStreamRef(objectIn, kQuery)->closeInput();
}

}  // namespace
