// tarn: services, factories and the registry.
//
// XServiceInfo describes an object's implementation and services;
// XMultiServiceFactory (the service manager) creates objects by service name;
// XCreationRefusal, offered by a service manager that declines names on
// purpose (an allow-list), says which names it declines and why;
// XSingleServiceFactory creates objects of one implementation; XRegistryKey is a
// key of the component registry. The raw interface records (…Ifc) are the C
// form in which the module's entry points pass interfaces across the boundary.
#pragma once

#include "tarn/interface.h"
#include "tarn/oustring.h"
#include "tarn/sequence.h"

namespace tarn {

class XServiceInfo;
class XMultiServiceFactory;
class XSingleServiceFactory;
class XRegistryKey;
using XServiceInfoRef = Reference<XServiceInfo>;
using XMultiServiceFactoryRef = Reference<XMultiServiceFactory>;
class XCreationRefusal;
using XCreationRefusalRef = Reference<XCreationRefusal>;
using XSingleServiceFactoryRef = Reference<XSingleServiceFactory>;
using XRegistryKeyRef = Reference<XRegistryKey>;

class XServiceInfo : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XServiceInfo, "com.brix.quill")
  virtual OUString getImplementationName() = 0;
  virtual bool supportsService(const OUString& serviceName) = 0;
  virtual Sequence<OUString> getSupportedServiceNames() = 0;

 protected:
  ~XServiceInfo() = default;
};

class XMultiServiceFactory : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XMultiServiceFactory, "com.brix.quill")
  // A new object of the service, or an empty reference when the service is
  // unknown. Exceptions of the factory pass through.
  virtual XInterfaceRef createInstance(const OUString& serviceName) = 0;
  virtual Sequence<OUString> getAvailableServiceNames() = 0;

 protected:
  ~XMultiServiceFactory() = default;
};

// Offered beside XMultiServiceFactory by a service manager that answers some
// names with an empty reference on purpose, although the manager below it
// might make them (an allow-list), so that a caller can tell such a refusal
// from a name that no factory is registered for.
class XCreationRefusal : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XCreationRefusal, "com.brix.quill")
  // For people: why createInstance(serviceName) gives no object on purpose
  // ("not on the allow-list"); empty when this manager does not decline the
  // name itself (a creation may still find no factory further down).
  virtual OUString refusalOf(const OUString& serviceName) = 0;

 protected:
  ~XCreationRefusal() = default;
};

class XSingleServiceFactory : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XSingleServiceFactory, "com.brix.quill")
  virtual XInterfaceRef createInstance() = 0;

 protected:
  ~XSingleServiceFactory() = default;
};

class XRegistryKey : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XRegistryKey, "com.brix.quill.registry")
  // The key's name: its full path from the root, "/" for the root.
  virtual OUString getKeyName() = 0;
  // Creates the key `name` below this one and returns it; an existing key is
  // returned as it is. `name` is a path relative to this key: its segments are
  // separated by "/", a leading "/" is ignored, and missing keys along the path
  // are created. Throws IllegalArgumentException for an empty path segment.
  virtual XRegistryKeyRef createKey(const OUString& name) = 0;
  // The key `name` below this one, or an empty reference.
  virtual XRegistryKeyRef openKey(const OUString& name) = 0;
  // The names of the direct sub-keys, in the order in which they were created.
  virtual Sequence<OUString> getKeyNames() = 0;

 protected:
  ~XRegistryKey() = default;
};

// The create function of a single-service factory.
using ComponentInstantiation = XInterfaceRef (*)(const XMultiServiceFactoryRef& serviceManager);

// A factory that creates objects of `implementationName` by calling `create`
// with `serviceManager`, and that describes itself through XServiceInfo with
// the given service names.
TARN_API XSingleServiceFactoryRef createSingleFactory(const XMultiServiceFactoryRef& serviceManager,
                                                      const OUString& implementationName, ComponentInstantiation create,
                                                      const Sequence<OUString>& serviceNames);

}  // namespace tarn

extern "C" {

// Raw interface records. A record passed in is borrowed for the call; a record
// returned carries a count of its own that the receiver must release.
struct XInterfaceIfc {
  tarn::XInterface* pInterface;
};
struct XMultiServiceFactoryIfc {
  tarn::XMultiServiceFactory* pInterface;
};
struct XRegistryKeyIfc {
  tarn::XRegistryKey* pInterface;
};

}  // extern "C"

namespace tarn {

// From a borrowed raw record to a counted reference (acquires).
inline XMultiServiceFactoryRef toReference(XMultiServiceFactoryIfc raw) {
  return XMultiServiceFactoryRef(raw.pInterface);
}
inline XRegistryKeyRef toReference(XRegistryKeyIfc raw) { return XRegistryKeyRef(raw.pInterface); }
// From a counted reference to a raw record holding a count for the receiver.
inline XInterfaceIfc toRawInterface(const XInterfaceRef& r) {
  XInterfaceRef copy = r;
  return XInterfaceIfc{copy.detach()};
}
// Raw records lent for the length of one call; no count changes hands.
inline XMultiServiceFactoryIfc borrowRawInterface(XMultiServiceFactory* r) { return XMultiServiceFactoryIfc{r}; }
inline XRegistryKeyIfc borrowRawInterface(XRegistryKey* r) { return XRegistryKeyIfc{r}; }
// Takes over the count that a returned raw record carries.
inline XInterfaceRef adoptRawInterface(XInterfaceIfc raw) { return XInterfaceRef::adopt(raw.pInterface); }

// Holds the runtime's global mutex for one scope.
class GlobalMutexGuard {
 public:
  GlobalMutexGuard() { brume_globalMutexAcquire(); }
  ~GlobalMutexGuard() { brume_globalMutexRelease(); }
  GlobalMutexGuard(const GlobalMutexGuard&) = delete;
  GlobalMutexGuard& operator=(const GlobalMutexGuard&) = delete;
};

}  // namespace tarn
