// The four entry points of a component module, defined from a table of the
// module's service classes.
//
// A component ships its services in a module of its own: a shared object
// that exports exactly the four functions of component/module_interface.h and
// nothing else. This header defines them from a description of the module
// (its service table, the rows that the smart lookup knows, its version
// record), so that every module answers a host in the same way; the
// library's own stream module is defined with it as well. Build the module
// with the CMake function stm_add_component, which keeps every other symbol
// of it hidden.
//
//   const component::ServiceRow kNote{u"com.example.comp.Note", u"com.example.Note",
//                                     &component::createInstance<ONote>};
//   const component::ServiceRow* const kServices[] = {&kNote};
//   const component::ModuleDescription kModule{kServices, {}, {"12:00:00", "Jan  1 2026", "1", 'a', "0"}};
//   STM_COMPONENT_ENTRY_POINTS(kModule)
#pragma once

#include <span>
#include <type_traits>

#include "component/module_interface.h"
#include "tarn/oustring.h"
#include "tarn/sequence.h"
#include "tarn/services.h"
#include "tarn/weak_object.h"

namespace component {

// One service class of a module: the name under which the module registers
// its factory, the name by which others ask for it, and the function that
// makes one object. A service class has exactly one of each.
struct ServiceRow {
  const char16_t* implementationName;
  const char16_t* serviceName;
  tarn::ComponentInstantiation createInstance;

  // Each call builds a new string or sequence.
  tarn::OUString getImplementationName() const { return tarn::OUString(implementationName); }
  tarn::OUString getServiceName() const { return tarn::OUString(serviceName); }
  // One element: the service name.
  tarn::Sequence<tarn::OUString> getSupportedServiceNames() const {
    tarn::OUString name = getServiceName();
    return tarn::Sequence<tarn::OUString>(&name, 1);
  }
};

// A create function for ServiceRow: a new `Service`, made with the service
// manager when it has a constructor that takes one and default-constructed
// otherwise, returned as the only reference to it. `Service` derives from
// tarn::OWeakObject once.
template <class Service>
tarn::XInterfaceRef createInstance(const tarn::XMultiServiceFactoryRef& serviceManager) {
  if constexpr (std::is_constructible_v<Service, const tarn::XMultiServiceFactoryRef&>) {
    return tarn::XInterfaceRef(static_cast<tarn::OWeakObject*>(new Service(serviceManager)));
  } else {
    return tarn::XInterfaceRef(static_cast<tarn::OWeakObject*>(new Service));
  }
}

// The fields of the version record (module_interface::k...Field), each text
// ASCII and cut to its field's width.
struct VersionFields {
  const char* buildTime;  // "hh:mm:ss"
  const char* buildDate;  // "Mon dd yyyy"
  const char* firstVersion;
  char letter;
  const char* secondVersion;
};

// What a module's entry points answer from. The tables are read on every
// call and must live as long as the module is loaded (static storage).
struct ModuleDescription {
  // Every service, in the order in which the factory lookup tests the names
  // and the registration writes them.
  std::span<const ServiceRow* const> services;
  // The rows that the smart lookup knows, in its order; may be empty.
  std::span<const ServiceRow* const> smartServices;
  VersionFields version;
};

// ---- The entry points' behaviour, which STM_COMPONENT_ENTRY_POINTS exports.

// exService_getFactory: a new single-service factory for the row whose
// implementation name equals `implementationName` exactly (code unit by code
// unit), the first such row in table order; the empty record for any other
// name.
inline XInterfaceIfc getFactory(const ModuleDescription& module, const char16_t* implementationName,
                                XMultiServiceFactoryIfc serviceManager) {
  const tarn::OUString name(implementationName);
  const tarn::XMultiServiceFactoryRef manager = tarn::toReference(serviceManager);
  tarn::XInterfaceRef factory;
  for (const ServiceRow* row : module.services) {
    if (name == row->getImplementationName()) {
      factory = tarn::createSingleFactory(manager, tarn::OUString(implementationName), row->createInstance,
                                          row->getSupportedServiceNames());
      break;
    }
  }
  if (!factory.is()) return XInterfaceIfc{nullptr};
  return tarn::toRawInterface(factory);
}

// exService_getSmartFactory: for an ASCII name of a row of smartServices,
// assigns its factory to `factory` and returns true; otherwise returns false
// and leaves `factory` as it was.
inline bool getSmartFactory(const ModuleDescription& module, const char* implementationName,
                            const tarn::XMultiServiceFactoryRef& serviceManager, tarn::XInterfaceRef& factory) {
  const tarn::OUString name = tarn::OUString::createFromAscii(implementationName);
  for (const ServiceRow* row : module.smartServices) {
    if (name == row->getImplementationName()) {
      factory = tarn::createSingleFactory(serviceManager, name, row->createInstance, row->getSupportedServiceNames());
      return true;
    }
  }
  return false;
}

// exService_writeRegEntry: "/<implementation name>/VELT/SERVICES/<service
// name>" below `key` for every row, in table order. Exceptions of the
// registry pass through, and keys made before them stay; a create that
// yields no key gets no service sub-key. Returns true.
inline bool writeRegEntry(const ModuleDescription& module, XRegistryKeyIfc key) {
  const tarn::XRegistryKeyRef root = tarn::toReference(key);
  for (const ServiceRow* row : module.services) {
    tarn::XRegistryKeyRef services = root->createKey(module_interface::servicesKeyName(row->getImplementationName()));
    if (services.is()) services->createKey(row->getServiceName());
  }
  return true;
}

// GetVersionInfo: a new, zero-filled record of the module's version fields,
// allocated with new[] for the caller to free with delete[].
inline char* newVersionRecord(const ModuleDescription& module) {
  using namespace module_interface;
  // Zero-filled, so the bytes behind each field's terminator hold no stale heap data.
  char* record = new char[kVersionRecordSize]();
  writeVersionField(record, kBuildTimeField, module.version.buildTime);
  writeVersionField(record, kBuildDateField, module.version.buildDate);
  writeVersionField(record, kFirstVersionField, module.version.firstVersion);
  record[kVersionLetterField.offset] = module.version.letter;
  writeVersionField(record, kSecondVersionField, module.version.secondVersion);
  return record;
}

}  // namespace component

// Defines and exports the four entry points of the module from `description`,
// an expression naming a component::ModuleDescription (of static storage).
// Use it once per module, at namespace scope outside any namespace. Each
// definition is checked against its function type in module_interface.h.
#define STM_COMPONENT_ENTRY_POINTS(description)                                                             \
  extern "C" __attribute__((visibility("default"))) exService_getFactory_fn exService_getFactory;           \
  extern "C" __attribute__((visibility("default"))) exService_getSmartFactory_fn exService_getSmartFactory; \
  extern "C" __attribute__((visibility("default"))) exService_writeRegEntry_fn exService_writeRegEntry;     \
  extern "C" __attribute__((visibility("default"))) GetVersionInfo_fn GetVersionInfo;                       \
  extern "C" XInterfaceIfc exService_getFactory(const char16_t* implementationName,                         \
                                                XMultiServiceFactoryIfc serviceManager) {                   \
    return ::component::getFactory(description, implementationName, serviceManager);                        \
  }                                                                                                         \
  extern "C" bool exService_getSmartFactory(const char* implementationName,                                 \
                                            const ::tarn::XMultiServiceFactoryRef& serviceManager,          \
                                            ::tarn::XInterfaceRef& factory) {                               \
    return ::component::getSmartFactory(description, implementationName, serviceManager, factory);          \
  }                                                                                                         \
  extern "C" bool exService_writeRegEntry(XRegistryKeyIfc key) {                                            \
    return ::component::writeRegEntry(description, key);                                                    \
  }                                                                                                         \
  extern "C" char* GetVersionInfo() { return ::component::newVersionRecord(description); }
