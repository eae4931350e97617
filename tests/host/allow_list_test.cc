// The allow-list for untrusted data: an object input stream made with an
// allow-list stream factory creates only the services on the list, passes
// every other record over as an unknown service, and stops at its limits.
// Everything runs through the built modules, as a host uses them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/allow_list.h"
#include "host/host.h"
#include "host/text.h"
#include "samples/sample_interfaces.h"
#include "tarn/exceptions.h"
#include "tarn/implementation.h"
#include "tarn/weak_object.h"

namespace {

using namespace tarn;
using samples::XSampleGroupRef;
using samples::XSampleNodeRef;

constexpr const char16_t* kPipe = u"com.brix.quill.io.Pipe";
constexpr const char16_t* kMarkableOut = u"com.brix.quill.io.MarkableOutputStream";
constexpr const char16_t* kMarkableIn = u"com.brix.quill.io.MarkableInputStream";
constexpr const char16_t* kObjectOut = u"com.brix.quill.io.ObjectOutputStream";
constexpr const char16_t* kObjectIn = u"com.brix.quill.io.ObjectInputStream";

// A name that the recording manager fails to create, with IOException; and one
// that nobody registered, which the manager answers with an empty reference.
constexpr const char16_t* kThrowingService = u"com.brix.quill.samples.Throwing";
constexpr const char16_t* kMissingService = u"com.brix.quill.samples.Missing";

// A service manager in front of another that records every name asked of it.
class ORecordingManager : public XMultiServiceFactory, public OWeakObject {
 public:
  explicit ORecordingManager(XMultiServiceFactoryRef inner) : inner_(std::move(inner)) {}
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XMultiServiceFactory>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  XInterfaceRef createInstance(const OUString& name) override {
    asked.push_back(host::toUtf8(name));
    if (name == OUString(kThrowingService)) throw IOException(OUString(u"the manager failed"), XInterfaceRef());
    return inner_->createInstance(name);
  }
  Sequence<OUString> getAvailableServiceNames() override { return inner_->getAvailableServiceNames(); }

  std::vector<std::string> asked;

 private:
  XMultiServiceFactoryRef inner_;
};

class AllowList : public ::testing::Test {
 protected:
  void SetUp() override {
    stm_ = &host_.loadModule(STM_MODULE_PATH);
    host_.loadModule(STM_SAMPLES_MODULE_PATH);
    recorder_ = Reference<ORecordingManager>(new ORecordingManager(host_.serviceFactory()));
    pipeOut_ = XOutputStreamRef(host_.createInstance(OUString(kPipe)), kQuery);
    XInterfaceRef markable = host_.createInstance(OUString(kMarkableOut));
    XActiveDataSourceRef(markable, kQuery)->setOutputStream(pipeOut_);
    writer_ = XObjectOutputStreamRef(host_.createInstance(OUString(kObjectOut)), kQuery);
    XActiveDataSourceRef(writer_, kQuery)->setOutputStream(XOutputStreamRef(markable, kQuery));
  }
  void TearDown() override {
    // Closing clears the chain links, which hold the streams in both directions.
    try {
      writer_->closeOutput();
    } catch (const NotConnectedException&) {
      // closed by the test
    }
    for (XObjectInputStreamRef& reader : readers_) reader->closeInput();
    readers_.clear();
    writer_.clear();
    pipeOut_.clear();
  }

  XPersistObjectRef node(INT32 value, const XPersistObjectRef& next = XPersistObjectRef()) {
    XSampleNodeRef n(host_.createInstance(OUString(samples::kNodeServiceName)), kQuery);
    n->setValue(value);
    n->setLabel(OUString(u"n"));
    n->setNext(next);
    return XPersistObjectRef(n, kQuery);
  }
  XPersistObjectRef group(const std::vector<XPersistObjectRef>& members) {
    XSampleGroupRef g(host_.createInstance(OUString(samples::kGroupServiceName)), kQuery);
    for (const XPersistObjectRef& m : members) g->addMember(m);
    return XPersistObjectRef(g, kQuery);
  }

  // Writes the objects, one top-level record each, and closes the writing side.
  void write(const std::vector<XPersistObjectRef>& objects) {
    for (const XPersistObjectRef& o : objects) writer_->writeObject(o);
    writer_->closeOutput();
  }

  // A reader of the pipe's bytes through a new stream factory of `list`.
  XObjectInputStreamRef reader(const host::OAllowList& list) {
    XObjectInputStreamRef in = host::createAllowListedObjectInputStream(*stm_, host_.serviceManager(), list);
    XInterfaceRef markable = host_.createInstance(OUString(kMarkableIn));
    XActiveDataSinkRef(markable, kQuery)->setInputStream(XInputStreamRef(pipeOut_, kQuery));
    XActiveDataSinkRef(in, kQuery)->setInputStream(XInputStreamRef(markable, kQuery));
    readers_.push_back(in);
    return in;
  }

  host::OAllowList nodesOnly(host::ObjectLimits limits = {}) {
    return host::OAllowList(XMultiServiceFactoryRef(recorder_.get()), {OUString(samples::kNodeServiceName)}, limits);
  }

  static INT32 valueOf(const XPersistObjectRef& object) {
    XSampleNodeRef n(object, kQuery);
    return n.is() ? n->getValue() : -1;
  }

  host::Host host_;
  const host::OModule* stm_ = nullptr;
  Reference<ORecordingManager> recorder_;
  XOutputStreamRef pipeOut_;
  XObjectOutputStreamRef writer_;
  std::vector<XObjectInputStreamRef> readers_;
};

TEST_F(AllowList, CreatesTheAllowedServicesAndPassesOverTheOthers) {
  // A node, a group of two nodes, then a node that refers to a node.
  write({node(1), group({node(2), node(3)}), node(4, node(5))});
  host::OAllowList list = nodesOnly();
  XObjectInputStreamRef in = reader(list);

  EXPECT_EQ(valueOf(in->readObject()), 1);
  // The group is not on the list: its record, members included, is passed
  // over, and the nodes inside it are never asked for.
  EXPECT_THROW(in->readObject(), WrongFormatException);
  XPersistObjectRef last = in->readObject();
  EXPECT_EQ(valueOf(last), 4);
  EXPECT_EQ(valueOf(XSampleNodeRef(last, kQuery)->getNext()), 5);
  EXPECT_THROW(in->readObject(), UnexpectedEOFException);

  EXPECT_EQ(recorder_->asked, (std::vector<std::string>{"com.brix.quill.samples.Node", "com.brix.quill.samples.Node",
                                                        "com.brix.quill.samples.Node"}));
  host::AllowListCounts counts = list.counts();
  EXPECT_EQ(counts.created, 3);
  EXPECT_EQ(counts.refused, 1);
  EXPECT_EQ(counts.overLimit, 0);
}

TEST_F(AllowList, AnEmptyListCreatesNothingAndReadsEveryRecordToItsEnd) {
  write({group({node(1)}), node(2), XPersistObjectRef()});
  host::OAllowList list(XMultiServiceFactoryRef(recorder_.get()), {});
  XObjectInputStreamRef in = reader(list);
  EXPECT_THROW(in->readObject(), WrongFormatException);
  EXPECT_THROW(in->readObject(), WrongFormatException);
  EXPECT_FALSE(in->readObject().is());  // the null record after them is read as usual
  EXPECT_TRUE(recorder_->asked.empty());
  EXPECT_EQ(list.counts().refused, 2);
}

TEST_F(AllowList, AStreamOverItsLimitIsRefusedFromThenOn) {
  write({node(1), node(2), node(3), node(4)});
  host::OAllowList list = nodesOnly({.perStream = 2});
  XObjectInputStreamRef in = reader(list);
  EXPECT_EQ(valueOf(in->readObject()), 1);
  EXPECT_EQ(valueOf(in->readObject()), 2);
  try {
    in->readObject();
    ADD_FAILURE() << "the third object was created";
  } catch (const WrongFormatException&) {
    ADD_FAILURE() << "a limit must not look like an unknown service";
  } catch (const IOException& e) {
    EXPECT_EQ(host::toUtf8(e.Message), "allow-list: more objects than its limit");
    EXPECT_STREQ(e.what(),
                 "IOException: allow-list: more objects than its limit (the limit of 2 per stream; refused "
                 "\"com.brix.quill.samples.Node\": on the allow-list, but over its limit)");
  }
  EXPECT_EQ(recorder_->asked.size(), 2u);
  EXPECT_EQ(list.counts().overLimit, 1);
  // Every later call of the same stream factory is refused too.
  XMultiServiceFactoryRef factory = list.newStreamFactory();
  EXPECT_TRUE(factory->createInstance(OUString(samples::kNodeServiceName)).is());
  EXPECT_TRUE(factory->createInstance(OUString(samples::kNodeServiceName)).is());
  EXPECT_THROW(factory->createInstance(OUString(samples::kNodeServiceName)), IOException);
  EXPECT_THROW(factory->createInstance(OUString(samples::kNodeServiceName)), IOException);
  // A name off the list is still answered with an empty reference.
  EXPECT_FALSE(factory->createInstance(OUString(samples::kGroupServiceName)).is());
}

TEST_F(AllowList, TheTotalLimitIsSharedByTheStreamsOfOneList) {
  host::OAllowList list = nodesOnly({.total = 3});
  XMultiServiceFactoryRef first = list.newStreamFactory();
  XMultiServiceFactoryRef second = list.newStreamFactory();
  const OUString name(samples::kNodeServiceName);
  EXPECT_TRUE(first->createInstance(name).is());
  EXPECT_TRUE(second->createInstance(name).is());
  EXPECT_TRUE(first->createInstance(name).is());
  EXPECT_THROW(second->createInstance(name), IOException);
  EXPECT_THROW(first->createInstance(name), IOException);
  EXPECT_EQ(list.counts().created, 3);
  EXPECT_EQ(list.counts().overLimit, 2);
}

// Only objects made count against a limit: an allowed name that the wrapped
// manager does not create, with an empty reference or an exception, gives its
// place back, so the budget bounds what the reader holds.
TEST_F(AllowList, ACreationThatMakesNothingTakesNothingFromTheLimits) {
  const OUString node(samples::kNodeServiceName);
  const OUString missing(kMissingService);
  const OUString throwing(kThrowingService);
  struct Case {
    const char* what;
    host::ObjectLimits limits;
  };
  const Case cases[] = {
      {"per stream", {.perStream = 1}},
      {"in total", {.total = 1}},
      {"both", {.perStream = 1, .total = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host::OAllowList list(XMultiServiceFactoryRef(recorder_.get()), {node, missing, throwing}, c.limits);
    XMultiServiceFactoryRef factory = list.newStreamFactory();
    EXPECT_FALSE(factory->createInstance(missing).is());
    EXPECT_THROW(factory->createInstance(throwing), IOException);
    EXPECT_TRUE(factory->createInstance(node).is());
    host::AllowListCounts counts = list.counts();
    EXPECT_EQ(counts.created, 1);
    EXPECT_EQ(counts.failed, 2);
    EXPECT_EQ(counts.overLimit, 0);
    // The one object made uses the budget up: the next allowed name is over
    // the limit, whether it could be made or not, and stays so.
    EXPECT_THROW(factory->createInstance(missing), IOException);
    EXPECT_THROW(factory->createInstance(node), IOException);
    EXPECT_EQ(list.counts().overLimit, 2);
    EXPECT_EQ(list.counts().created, 1);
  }
}

// Through a reader: records of an allowed name that cannot be made are passed
// over without using up the stream's budget of one object.
TEST_F(AllowList, RecordsOfAnAllowedNameThatCannotBeMadeLeaveTheBudgetForTheOthers) {
  write({node(1)});
  host::OAllowList list(XMultiServiceFactoryRef(recorder_.get()),
                        {OUString(samples::kNodeServiceName), OUString(kMissingService)}, {.perStream = 1});
  XMultiServiceFactoryRef factory = list.newStreamFactory();
  EXPECT_FALSE(factory->createInstance(OUString(kMissingService)).is());
  XObjectInputStreamRef in = reader(list);
  EXPECT_EQ(valueOf(in->readObject()), 1);
  EXPECT_EQ(list.counts().created, 1);
  EXPECT_EQ(list.counts().overLimit, 0);
}

// Each refusal says which it is: a name off the list, a name on it that no
// factory is registered for, and a name over the limit, whose cause quotes
// the name as every cause quotes a name from the data.
TEST_F(AllowList, EachRefusalSaysWhichItIs) {
  const std::string odd = "com.brix.quill.samples.Node\"\n";
  write({node(1), group({}), node(2)});
  host::OAllowList list(XMultiServiceFactoryRef(recorder_.get()),
                        {OUString(samples::kNodeServiceName), OUString(kMissingService)}, {.perStream = 1});
  XObjectInputStreamRef in = reader(list);
  const auto what = [](const std::function<void()>& call) {
    try {
      call();
      return std::string();
    } catch (const Exception& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(valueOf(in->readObject()), 1);
  EXPECT_EQ(what([&] { in->readObject(); }),
            "WrongFormatException (the record of \"com.brix.quill.samples.Group\" names a service that the reader's "
            "service manager declines: not on the reader's allow-list)");
  EXPECT_EQ(what([&] { in->readObject(); }),
            "IOException: allow-list: more objects than its limit (the limit of 1 per stream; refused "
            "\"com.brix.quill.samples.Node\": on the allow-list, but over its limit)");

  // Read directly through a stream factory: an allowed name without a
  // factory is passed over as such, and a name over the limit with a quote
  // and a line break in it cannot forge the cause.
  host::OAllowList open(XMultiServiceFactoryRef(recorder_.get()), {OUString(kMissingService), host::fromUtf8(odd)},
                        {.perStream = 0});
  XMultiServiceFactoryRef factory = open.newStreamFactory();
  XCreationRefusalRef refusal(factory, kQuery);
  ASSERT_TRUE(refusal.is());
  EXPECT_TRUE(refusal->refusalOf(OUString(kMissingService)).isEmpty());
  EXPECT_EQ(host::toUtf8(refusal->refusalOf(OUString(samples::kGroupServiceName))), "not on the reader's allow-list");
  EXPECT_EQ(what([&] { factory->createInstance(host::fromUtf8(odd)); }),
            "IOException: allow-list: more objects than its limit (the limit of 0 per stream; refused "
            "\"com.brix.quill.samples.Node\\\"\\x0A\": on the allow-list, but over its limit)");
}

TEST_F(AllowList, ListsOnlyTheAllowedNamesThatTheManagerOffers) {
  host::OAllowList list(XMultiServiceFactoryRef(recorder_.get()),
                        {OUString(samples::kGroupServiceName), OUString(u"com.brix.quill.samples.Missing")});
  Sequence<OUString> names = list.newStreamFactory()->getAvailableServiceNames();
  ASSERT_EQ(names.getLen(), 1);
  EXPECT_EQ(names[0], OUString(samples::kGroupServiceName));
}

TEST_F(AllowList, RefusesAMissingManagerAndLimitsBelowUnlimited) {
  EXPECT_THROW(host::OAllowList(XMultiServiceFactoryRef(), {}), IllegalArgumentException);
  EXPECT_THROW(nodesOnly({.perStream = -2}), IllegalArgumentException);
  EXPECT_THROW(nodesOnly({.total = -5}), IllegalArgumentException);
  host::OAllowList none = nodesOnly({.perStream = 0});
  EXPECT_THROW(none.newStreamFactory()->createInstance(OUString(samples::kNodeServiceName)), IOException);
}

TEST_F(AllowList, CreatesAServiceWithAManagerOfTheCallersChoice) {
  // Any service of the module can be made with another manager; names that
  // nobody registered give an empty reference.
  host::OAllowList list = nodesOnly();
  XInterfaceRef pipe =
      host::createInstanceWithManager(*stm_, host_.serviceManager(), OUString(kPipe), list.newStreamFactory());
  EXPECT_TRUE(XInputStreamRef(pipe, kQuery).is());
  EXPECT_FALSE(host::createInstanceWithManager(*stm_, host_.serviceManager(), OUString(u"com.brix.quill.io.None"),
                                               list.newStreamFactory())
                   .is());
  // The samples module does not implement the object input stream.
  const host::OModule& samplesModule = host_.loadModule(STM_SAMPLES_MODULE_PATH);
  EXPECT_FALSE(host::createInstanceWithManager(samplesModule, host_.serviceManager(), OUString(kObjectIn),
                                               list.newStreamFactory())
                   .is());
  EXPECT_THROW(host::createAllowListedObjectInputStream(samplesModule, host_.serviceManager(), list), IOException);
}

}  // namespace
