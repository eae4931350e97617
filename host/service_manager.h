// The host's service manager: creates objects by service name through the
// single-service factories registered with it.
//
// Factories made by a module keep the service manager they were made with, so
// the manager and its factories hold each other. dispose() breaks that cycle by
// dropping every factory; the owner (host::Host) calls it before it lets go.
// Thread-safety: `mutex_` guards the factory map and the disposed flag (the
// compiler checks it where it can); no factory is called or released with it
// held, so a factory may use the manager again.
#pragma once

#include <map>
#include <string>

#include "host/api.h"
#include "plin/mutex.h"
#include "tarn/services.h"
#include "tarn/weak_object.h"

namespace host {

class HOST_API OServiceManager : public tarn::XMultiServiceFactory, public tarn::OWeakObject {
 public:
  OServiceManager() = default;
  ~OServiceManager() override;

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const tarn::Uik& key, tarn::XInterfaceRef& out) override;

  // A new object from the factory registered for `serviceName`, or an empty
  // reference when none is (also after dispose). Exceptions of the factory pass
  // through.
  tarn::XInterfaceRef createInstance(const tarn::OUString& serviceName) override;
  // The names that have a factory, in ascending order of their code units.
  tarn::Sequence<tarn::OUString> getAvailableServiceNames() override;

  // Registers `factory` for `serviceName`, replacing an earlier factory of that
  // name. Throws IllegalArgumentException for an empty factory and
  // tarn::Exception after dispose (a factory then would never be dropped).
  void insertFactory(const tarn::OUString& serviceName, const tarn::XSingleServiceFactoryRef& factory);
  // The factory registered for `serviceName`, or an empty reference.
  tarn::XSingleServiceFactoryRef getFactory(const tarn::OUString& serviceName);

  // Drops every factory and refuses new ones. Objects already created are not
  // touched. May be repeated.
  void dispose();

 private:
  plin::OMutex mutex_;
  using FactoryMap = std::map<std::u16string, tarn::XSingleServiceFactoryRef, std::less<>>;
  // Looked up by the name's own units, without a copy of it.
  FactoryMap factories_ GUARDED_BY(mutex_);
  // The entry found last, or end(): a reader of many objects asks for the
  // same few names over and over.
  FactoryMap::iterator lastFound_ GUARDED_BY(mutex_) = factories_.end();
  bool disposed_ GUARDED_BY(mutex_) = false;
};

using OServiceManagerRef = tarn::Reference<OServiceManager>;

}  // namespace host
