// Loading of component modules and registration of their services.
//
// A module is a shared object that exports four C entry points and nothing the
// host relies on besides them. OModule opens one with dlopen, finds the entry
// points with dlsym and calls them; registerModule asks the module to write its
// registry entries and registers a factory for each service it names with the
// service manager. Failures of the loader (file missing, not a module, entry
// point missing, a service without a factory) are IOExceptions with a fixed
// message whose cause names the path and what is missing, with the system's
// reason where there is one; exceptions that the module raises pass through unchanged.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "component/module_interface.h"
#include "host/api.h"
#include "host/service_manager.h"
#include "tarn/services.h"

namespace host {

using module_interface::kVersionRecordSize;
using VersionRecord = std::array<char, kVersionRecordSize>;

// The fields of a version record (module_interface::k...Field). Each text
// field ends at its first zero byte or at the end of its field, whichever
// comes first.
struct VersionInfo {
  std::string buildTime;
  std::string buildDate;
  std::string firstVersion;
  char letter = 0;
  std::string secondVersion;
};

HOST_API VersionInfo parseVersionRecord(const VersionRecord& record);

// One loaded module. Its code is never unmapped, not even when this object
// goes: objects, factories and strings made by the module may live on in the
// process for as long as anyone holds them. Immutable after load, so its calls
// may come from any thread.
class HOST_API OModule {
 public:
  // Opens the module at `path` (dlopen with RTLD_NOW | RTLD_LOCAL |
  // RTLD_NODELETE; a path without "/" is searched as dlopen searches) and
  // finds its four entry points. Throws IOException naming the path when it
  // cannot be opened, and naming the symbol when an entry point is missing.
  static std::unique_ptr<OModule> load(const std::string& path);
  // Loads the module `name` as a host finds it (host/module_folder.h): a
  // path with a "/" as it is, a bare file name from the first module folder
  // that holds it, else as dlopen searches, but never from the current
  // folder: when no module folder holds the name and the current folder
  // does, the load is refused (name such a file ./NAME). When a bare name
  // cannot be loaded, the IOException names every module folder searched,
  // the variable that sets one (STM_MODULE_DIR) and dlopen's reason, or the
  // file of the current folder; otherwise as load.
  static std::unique_ptr<OModule> loadNamed(const std::string& name);
  ~OModule();
  OModule(const OModule&) = delete;
  OModule& operator=(const OModule&) = delete;

  const std::string& path() const { return path_; }

  // A new factory for `implementationName`, or an empty reference when the
  // module does not know the name. `serviceManager` is lent for the call.
  tarn::XInterfaceRef getFactory(const tarn::OUString& implementationName,
                                 const tarn::XMultiServiceFactoryRef& serviceManager) const;
  // exService_getSmartFactory as it is: true and `factory` assigned when the
  // module knows the ASCII name; false and `factory` untouched otherwise.
  bool getSmartFactory(const char* implementationName, const tarn::XMultiServiceFactoryRef& serviceManager,
                       tarn::XInterfaceRef& factory) const;
  // Asks the module to write its entries below `key`. Exceptions of the
  // registry pass through.
  bool writeRegEntry(const tarn::XRegistryKeyRef& key) const;
  // A copy of the module's version record (the module's block is freed).
  // Throws IOException when the module hands out no record.
  VersionRecord versionRecord() const;
  VersionInfo versionInfo() const { return parseVersionRecord(versionRecord()); }

 private:
  OModule(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}
  // The module opened at `path` as `handle`, with its four entry points.
  // Throws IOException naming the first that is missing (the handle is
  // closed again).
  static std::unique_ptr<OModule> withEntryPoints(const std::string& path, void* handle);

  std::string path_;
  void* handle_;
  exService_getFactory_t getFactory_ = nullptr;
  exService_getSmartFactory_t getSmartFactory_ = nullptr;
  exService_writeRegEntry_t writeRegEntry_ = nullptr;
  GetVersionInfo_t getVersionInfo_ = nullptr;
};

// One service that a module registered.
struct RegisteredService {
  tarn::OUString implementationName;
  tarn::OUString serviceName;
};

// Registers `module`: it writes its entries into a registry of its own, which
// is then read: each top key names an implementation, and the sub-keys of its
// "VELT/SERVICES" key name its services. For each implementation the module's
// factory is obtained (with `manager` as its service manager) and inserted into
// `manager` under each of its service names, after the module's entries have
// been copied below `registry` (skipped when it is empty). All or nothing for
// the manager: when a named implementation has no factory, or its factory is
// not a single-service factory, nothing is inserted and IOException is thrown;
// so is nothing when the registry throws. Returns the services in registry
// order.
HOST_API std::vector<RegisteredService> registerModule(const OModule& module, const tarn::XRegistryKeyRef& registry,
                                                       const OServiceManagerRef& manager);

}  // namespace host
