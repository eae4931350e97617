// OServiceObject: what the seven service classes share.
//
// Holds the three members that every service object has (serviceManager,
// successor, predecessor) and implements, once for all classes, the chaining
// rule of XConnectable, the service information of XServiceInfo and the class
// description cache. A service class derives from its stream interfaces and
// then from OServiceObject, and answers queryInterface itself with answerQuery
// (tarn/implementation.h) in its own order of testing.
//
// Thread-safety: the links are not locked; callers that change a chain from
// several threads order the changes themselves. getIdlClasses holds the
// runtime's global mutex.
#pragma once

#include <array>

#include "component/component.h"
#include "frame/runtime.h"

namespace stm {

// The process-wide description of one class, made on first use and released
// when the library is unloaded.
struct ClassDescriptionCache {
  XIdlClassRef description;
  bool created = false;
};

// The interfaces that a class description lists, in order; unused slots null.
using DescribedInterfaces = std::array<const InterfaceReflection* (*)(), 5>;

template <class... Interfaces>
constexpr DescribedInterfaces describedInterfaces() {
  static_assert(sizeof...(Interfaces) <= std::tuple_size_v<DescribedInterfaces>);
  return DescribedInterfaces{&Interfaces::getStaticReflection...};
}

// One service class: its row of the module's service table (names and create
// function, which the entry points read through component/component.h), and what
// the class's static functions and every object of the class read besides.
struct ServiceClass : component::ServiceRow {
  DescribedInterfaces describedInterfaces;
  // Written only under the runtime's global mutex (getIdlClasses).
  mutable ClassDescriptionCache cache;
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

  OUString getImplementationName() override { return serviceClass.getImplementationName(); }
  // True only for the service name (compared through getSupportedServiceNames).
  bool supportsService(const OUString& serviceName) override;
  Sequence<OUString> getSupportedServiceNames() override { return serviceClass.getSupportedServiceNames(); }

  // One element: the class's cached description.
  Sequence<XIdlClassRef> getIdlClasses() override;

 protected:
  OServiceObject(const XMultiServiceFactoryRef& serviceManager, const ServiceClass& serviceClass)
      : serviceManager(serviceManager), serviceClass(serviceClass) {}
  ~OServiceObject() override = default;

  XMultiServiceFactoryRef serviceManager;
  XConnectableRef successor;
  XConnectableRef predecessor;

 private:
  const ServiceClass& serviceClass;
};

}  // namespace stm

// Declares the row and the four static functions of class `Class`.
#define STM_DECLARE_SERVICE_FUNCTIONS(Class)                                            \
  extern const ::stm::ServiceClass Class##_serviceClass;                                \
  ::tarn::XInterfaceRef Class##_CreateInstance(const ::tarn::XMultiServiceFactoryRef&); \
  ::tarn::OUString Class##_getImplementationName();                                     \
  ::tarn::OUString Class##_getServiceName();                                            \
  ::tarn::Sequence<::tarn::OUString> Class##_getSupportedServiceNames();

// Defines the row of class `Class` from its two names and the interfaces that
// its class description lists, and the four static functions from the row.
#define STM_DEFINE_SERVICE(Class, implementation, service, ...)                                             \
  const ::stm::ServiceClass Class##_serviceClass{                                                           \
      {implementation, service, &Class##_CreateInstance}, ::stm::describedInterfaces<__VA_ARGS__>(), {}};   \
  ::tarn::XInterfaceRef Class##_CreateInstance(const ::tarn::XMultiServiceFactoryRef& serviceManager) {     \
    return ::component::createInstance<Class>(serviceManager);                                              \
  }                                                                                                         \
  ::tarn::OUString Class##_getImplementationName() { return Class##_serviceClass.getImplementationName(); } \
  ::tarn::OUString Class##_getServiceName() { return Class##_serviceClass.getServiceName(); }               \
  ::tarn::Sequence<::tarn::OUString> Class##_getSupportedServiceNames() {                                   \
    return Class##_serviceClass.getSupportedServiceNames();                                                 \
  }
