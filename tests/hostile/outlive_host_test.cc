// Objects that outlive their host. A chain that is never closed keeps itself
// alive through its two-way links, and the objects that an object input stream
// has read live as long as it does; none of that has to end before the host
// does. After the host is gone, the module code behind them is still there:
// the streams still carry bytes and the persisted objects still answer, and
// when the last link goes every object is destroyed by its own code.
#include <gtest/gtest.h>

#include <memory>

#include "host/host.h"
#include "samples/sample_interfaces.h"
#include "tarn/streams.h"

namespace {

using namespace tarn;

XInterfaceRef create(const host::Host& h, const char16_t* service) {
  XInterfaceRef r = h.createInstance(OUString(service));
  EXPECT_TRUE(r.is()) << "no service";
  return r;
}

template <class T>
OWeakObject& objectOf(const Reference<T>& r) {
  return *static_cast<OWeakObject*>(r->getImplementation());
}

TEST(OutliveHost, UnclosedChainAndItsObjectsWorkAfterTheHostAndGoWithTheirLinks) {
  auto h = std::make_unique<host::Host>();
  h->loadModule(STM_MODULE_PATH);
  h->loadModule(STM_SAMPLES_MODULE_PATH);

  // object output -> markable output -> pipe -> markable input -> object input
  XInterfaceRef objectOut = create(*h, u"com.brix.quill.io.ObjectOutputStream");
  XInterfaceRef markableOut = create(*h, u"com.brix.quill.io.MarkableOutputStream");
  XInterfaceRef pipe = create(*h, u"com.brix.quill.io.Pipe");
  XInterfaceRef markableIn = create(*h, u"com.brix.quill.io.MarkableInputStream");
  XInterfaceRef objectIn = create(*h, u"com.brix.quill.io.ObjectInputStream");
  XActiveDataSourceRef(objectOut, kQuery)->setOutputStream(XOutputStreamRef(markableOut, kQuery));
  XActiveDataSourceRef(markableOut, kQuery)->setOutputStream(XOutputStreamRef(pipe, kQuery));
  XActiveDataSinkRef(markableIn, kQuery)->setInputStream(XInputStreamRef(pipe, kQuery));
  XActiveDataSinkRef(objectIn, kQuery)->setInputStream(XInputStreamRef(markableIn, kQuery));

  // One sample node, written and read back while the host lives; the object
  // input stream keeps what it read.
  samples::XSampleNodeRef node(create(*h, samples::kNodeServiceName), kQuery);
  ASSERT_TRUE(node.is());
  node->setValue(41);
  node->setLabel(OUString(u"kept"));
  XObjectOutputStreamRef writer(objectOut, kQuery);
  XObjectInputStreamRef reader(objectIn, kQuery);
  writer->writeObject(XPersistObjectRef(node, kQuery));
  samples::XSampleNodeRef read(reader->readObject(), kQuery);
  ASSERT_TRUE(read.is());
  node.clear();

  // The test keeps the two ends, the node read and one raw view of each
  // stream; the chain keeps the rest.
  OWeakObject* streams[] = {&objectOf(objectOut), &objectOf(markableOut), &objectOf(pipe), &objectOf(markableIn),
                            &objectOf(objectIn)};
  markableOut.clear();
  pipe.clear();
  markableIn.clear();
  objectOut.clear();
  objectIn.clear();

  h.reset();

  // The streams still carry typed values, and the objects still answer.
  writer->writeLong(-7);
  writer->writeUTF(OUString(u"after the host"));
  EXPECT_EQ(reader->readLong(), -7);
  EXPECT_TRUE(reader->readUTF() == OUString(u"after the host"));
  EXPECT_EQ(read->getValue(), 41);
  read->setValue(42);
  EXPECT_TRUE(read->getLabel() == OUString(u"kept"));

  // Each stream is held by the chain besides the test's references.
  for (OWeakObject* stream : streams) EXPECT_GE(stream->referenceCount(), 1);

  // Closing both ends clears every link; the last references go with the
  // test's, and each object's destructor runs in its module.
  writer->closeOutput();
  reader->closeInput();
  EXPECT_EQ(objectOf(writer).referenceCount(), 1);
  EXPECT_EQ(objectOf(reader).referenceCount(), 1);
  writer.clear();
  reader.clear();
  read.clear();
  // LeakSanitizer (the asan preset) checks at exit that nothing was left.
}

}  // namespace
