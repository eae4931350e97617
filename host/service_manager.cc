#include "host/service_manager.h"

#include <utility>

#include "tarn/exceptions.h"
#include "tarn/implementation.h"

namespace host {

using tarn::OUString;
using tarn::XInterfaceRef;
using tarn::XSingleServiceFactoryRef;

OServiceManager::~OServiceManager() = default;

bool OServiceManager::queryInterface(const tarn::Uik& key, XInterfaceRef& out) {
  return tarn::answerQuery<XMultiServiceFactory>(key, out, this) || OWeakObject::queryInterface(key, out);
}

XInterfaceRef OServiceManager::createInstance(const OUString& serviceName) {
  XSingleServiceFactoryRef factory = getFactory(serviceName);
  if (!factory.is()) return XInterfaceRef();
  return factory->createInstance();
}

tarn::Sequence<OUString> OServiceManager::getAvailableServiceNames() {
  plin::OGuard guard(mutex_);
  tarn::Sequence<OUString> names(static_cast<tarn::INT32>(factories_.size()));
  OUString* out = names.getArray();
  for (const auto& [name, factory] : factories_) *out++ = OUString(std::u16string_view(name));
  return names;
}

void OServiceManager::insertFactory(const OUString& serviceName, const XSingleServiceFactoryRef& factory) {
  if (!factory.is()) {
    throw tarn::IllegalArgumentException(OUString(u"empty factory"), XInterfaceRef(), 1);
  }
  XSingleServiceFactoryRef replaced;  // released after the lock
  plin::OGuard guard(mutex_);
  if (disposed_) throw tarn::Exception(OUString(u"service manager is disposed"), XInterfaceRef());
  XSingleServiceFactoryRef& slot = factories_[std::u16string(serviceName.view())];
  replaced = std::exchange(slot, factory);
}

XSingleServiceFactoryRef OServiceManager::getFactory(const OUString& serviceName) {
  plin::OGuard guard(mutex_);
  const std::u16string_view name = serviceName.view();
  if (lastFound_ != factories_.end() && lastFound_->first == name) return lastFound_->second;
  auto found = factories_.find(name);
  if (found == factories_.end()) return XSingleServiceFactoryRef();
  lastFound_ = found;
  return found->second;
}

void OServiceManager::dispose() {
  FactoryMap dropped;
  {
    plin::OGuard guard(mutex_);
    disposed_ = true;
    dropped.swap(factories_);
    lastFound_ = factories_.end();
  }
  // The factories go here, outside the lock: releasing the last count of one
  // may release this manager's count it held.
}

}  // namespace host
