// The rules that every one of the seven service objects follows: interface
// query, class description, service information, chaining and lifetime. Each
// test runs over the whole service table, one row a class; the objects are
// created through the service manager after the module is loaded, and, where
// a test says so, by the class's create function alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data/data_input.h"
#include "data/data_output.h"
#include "markable/markable_input.h"
#include "markable/markable_output.h"
#include "module_fixture.h"
#include "object/object_input.h"
#include "object/object_output.h"
#include "pipe/pipe.h"

namespace frametest {
namespace {

using tarn::InterfaceReflection;
using tarn::Sequence;
using tarn::Uik;
using tarn::XConnectableRef;

using UikOf = const Uik& (*)();
using ReflectionOf = const InterfaceReflection* (*)();

// Holds the address of the static key getter, not the key itself. The tables can therefore compare
// entries as plain pointers, and a key is fetched only when a test calls the entry.
template <class I>
constexpr UikOf uik = &I::getStaticUik;
// Works as uik does, for the reflection record: a test calls the entry to get the name and key
// that a class description should list.
template <class I>
constexpr ReflectionOf reflection = &I::getStaticReflection;

using CreateInstance = XInterfaceRef (*)(const tarn::XMultiServiceFactoryRef&);

// One row of expectations. The answered and described lists are kept apart because they differ:
// ODataInputStream answers five interfaces but lists four, as XInputStream is answered without
// being listed.
struct ClassFacts {
  // Becomes the suffix of the test names, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* className;
  // The service name creates the object under test; the implementation name is what the object and
  // its class description must report.
  ServiceNames names;
  // The class's create function, as the module's factory calls it.
  CreateInstance createInstance;
  // Every interface that the query answers besides XInterface.
  std::vector<UikOf> answered;
  // Pairs of interfaces whose queries yield the same sub-object.
  std::vector<std::pair<UikOf, UikOf>> sameSubObject;
  // The interfaces that the class description lists, in order.
  std::vector<ReflectionOf> described;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ClassFacts. Without it a failing test would print the parameter as raw bytes.
void PrintTo(const ClassFacts& facts, std::ostream* os) { *os << facts.className; }

using namespace tarn;

// Both suite instantiations below read this table. A row takes its names by index from kServices,
// so reordering that array would pair create functions with the wrong names.
const std::vector<ClassFacts>& classes() {
  // A local static is built on the first call, so the table is ready whichever static initializer
  // asks for it first.
  static const std::vector<ClassFacts> facts{
      {"OPipeImpl",
       kServices[0],
       stm::OPipeImpl_CreateInstance,
       {uik<XInputStream>, uik<XOutputStream>, uik<XConnectable>, uik<XServiceInfo>},
       {},
       {reflection<XInputStream>, reflection<XOutputStream>, reflection<XConnectable>, reflection<XServiceInfo>}},
      {"ODataInputStream",
       kServices[1],
       stm::ODataInputStream_CreateInstance,
       {uik<XInputStream>, uik<XDataInputStream>, uik<XConnectable>, uik<XActiveDataSink>, uik<XServiceInfo>},
       {{uik<XInputStream>, uik<XDataInputStream>}},
       {reflection<XDataInputStream>, reflection<XActiveDataSink>, reflection<XConnectable>, reflection<XServiceInfo>}},
      {"ODataOutputStream",
       kServices[2],
       stm::ODataOutputStream_CreateInstance,
       {uik<XOutputStream>, uik<XDataOutputStream>, uik<XConnectable>, uik<XActiveDataSource>, uik<XServiceInfo>},
       {{uik<XOutputStream>, uik<XDataOutputStream>}},
       {reflection<XDataOutputStream>, reflection<XActiveDataSource>, reflection<XConnectable>,
        reflection<XServiceInfo>}},
      {"OMarkableOutputStream",
       kServices[3],
       stm::OMarkableOutputStream_CreateInstance,
       {uik<XOutputStream>, uik<XMarkableStream>, uik<XActiveDataSource>, uik<XConnectable>, uik<XServiceInfo>},
       {},
       {reflection<XOutputStream>, reflection<XActiveDataSource>, reflection<XMarkableStream>, reflection<XConnectable>,
        reflection<XServiceInfo>}},
      {"OMarkableInputStream",
       kServices[4],
       stm::OMarkableInputStream_CreateInstance,
       {uik<XInputStream>, uik<XMarkableStream>, uik<XActiveDataSink>, uik<XConnectable>, uik<XServiceInfo>},
       {},
       {reflection<XInputStream>, reflection<XActiveDataSink>, reflection<XMarkableStream>, reflection<XConnectable>,
        reflection<XServiceInfo>}},
      {"OObjectInputStream",
       kServices[5],
       stm::OObjectInputStream_CreateInstance,
       {uik<XObjectInputStream>, uik<XMarkableStream>, uik<XServiceInfo>, uik<XInputStream>, uik<XDataInputStream>,
        uik<XConnectable>, uik<XActiveDataSink>},
       {{uik<XInputStream>, uik<XDataInputStream>}},
       {reflection<XObjectInputStream>, reflection<XActiveDataSink>, reflection<XMarkableStream>,
        reflection<XConnectable>, reflection<XServiceInfo>}},
      {"OObjectOutputStream",
       kServices[6],
       stm::OObjectOutputStream_CreateInstance,
       {uik<XObjectOutputStream>, uik<XMarkableStream>, uik<XServiceInfo>, uik<XOutputStream>, uik<XDataOutputStream>,
        uik<XConnectable>, uik<XActiveDataSource>},
       {{uik<XOutputStream>, uik<XDataOutputStream>}},
       {reflection<XObjectOutputStream>, reflection<XActiveDataSource>, reflection<XMarkableStream>,
        reflection<XConnectable>, reflection<XServiceInfo>}},
  };
  return facts;
}

// Every interface key the runtime knows besides XInterface.
const std::vector<UikOf>& allInterfaces() {
  // The query test walks this list, not the rows, so an interface that a row names but this list
  // lacks would go unchecked. For the pipe, 4 of the 16 keys must be answered and 12 refused.
  static const std::vector<UikOf> all{
      uik<XInputStream>,       uik<XOutputStream>,        uik<XConnectable>,          uik<XMarkableStream>,
      uik<XActiveDataSource>,  uik<XActiveDataSink>,      uik<XDataInputStream>,      uik<XDataOutputStream>,
      uik<XObjectInputStream>, uik<XObjectOutputStream>,  uik<XPersistObject>,        uik<XServiceInfo>,
      uik<XIdlClass>,          uik<XMultiServiceFactory>, uik<XSingleServiceFactory>, uik<XRegistryKey>,
  };
  return all;
}

class ServiceObjects : public LoadedModule, public ::testing::WithParamInterface<ClassFacts> {
 protected:
  // Makes a new object on each call. A failed creation is recorded as a failure but does not stop
  // the test, which is why callers assert the reference before using it.
  XInterfaceRef make() { return create(GetParam().names.service); }
};

std::string className(const ::testing::TestParamInfo<ClassFacts>& info) { return info.param.className; }

// The parameters are copied from the table, and className supplies the suffix in place of a
// running index.
INSTANTIATE_TEST_SUITE_P(AllSeven, ServiceObjects, ::testing::ValuesIn(classes()), className);

// ---- Lifetime

TEST_P(ServiceObjects, NewObjectIsHeldOnlyByTheReturnedReference) {
  XInterfaceRef object = make();
  ASSERT_TRUE(object.is());
  // weakObjectOf returns a plain pointer and takes no count, so looking at the count does not
  // change it.
  EXPECT_EQ(weakObjectOf(object)->referenceCount(), 1);
}

// An object made by the create function alone, with no service manager, is
// the same class as one made through the module.
TEST_P(ServiceObjects, CreateFunctionNeedsNoServiceManager) {
  XInterfaceRef object = GetParam().createInstance(tarn::XMultiServiceFactoryRef());
  ASSERT_TRUE(object.is());
  // Has to come before the query for XServiceInfo, whose reference adds a count of its own.
  EXPECT_EQ(weakObjectOf(object)->referenceCount(), 1);
  XServiceInfoRef info(object, kQuery);
  ASSERT_TRUE(info.is());
  EXPECT_EQ(utf8(info->getImplementationName()), utf8(GetParam().names.implementation));
}

// ---- Interface query

TEST_P(ServiceObjects, QueryAnswersExactlyTheListedInterfaces) {
  XInterfaceRef object = make();
  ASSERT_TRUE(object.is());
  // A second object, so that a refused query which clears or overwrites its output shows up. Being
  // separate, it also leaves the count of the object under test alone.
  const XInterfaceRef sentinel = make();
  for (UikOf key : allInterfaces()) {
    const bool listed =
        std::find(GetParam().answered.begin(), GetParam().answered.end(), key) != GetParam().answered.end();
    // Declared inside the loop so that its count is given back before the next key. The expected
    // count is thus 2 on each pass instead of growing with the answers.
    XInterfaceRef out = sentinel;
    const bool answered = object->queryInterface(key(), out);
    EXPECT_EQ(answered, listed) << "interface serial " << (key().data1 & 0xffff);
    if (listed) {
      ASSERT_TRUE(out.is());
      EXPECT_TRUE(out == object);                            // a sub-object of the same object
      EXPECT_EQ(weakObjectOf(object)->referenceCount(), 2);  // `object` and the count `out` took
    } else {
      // Compares raw pointers: a refused query must leave the caller's reference exactly as it
      // was.
      EXPECT_EQ(out.get(), sentinel.get());
    }
  }
  XInterfaceRef identity;
  // XInterface is not in the list above and is asked for separately. Both references must lead to
  // the same implementation object.
  EXPECT_TRUE(object->queryInterface(XInterface::getStaticUik(), identity));
  EXPECT_EQ(identity->getImplementation(), object->getImplementation());
}

TEST_P(ServiceObjects, DerivedAndBaseInterfaceYieldTheSameSubObject) {
  XInterfaceRef object = make();
  ASSERT_TRUE(object.is());
  // Rows with no pairs, such as the pipe's, pass through without a check.
  for (auto [base, derived] : GetParam().sameSubObject) {
    XInterfaceRef a;
    XInterfaceRef b;
    ASSERT_TRUE(object->queryInterface(base(), a));
    ASSERT_TRUE(object->queryInterface(derived(), b));
    // The raw addresses are compared because == also holds between different interfaces of one
    // object, as the query test relies on, and would prove nothing here.
    EXPECT_EQ(a.get(), b.get());
  }
}

TEST_P(ServiceObjects, AnsweredSubObjectsServeTheirInterface) {
  XInterfaceRef object = make();
  ASSERT_TRUE(object.is());
  XServiceInfoRef info(object, kQuery);
  ASSERT_TRUE(info.is());
  EXPECT_EQ(utf8(info->getImplementationName()), utf8(GetParam().names.implementation));
  XConnectableRef link(object, kQuery);
  ASSERT_TRUE(link.is());
  EXPECT_FALSE(link->getSuccessor().is());
  EXPECT_FALSE(link->getPredecessor().is());
  // The source and sink checks run only for classes that answer those interfaces; the pipe answers
  // neither and skips both.
  if (XActiveDataSourceRef source(object, kQuery); source.is()) {
    EXPECT_FALSE(source->getOutputStream().is());
  }
  if (XActiveDataSinkRef sink(object, kQuery); sink.is()) {
    EXPECT_FALSE(sink->getInputStream().is());
  }
}

// ---- Class description

TEST_P(ServiceObjects, ClassDescriptionIsSharedByTheClassAndListsItsInterfaces) {
  XInterfaceRef first = make();
  XInterfaceRef second = make();
  ASSERT_TRUE(first.is() && second.is());
  Sequence<XIdlClassRef> a = weakObjectOf(first)->getIdlClasses();
  Sequence<XIdlClassRef> b = weakObjectOf(second)->getIdlClasses();
  ASSERT_EQ(a.getLen(), 1);
  ASSERT_EQ(b.getLen(), 1);
  ASSERT_TRUE(a[0].is());
  // Equal addresses show that two objects of a class hand out one description, not two with equal
  // contents.
  EXPECT_EQ(a[0].get(), b[0].get());

  const XIdlClassRef& description = a[0];
  EXPECT_EQ(utf8(description->getName()), utf8(GetParam().names.implementation));
  EXPECT_TRUE(description->getBaseClass() == OWeakObject::getStaticIdlClass());
  const std::vector<ReflectionOf>& described = GetParam().described;
  // Must stop the test on a mismatch, since the loop below uses the expected size to index the
  // description.
  ASSERT_EQ(description->getInterfaceCount(), static_cast<INT32>(described.size()));
  for (size_t i = 0; i < described.size(); ++i) {
    const InterfaceReflection* listed = description->getInterface(static_cast<INT32>(i));
    EXPECT_STREQ(listed->name, described[i]()->name) << "position " << i;
    EXPECT_TRUE(listed->uik == described[i]()->uik) << "position " << i;
  }
}

// ---- Service information

TEST_P(ServiceObjects, SupportsOnlyItsServiceName) {
  // The object made here has no other holder; info alone keeps it alive for the rest of the test.
  XServiceInfoRef info(make(), kQuery);
  ASSERT_TRUE(info.is());
  const ServiceNames& names = GetParam().names;
  EXPECT_TRUE(info->supportsService(OUString(names.service)));
  EXPECT_FALSE(info->supportsService(OUString(names.implementation)));
  EXPECT_FALSE(info->supportsService(OUString()));
  // A longer name that starts with the right one catches a comparison that only looks at the
  // prefix.
  EXPECT_FALSE(info->supportsService(OUString(names.service) + OUString(u"X")));
  for (const ServiceNames& other : kServices) {
    // The view makes this a comparison of text. Comparing the two pointers would depend on where
    // the literals are stored.
    if (std::u16string_view(other.service) != names.service) {
      EXPECT_FALSE(info->supportsService(OUString(other.service)));
    }
  }
  Sequence<OUString> supported = info->getSupportedServiceNames();
  ASSERT_EQ(supported.getLen(), 1);
  EXPECT_EQ(utf8(supported[0]), utf8(names.service));
}

// ---- Chaining

// A neighbour that records the chaining calls made on it and follows the
// chaining rule itself, so that an exchange ends as between two services.
class RecordingConnectable : public XConnectable, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    if (key == XConnectable::getStaticUik()) {
      out = static_cast<XConnectable*>(this);
      return true;
    }
    return OWeakObject::queryInterface(key, out);
  }

  void setPredecessor(const XConnectableRef& r) override {
    // Recorded ahead of the failure and equality checks, so refused and repeated calls are counted
    // too.
    calls.push_back("setPredecessor");
    if (fail) throw IOException(OUString(u"refused"), XInterfaceRef());
    // Ends the exchange: when the neighbour calls back with a link that is already set, nothing
    // more is sent.
    if (r == predecessor) return;
    // The link is stored before the neighbour is called. In the other order the call back would
    // not find it set, and the two objects would call each other without end.
    predecessor = r;
    if (r.is()) r->setSuccessor(XConnectableRef(this));
  }
  XConnectableRef getPredecessor() override { return predecessor; }
  void setSuccessor(const XConnectableRef& r) override {
    calls.push_back("setSuccessor");
    if (fail) throw IOException(OUString(u"refused"), XInterfaceRef());
    if (r == successor) return;
    successor = r;
    if (r.is()) r->setPredecessor(XConnectableRef(this));
  }
  XConnectableRef getSuccessor() override { return successor; }

  // Drops both links without telling the neighbours, so it adds nothing to calls and cannot start
  // a new exchange.
  void unlink() {
    predecessor.clear();
    successor.clear();
  }

  std::vector<std::string> calls;
  bool fail = false;
  XConnectableRef predecessor;
  XConnectableRef successor;
};

using Calls = std::vector<std::string>;

// Sets one service object between two recording neighbours. The tests drive the service and read
// the neighbours' call lists to see what it sent.
class Chaining : public ServiceObjects {
 protected:
  void SetUp() override {
    // The module has to be loaded before make can create anything.
    ServiceObjects::SetUp();
    a = XConnectableRef(make(), kQuery);
  }
  void TearDown() override {
    // The links are counted both ways; let go of them so that nothing leaks.
    if (a.is()) {
      // An empty link is not passed on to the neighbour, so this frees only what the service
      // holds; the neighbours' own links are cleared below.
      a->setSuccessor(XConnectableRef());
      a->setPredecessor(XConnectableRef());
    }
    // Needed even when the service has already dropped its links, because a replaced or emptied
    // link leaves the old neighbour still holding the service.
    for (RecordingConnectable* n : {b, c}) n->unlink();
  }

  XConnectableRef a;
  // The plain pointers give the tests access to calls, fail and unlink. Ownership lies with bRef
  // and cRef, which must be declared after them because members are initialized in order of
  // declaration.
  RecordingConnectable* b = new RecordingConnectable();
  RecordingConnectable* c = new RecordingConnectable();
  XConnectableRef bRef{b};
  XConnectableRef cRef{c};
};

// A derived fixture is a suite of its own and needs its own instantiation; the ServiceObjects
// tests are not run again by it.
INSTANTIATE_TEST_SUITE_P(AllSeven, Chaining, ::testing::ValuesIn(classes()), className);

TEST_P(Chaining, SetSuccessorLinksTheNeighbourBackOnce) {
  ASSERT_TRUE(a.is());
  a->setSuccessor(bRef);
  EXPECT_TRUE(a->getSuccessor() == bRef);
  EXPECT_TRUE(b->getPredecessor() == a);
  EXPECT_EQ(b->calls, Calls{"setPredecessor"});  // the call back into a ended the exchange

  // Setting the same neighbour again must send nothing, so the list still has its one entry.
  a->setSuccessor(bRef);
  EXPECT_EQ(b->calls, Calls{"setPredecessor"});
}

TEST_P(Chaining, SetPredecessorLinksTheNeighbourBackOnce) {
  ASSERT_TRUE(a.is());
  a->setPredecessor(bRef);
  EXPECT_TRUE(a->getPredecessor() == bRef);
  EXPECT_TRUE(b->getSuccessor() == a);
  EXPECT_EQ(b->calls, Calls{"setSuccessor"});

  a->setPredecessor(bRef);
  EXPECT_EQ(b->calls, Calls{"setSuccessor"});
}

TEST_P(Chaining, ReplacingALinkLeavesTheOldNeighbourLinked) {
  ASSERT_TRUE(a.is());
  a->setSuccessor(bRef);
  a->setSuccessor(cRef);
  EXPECT_TRUE(a->getSuccessor() == cRef);
  EXPECT_TRUE(c->getPredecessor() == a);
  // The service does not notify the neighbour it drops, so b goes on naming it as predecessor.
  EXPECT_TRUE(b->getPredecessor() == a);
  EXPECT_EQ(b->calls, Calls{"setPredecessor"});
}

TEST_P(Chaining, EmptyLinkCallsNobody) {
  ASSERT_TRUE(a.is());
  a->setSuccessor(bRef);
  // The chain is now c, a, b, with one call recorded on each neighbour. Emptying both links must
  // leave those lists and the neighbours' links unchanged.
  a->setPredecessor(cRef);
  a->setSuccessor(XConnectableRef());
  a->setPredecessor(XConnectableRef());
  EXPECT_FALSE(a->getSuccessor().is());
  EXPECT_FALSE(a->getPredecessor().is());
  EXPECT_TRUE(b->getPredecessor() == a);
  EXPECT_TRUE(c->getSuccessor() == a);
  EXPECT_EQ(b->calls, Calls{"setPredecessor"});
  EXPECT_EQ(c->calls, Calls{"setSuccessor"});
}

TEST_P(Chaining, NeighbourExceptionPassesAfterTheLinkChanged) {
  ASSERT_TRUE(a.is());
  b->fail = true;
  EXPECT_THROW(a->setSuccessor(bRef), IOException);
  // The service stores the link before it calls the neighbour and does not roll it back. Here b
  // threw before storing anything, so the link exists on one side only.
  EXPECT_TRUE(a->getSuccessor() == bRef);
}

TEST_P(Chaining, TwoServicesOfTheClassLinkEachOther) {
  ASSERT_TRUE(a.is());
  XConnectableRef other(make(), kQuery);
  ASSERT_TRUE(other.is());
  a->setSuccessor(other);
  EXPECT_TRUE(other->getPredecessor() == a);
  // Clears the link back to a while the test can still reach this object; a keeps its own link
  // until TearDown.
  other->setPredecessor(XConnectableRef());
}

}  // namespace
}  // namespace frametest
