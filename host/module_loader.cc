#include "host/module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "host/module_folder.h"
#include "host/registry.h"
#include "host/text.h"
#include "tarn/exceptions.h"

namespace host {

using namespace module_interface;
using tarn::OUString;
using tarn::Sequence;
using tarn::XInterfaceRef;
using tarn::XRegistryKeyRef;

namespace {

// The message is fixed text; the module's path and the reason go into the cause.
[[noreturn]] void fail(const char16_t* message, std::string cause) {
  throw tarn::IOException(OUString(message), XInterfaceRef(), std::move(cause));
}

// Reading dlerror also clears it, so a second call would lose the reason. The text is copied
// because a later dl call may overwrite the buffer.
std::string lastDlError() {
  const char* error = dlerror();
  return error == nullptr ? std::string("unknown error") : std::string(error);
}

template <class F>
F findEntryPoint(void* handle, const std::string& path, const char* symbol) {
  dlerror();
  void* address = dlsym(handle, symbol);
  if (address == nullptr) fail(u"the module lacks an entry point", path + ": no " + symbol);
  return reinterpret_cast<F>(address);
}

// getKeyNames gives names relative to their key, so one name both opens the source and creates the
// target. In a registry from createRegistry, createKey returns a key that already exists, so
// copying the same entries twice merges them. The recursion ends at keys without sub-keys.
void copyTree(const XRegistryKeyRef& from, const XRegistryKeyRef& to) {
  const Sequence<OUString> names = from->getKeyNames();
  for (tarn::INT32 i = 0; i < names.getLen(); ++i) {
    XRegistryKeyRef source = from->openKey(names[i]);
    XRegistryKeyRef target = to->createKey(names[i]);
    if (source.is() && target.is()) copyTree(source, target);
  }
}

}  // namespace

VersionInfo parseVersionRecord(const VersionRecord& record) {
  VersionInfo info;
  info.buildTime = readVersionField(record.data(), kBuildTimeField);
  info.buildDate = readVersionField(record.data(), kBuildDateField);
  info.firstVersion = readVersionField(record.data(), kFirstVersionField);
  // A single byte taken by its offset, not a text field that a zero byte can end.
  info.letter = record[kVersionLetterField.offset];
  info.secondVersion = readVersionField(record.data(), kSecondVersionField);
  return info;
}

namespace {

// dlopen with the flags of every module. RTLD_NODELETE: objects, factories
// and strings of the module may outlive the host (an unclosed chain keeps
// itself alive), so its code stays mapped until the process ends; dlclose
// only drops the handle's count.
void* openShared(const std::string& path) {
  // Drops an error left by an earlier call, so that lastDlError reports this dlopen.
  dlerror();
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}

}  // namespace

std::unique_ptr<OModule> OModule::load(const std::string& path) {
  void* handle = openShared(path);
  if (handle == nullptr) fail(u"cannot load the module", path + ": " + lastDlError());
  return withEntryPoints(path, handle);
}

std::unique_ptr<OModule> OModule::loadNamed(const std::string& name) {
  const std::string path = resolveModulePath(name);
  if (path != name || name.find('/') != std::string::npos) return load(path);
  // In no module folder: dlopen's own search is the last resort. It would
  // take a file of the current folder wherever a run path has an empty entry
  // (CMake leaves one in the binaries of a build tree), so a file there that
  // stands in for a module is refused before dlopen can run its code.
  const std::string notFound = name + ": no module folder holds it (searched " + describeModuleFolders() + "; " +
                               kModuleFolderVariable + " names a folder to search first)";
  if (access(name.c_str(), F_OK) == 0) {
    fail(u"cannot load the module",
         notFound + "; the current folder holds a file " + name + ", which a bare name never loads: name it ./" + name);
  }
  void* handle = openShared(name);
  if (handle == nullptr)
    fail(u"cannot load the module", notFound + " and dlopen's own search failed: " + lastDlError());
  return withEntryPoints(name, handle);
}

std::unique_ptr<OModule> OModule::withEntryPoints(const std::string& path, void* handle) {
  // The module owns the handle before the lookups start, so when findEntryPoint throws, its
  // destructor closes the handle.
  std::unique_ptr<OModule> module(new OModule(path, handle));
  module->getFactory_ = findEntryPoint<exService_getFactory_t>(handle, path, kGetFactorySymbol);
  module->getSmartFactory_ = findEntryPoint<exService_getSmartFactory_t>(handle, path, kGetSmartFactorySymbol);
  module->writeRegEntry_ = findEntryPoint<exService_writeRegEntry_t>(handle, path, kWriteRegEntrySymbol);
  module->getVersionInfo_ = findEntryPoint<GetVersionInfo_t>(handle, path, kGetVersionInfoSymbol);
  return module;
}

OModule::~OModule() { dlclose(handle_); }

XInterfaceRef OModule::getFactory(const OUString& implementationName,
                                  const tarn::XMultiServiceFactoryRef& serviceManager) const {
  return tarn::adoptRawInterface(
      getFactory_(implementationName.getStr(), tarn::borrowRawInterface(serviceManager.get())));
}

bool OModule::getSmartFactory(const char* implementationName, const tarn::XMultiServiceFactoryRef& serviceManager,
                              XInterfaceRef& factory) const {
  return getSmartFactory_(implementationName, serviceManager, factory);
}

bool OModule::writeRegEntry(const XRegistryKeyRef& key) const {
  return writeRegEntry_(tarn::borrowRawInterface(key.get()));
}

VersionRecord OModule::versionRecord() const {
  const char* block = getVersionInfo_();
  if (block == nullptr) fail(u"the module gave no version record", path_);
  VersionRecord record;
  std::memcpy(record.data(), block, kVersionRecordSize);
  delete[] block;
  return record;
}

std::vector<RegisteredService> registerModule(const OModule& module, const XRegistryKeyRef& registry,
                                              const OServiceManagerRef& manager) {
  XRegistryKeyRef own = createRegistry();
  module.writeRegEntry(own);

  struct Pending {
    RegisteredService service;
    tarn::XSingleServiceFactoryRef factory;
  };
  std::vector<Pending> pending;
  const tarn::XMultiServiceFactoryRef managerRef(manager.get());
  const Sequence<OUString> implementations = own->getKeyNames();
  for (tarn::INT32 i = 0; i < implementations.getLen(); ++i) {
    const OUString& implementation = implementations[i];
    XRegistryKeyRef services = own->openKey(implementation + OUString(u"/") + OUString(kServicesKey));
    if (!services.is()) continue;  // not a service entry
    const Sequence<OUString> serviceNames = services->getKeyNames();
    if (serviceNames.getLen() == 0) continue;
    tarn::XSingleServiceFactoryRef factory(module.getFactory(implementation, managerRef), tarn::kQuery);
    if (!factory.is()) {
      fail(u"the module has no single-service factory", module.path() + ": none for " + toUtf8(implementation));
    }
    for (tarn::INT32 k = 0; k < serviceNames.getLen(); ++k) {
      pending.push_back(Pending{RegisteredService{implementation, serviceNames[k]}, factory});
    }
  }

  // The registry first: once the factories are in the manager, nothing may fail.
  if (registry.is()) copyTree(own, registry);
  std::vector<RegisteredService> registered;
  registered.reserve(pending.size());
  for (const Pending& p : pending) {
    manager->insertFactory(p.service.serviceName, p.factory);
    registered.push_back(p.service);
  }
  return registered;
}

}  // namespace host
