/*
 * Serves a host's requests from the shared service table: factories looked up by implementation
 * name, registry keys for the services, and a separate version record built from constants. Both
 * lookups match names through sameName and build the result with makeFactory; they differ in the
 * rows they search and in how they hand the factory back. Registration walks the whole table in
 * order and needs no earlier lookup.
 */
#include "frame/entry_points.h"

#include <cstring>

#include "frame/service_table.h"

using namespace stm;

namespace {

// Offsets and widths of the version record's fields.
constexpr int kBuildTimeOffset = 0;
constexpr int kBuildDateOffset = 20;
constexpr int kFirstVersionOffset = 40;
constexpr int kVersionLetterOffset = 45;
// With its terminator, "4980" fills bytes 46 to 50, the last of the 51-byte record, so a longer
// value would write past the end. The letter at 45 has no terminator of its own: text read from
// there runs on as "b4980".
constexpr int kSecondVersionOffset = 46;

constexpr const char* kBuildTime = "17:25:01";
constexpr const char* kBuildDate = "Mar 15 2000";
constexpr const char* kFirstVersion = "569";
constexpr char kVersionLetter = 'b';
constexpr const char* kSecondVersion = "4980";

// Lengths are compared first, so a name that is only a prefix of another is rejected before its
// units are looked at.
bool sameName(const OUString& a, const OUString& b) {
  return a.getLength() == b.getLength() &&
         brume_compareUnits(a.getStr(), a.getLength(), b.getStr(), b.getLength()) == 0;
}

XInterfaceRef makeFactory(const ServiceRow& row, const XMultiServiceFactoryRef& serviceManager,
                          const OUString& name) {
  return createSingleFactory(serviceManager, name, row.createInstance, row.getSupportedServiceNames());
}

// Rows that exService_getSmartFactory knows, in its order of testing.
constexpr size_t kSmartRows[] = {4, 2, 0};  // markable input, data output, pipe

}  // namespace

XInterfaceIfc exService_getFactory(const char16_t* implementationName, XMultiServiceFactoryIfc serviceManager) {
  OUString name(implementationName);
  XMultiServiceFactoryRef manager = toReference(serviceManager);
  XInterfaceRef factory;
  for (const ServiceRow& row : serviceTable()) {
    if (sameName(name, row.getImplementationName())) {
      factory = makeFactory(row, manager, OUString(implementationName));
      break;
    }
  }
  if (!factory.is()) return XInterfaceIfc{nullptr};
  return toRawInterface(factory);
}

bool exService_getSmartFactory(const char* implementationName, const XMultiServiceFactoryRef& serviceManager,
                               XInterfaceRef& factory) {
  OUString name = OUString::createFromAscii(implementationName);
  for (size_t index : kSmartRows) {
    // The indexes are positions in the service table, so reordering its rows changes which
    // services this lookup can find.
    const ServiceRow& row = serviceTable()[index];
    if (sameName(name, row.getImplementationName())) {
      factory = makeFactory(row, serviceManager, name);
      return true;
    }
  }
  return false;
}

bool exService_writeRegEntry(XRegistryKeyIfc key) {
  XRegistryKeyRef root = toReference(key);
  for (const ServiceRow& row : serviceTable()) {
    OUString keyName = OUString(u"/") + row.getImplementationName() + OUString(u"/VELT/SERVICES");
    XRegistryKeyRef services = root->createKey(keyName);
    // A registry that yields no key for a create gets no service sub-key there.
    if (services.is()) services->createKey(row.getServiceName());
  }
  // Rows whose key could not be created are skipped and still end in true.
  return true;
}

char* GetVersionInfo() {
  // Zero-filled, so the bytes behind each field's terminator hold no stale heap data.
  char* record = new char[kVersionRecordSize]();
  std::strcpy(record + kBuildTimeOffset, kBuildTime);
  std::strcpy(record + kBuildDateOffset, kBuildDate);
  std::strcpy(record + kFirstVersionOffset, kFirstVersion);
  record[kVersionLetterOffset] = kVersionLetter;
  std::strcpy(record + kSecondVersionOffset, kSecondVersion);
  return record;
}
