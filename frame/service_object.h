// OServiceObject: what the seven service classes share.
//
// Holds the three members that every service object has (serviceManager,
// successor, predecessor) and implements, once for all classes, the chaining
// rule of XConnectable, the service information of XServiceInfo and the class
// description cache. A service class derives from its stream interfaces and
// then from OServiceObject, and answers queryInterface itself.
//
// Thread-safety: the links are not locked; callers that change a chain from
// several threads order the changes themselves. getIdlClasses holds the
// runtime's global mutex.
#pragma once

#include <array>

#include "frame/runtime.h"

namespace stm {

// The process-wide description of one class, made on first use and released
// when the library is unloaded.
struct ClassDescriptionCache {
  XIdlClassRef description;
  bool created = false;
};

// The constant facts of one service class.
struct ServiceClass {
  OUString (*implementationName)();
  OUString (*serviceName)();
  Sequence<OUString> (*supportedServiceNames)();
  // Interfaces that the class description lists, in order; unused slots null.
  std::array<const InterfaceReflection* (*)(), 5> describedInterfaces;
  ClassDescriptionCache* cache;
};

class OServiceObject : public XConnectable, public XServiceInfo, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS

  // Chaining rule: a link that changes to a non-empty neighbour tells that
  // neighbour to link back; setting the same object again calls nobody.
  // Exceptions of the neighbour pass through after this link has changed.
  void setPredecessor(const XConnectableRef& predecessor) override;
  XConnectableRef getPredecessor() override { return predecessor; }
  void setSuccessor(const XConnectableRef& successor) override;
  XConnectableRef getSuccessor() override { return successor; }

  OUString getImplementationName() override { return class_.implementationName(); }
  // True only for the service name (compared through getSupportedServiceNames).
  bool supportsService(const OUString& serviceName) override;
  Sequence<OUString> getSupportedServiceNames() override { return class_.supportedServiceNames(); }

  // One element: the class's cached description.
  Sequence<XIdlClassRef> getIdlClasses() override;

 protected:
  OServiceObject(const XMultiServiceFactoryRef& serviceManager, const ServiceClass& serviceClass)
      : serviceManager(serviceManager), class_(serviceClass) {}
  ~OServiceObject() override = default;

  // Answers XConnectable and XServiceInfo; the classes place these tests in
  // their own order of testing.
  bool queryConnectable(const Uik& key, XInterfaceRef& out) { return answerQuery<XConnectable>(key, out, this); }
  bool queryServiceInfo(const Uik& key, XInterfaceRef& out) { return answerQuery<XServiceInfo>(key, out, this); }

  XMultiServiceFactoryRef serviceManager;
  XConnectableRef successor;
  XConnectableRef predecessor;

 private:
  const ServiceClass& class_;
};

}  // namespace stm

// Defines the three name functions of class `Class` from its two names.
#define STM_DEFINE_SERVICE_NAMES(Class, implementation, service)                 \
  ::tarn::OUString Class##_getImplementationName() { return ::tarn::OUString(implementation); } \
  ::tarn::OUString Class##_getServiceName() { return ::tarn::OUString(service); } \
  ::tarn::Sequence<::tarn::OUString> Class##_getSupportedServiceNames() {         \
    ::tarn::OUString name = Class##_getServiceName();                             \
    return ::tarn::Sequence<::tarn::OUString>(&name, 1);                          \
  }

// Declares the four static functions of class `Class`.
#define STM_DECLARE_SERVICE_FUNCTIONS(Class)                                          \
  ::tarn::XInterfaceRef Class##_CreateInstance(const ::tarn::XMultiServiceFactoryRef&); \
  ::tarn::OUString Class##_getImplementationName();                                   \
  ::tarn::OUString Class##_getServiceName();                                          \
  ::tarn::Sequence<::tarn::OUString> Class##_getSupportedServiceNames();
