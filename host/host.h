// host::Host: the smallest host a component module needs — a registry, a
// service manager and the modules loaded into them, owned together.
//
// Contract: objects created through the host (services, factories taken from
// the manager, registry keys) may outlive it; the code of a loaded module stays
// mapped until the process ends, so an object that is still held, such as an
// unclosed chain that keeps itself alive through its links, keeps working and
// is destroyed by its own code when its last reference goes. After the host
// is gone its service manager creates nothing any more. The destructor
// disposes the service manager first, which drops the factories and with them
// the cycle between factories and manager, and closes the modules last. Not
// thread-safe itself: load modules from one thread; the service manager and
// registry are thread-safe, and the manager is made for many threads at once:
// its lookups take no lock, and its count (which every service object holds)
// is spread across threads until the host goes
// (OServiceManager::shareAcrossThreads).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/api.h"
#include "host/module_folder.h"
#include "host/module_loader.h"
#include "host/service_manager.h"

namespace host {

class HOST_API Host {
 public:
  Host();
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Loads the module at `path` and registers its services (registerModule).
  // A bare file name ("libstm.so") is looked for in the module folders first
  // (host/module_folder.h), so installed modules need no path.
  // The module's code stays mapped for the life of the process. Throws what
  // OModule::loadNamed and registerModule throw; a module that fails to
  // register is closed again.
  const OModule& loadModule(const std::string& path);

  const tarn::XRegistryKeyRef& registry() const { return registry_; }
  const OServiceManagerRef& serviceManager() const { return manager_; }
  // The manager as the interface that modules and services see.
  tarn::XMultiServiceFactoryRef serviceFactory() const { return tarn::XMultiServiceFactoryRef(manager_.get()); }

  // A new object of `serviceName`, or an empty reference when it is unknown.
  // Check the result with is() before using it; create() throws instead.
  tarn::XInterfaceRef createInstance(const tarn::OUString& serviceName) const {
    return manager_->createInstance(serviceName);
  }
  // A new object of `serviceName`, never empty. IllegalArgumentException
  // (argument 0) when no factory is registered for the name, its cause naming
  // the name and the registered names closest to it (by edit distance), and
  // when the factory made no object. Exceptions of the factory pass through.
  tarn::XInterfaceRef create(const tarn::OUString& serviceName) const;
  // The same, as its interface T: also IllegalArgumentException when the
  // object does not offer T.
  //   XDataOutputStreamRef out = host.create<XDataOutputStream>(u"com.brix.quill.io.DataOutputStream");
  template <class T>
  tarn::Reference<T> create(const tarn::OUString& serviceName) const {
    tarn::Reference<T> typed(create(serviceName), tarn::kQuery);
    if (!typed.is()) refuseInterface(serviceName, T::getStaticReflection()->name);
    return typed;
  }

 private:
  [[noreturn]] static void refuseInterface(const tarn::OUString& serviceName, const char* interfaceName);

  // Declared first, so destroyed last.
  std::vector<std::unique_ptr<OModule>> modules_;
  tarn::XRegistryKeyRef registry_;
  OServiceManagerRef manager_;
};

}  // namespace host
