#include "module/entry_points.h"

#include "module/service_table.h"

using namespace stm;
using namespace module_interface;

namespace {

// The version record of this build.
constexpr const char* kBuildTime = "17:25:01";
constexpr const char* kBuildDate = "Mar 15 2000";
constexpr const char* kFirstVersion = "569";
constexpr char kVersionLetter = 'b';
constexpr const char* kSecondVersion = "4980";

bool sameName(const OUString& a, const OUString& b) {
  return a.getLength() == b.getLength() &&
         brume_compareUnits(a.getStr(), a.getLength(), b.getStr(), b.getLength()) == 0;
}

XInterfaceRef makeFactory(const ServiceClass& row, const XMultiServiceFactoryRef& serviceManager,
                          const OUString& name) {
  return createSingleFactory(serviceManager, name, row.createInstance, row.getSupportedServiceNames());
}

}  // namespace

XInterfaceIfc exService_getFactory(const char16_t* implementationName, XMultiServiceFactoryIfc serviceManager) {
  OUString name(implementationName);
  XMultiServiceFactoryRef manager = toReference(serviceManager);
  XInterfaceRef factory;
  for (const ServiceClass* row : kServiceTable) {
    if (sameName(name, row->getImplementationName())) {
      factory = makeFactory(*row, manager, OUString(implementationName));
      break;
    }
  }
  if (!factory.is()) return XInterfaceIfc{nullptr};
  return toRawInterface(factory);
}

bool exService_getSmartFactory(const char* implementationName, const XMultiServiceFactoryRef& serviceManager,
                               XInterfaceRef& factory) {
  OUString name = OUString::createFromAscii(implementationName);
  for (const ServiceClass* row : kSmartFactoryTable) {
    if (sameName(name, row->getImplementationName())) {
      factory = makeFactory(*row, serviceManager, name);
      return true;
    }
  }
  return false;
}

bool exService_writeRegEntry(XRegistryKeyIfc key) {
  XRegistryKeyRef root = toReference(key);
  for (const ServiceClass* row : kServiceTable) {
    XRegistryKeyRef services = root->createKey(servicesKeyName(row->getImplementationName()));
    // A registry that yields no key for a create gets no service sub-key there.
    if (services.is()) services->createKey(row->getServiceName());
  }
  return true;
}

char* GetVersionInfo() {
  // Zero-filled, so the bytes behind each field's terminator hold no stale heap data.
  char* record = new char[kVersionRecordSize]();
  writeVersionField(record, kBuildTimeField, kBuildTime);
  writeVersionField(record, kBuildDateField, kBuildDate);
  writeVersionField(record, kFirstVersionField, kFirstVersion);
  record[kVersionLetterField.offset] = kVersionLetter;
  writeVersionField(record, kSecondVersionField, kSecondVersion);
  return record;
}
