// What the tests of the component frame and of the host share: the library's service table as
// the host sees it, and a fixture that loads the built module into a host.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "host/host.h"
#include "host/text.h"
#include "tarn/exceptions.h"
#include "tarn/idl_class.h"
#include "tarn/streams.h"

namespace frametest {

using tarn::OUString;
using tarn::XInterfaceRef;

struct ServiceNames {
  const char16_t* implementation;
  const char16_t* service;
};

// The library's seven services, in the order of factory lookup and registration.
inline constexpr std::array<ServiceNames, 7> kServices{{
    {u"com.brix.quill.comp.extensions.stm.Pipe", u"com.brix.quill.io.Pipe"},
    {u"com.brix.quill.comp.extensions.stm.DataInputStream", u"com.brix.quill.io.DataInputStream"},
    {u"com.brix.quill.comp.extensions.stm.DataOutputStream", u"com.brix.quill.io.DataOutputStream"},
    {u"com.brix.quill.extensions.stm.MarkableOutputStream", u"com.brix.quill.io.MarkableOutputStream"},
    {u"com.brix.quill.comp.extensions.stm.MarkableInputStream", u"com.brix.quill.io.MarkableInputStream"},
    {u"com.brix.quill.comp.extensions.stm.ObjectInputStream", u"com.brix.quill.io.ObjectInputStream"},
    {u"com.brix.quill.comp.extensions.stm.ObjectOutputStream", u"com.brix.quill.io.ObjectOutputStream"},
}};

inline std::string utf8(const OUString& s) { return host::toUtf8(s); }
inline std::string utf8(const char16_t* s) { return host::toUtf8(OUString(s)); }

// A host with the library's module loaded and registered.
class LoadedModule : public ::testing::Test {
 protected:
  void SetUp() override { module = &host.loadModule(STM_MODULE_PATH); }

  // A new object of `service`, created through the service manager.
  XInterfaceRef create(const char16_t* service) {
    XInterfaceRef object = host.createInstance(OUString(service));
    EXPECT_TRUE(object.is()) << utf8(service);
    return object;
  }

  host::Host host;
  const host::OModule* module = nullptr;
};

// The OWeakObject behind any interface of a counted object.
inline tarn::OWeakObject* weakObjectOf(const XInterfaceRef& r) {
  return static_cast<tarn::OWeakObject*>(r->getImplementation());
}

}  // namespace frametest
