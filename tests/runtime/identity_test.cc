// Interface identities: derived from the interface's full name, the library's
// own kept as modules built earlier know them, and a second full name with a
// key already in use refused when it is first used.
#include <gtest/gtest.h>

#include <string>

#include "samples/sample_interfaces.h"
#include "tarn/exceptions.h"
#include "tarn/idl_class.h"
#include "tarn/implementation.h"
#include "tarn/services.h"
#include "tarn/streams.h"
#include "tarn/weak_object.h"

namespace {

using namespace tarn;

// The keys of the library's interfaces are those that modules built with the
// numbered scheme use: written out here, so that no change of the scheme can
// move them unnoticed.
TEST(InterfaceIdentity, TheLibrarysInterfacesKeepTheirKeys) {
  const auto numbered = [](uint32_t serial) {
    return Uik{0x5f3a0000u + serial, 0x7b21, 0x44c0, 0x9e1d2c3bu, 0x0a17f000u + serial};
  };
  const struct {
    const char* name;
    const Uik& uik;
    uint32_t serial;
  } kept[] = {
      {"XInterface", XInterface::getStaticUik(), 1},
      {"XIdlClass", XIdlClass::getStaticUik(), 2},
      {"XInputStream", XInputStream::getStaticUik(), 10},
      {"XOutputStream", XOutputStream::getStaticUik(), 11},
      {"XConnectable", XConnectable::getStaticUik(), 12},
      {"XMarkableStream", XMarkableStream::getStaticUik(), 13},
      {"XActiveDataSource", XActiveDataSource::getStaticUik(), 14},
      {"XActiveDataSink", XActiveDataSink::getStaticUik(), 15},
      {"XDataInputStream", XDataInputStream::getStaticUik(), 16},
      {"XDataOutputStream", XDataOutputStream::getStaticUik(), 17},
      {"XObjectInputStream", XObjectInputStream::getStaticUik(), 18},
      {"XObjectOutputStream", XObjectOutputStream::getStaticUik(), 19},
      {"XPersistObject", XPersistObject::getStaticUik(), 20},
      {"XServiceInfo", XServiceInfo::getStaticUik(), 30},
      {"XMultiServiceFactory", XMultiServiceFactory::getStaticUik(), 31},
      {"XSingleServiceFactory", XSingleServiceFactory::getStaticUik(), 32},
      {"XRegistryKey", XRegistryKey::getStaticUik(), 33},
  };
  for (const auto& k : kept) EXPECT_EQ(k.uik, numbered(k.serial)) << k.name;
}

// Derived keys differ by full name (the module counts, not only the
// interface's own name), and never take a reserved key's form.
static_assert(identity::uikOf("org.example.a.XCounter") != identity::uikOf("org.example.b.XCounter"));
static_assert(identity::uikOf("org.example.XCounter") != identity::uikOf("org.example.XCounted"));
static_assert(identity::uikOf("com.brix.quill.io.XPersistObject") == identity::reservedUik(20));

TEST(InterfaceIdentity, DerivedKeysAreApartFromTheReservedOnes) {
  // The library's interface that came after the numbered scheme has a
  // derived key too.
  for (const Uik& derived : {samples::XSampleNode::getStaticUik(), samples::XSampleGroup::getStaticUik(),
                             XCreationRefusal::getStaticUik()}) {
    EXPECT_EQ(derived.data3 >> 12, 5);
    EXPECT_NE(derived.data3, identity::reservedUik(0).data3);
  }
  EXPECT_NE(samples::XSampleNode::getStaticUik(), samples::XSampleGroup::getStaticUik());
}

// The collision of the numbered scheme: an interface of a component's own
// that has the key of XPersistObject. Its key is written by hand here, as no
// full name derives it.
class XCounter : public XInterface {
 public:
  static const Uik& getStaticUik() {
    static const Uik k = registeredIdentity("test.runtime.XCounter", XPersistObject::getStaticUik());
    return k;
  }
  virtual INT32 count() = 0;

 protected:
  ~XCounter() = default;
};

class OCounter : public XCounter, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XCounter>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  INT32 count() override { return 1; }
};

TEST(InterfaceIdentity, ASecondInterfaceWithAKeyInUseIsRefusedWhenFirstQueried) {
  Reference<OCounter> counter(new OCounter);
  // Before, the counter answered as a persistable object, and calls went to
  // the wrong table of virtual functions.
  try {
    XPersistObjectRef wrong(XInterfaceRef(static_cast<XCounter*>(counter.get())), kQuery);
    ADD_FAILURE() << "the counter answered for XPersistObject: " << wrong.is();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message.toUtf8(), "two interfaces have the same identity");
    EXPECT_EQ(e.Cause,
              "\"test.runtime.XCounter\" has the key 5f3a0014-7b21-44c0-9e1d2c3b-0a17f014 of "
              "\"com.brix.quill.io.XPersistObject\": give one of them another full name (TARN_INTERFACE_IDENTITY)");
  }
  // It stays refused, at every use.
  EXPECT_THROW(XCounter::getStaticUik(), Exception);
}

TEST(InterfaceIdentity, TheSameFullNameAndKeyMayBeNotedAgain) {
  const Uik key = identity::uikOf("test.runtime.XNotedTwice");
  EXPECT_EQ(registeredIdentity("test.runtime.XNotedTwice", key), key);
  EXPECT_EQ(registeredIdentity("test.runtime.XNotedTwice", key), key);
  EXPECT_THROW(registeredIdentity("test.runtime.XOther", key), Exception);
}

}  // namespace
