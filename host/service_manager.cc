#include "host/service_manager.h"

#include <utility>

#include "host/grace.h"
#include "tarn/exceptions.h"
#include "tarn/implementation.h"

namespace host {

using tarn::OUString;
using tarn::XInterfaceRef;
using tarn::XSingleServiceFactoryRef;

OServiceManager::OServiceManager() : table_(new FactoryTable()) {}

// Nobody holds the manager any more, so no lookup is inside the table.
OServiceManager::~OServiceManager() { delete table_.load(std::memory_order_relaxed); }

bool OServiceManager::queryInterface(const tarn::Uik& key, XInterfaceRef& out) {
  return tarn::answerQuery<XMultiServiceFactory>(key, out, this) || OWeakObject::queryInterface(key, out);
}

// The table is loaded after the section began (the section's start orders
// the two, see host/grace.cc), and the factory is called inside the section,
// so that removeFactory can wait for the call.
XInterfaceRef OServiceManager::createInstance(const OUString& serviceName) {
  grace::ReadSection section;
  tarn::XSingleServiceFactory* factory = table_.load(std::memory_order_seq_cst)->find(serviceName.view());
  if (factory == nullptr) return XInterfaceRef();
  return factory->createInstance();
}

XSingleServiceFactoryRef OServiceManager::getFactory(const OUString& serviceName) {
  grace::ReadSection section;
  return XSingleServiceFactoryRef(table_.load(std::memory_order_seq_cst)->find(serviceName.view()));
}

tarn::Sequence<OUString> OServiceManager::getAvailableServiceNames() {
  grace::ReadSection section;
  return table_.load(std::memory_order_seq_cst)->names();
}

std::unique_ptr<FactoryTable> OServiceManager::publish(std::unique_ptr<FactoryTable> next) {
  return std::unique_ptr<FactoryTable>(table_.exchange(next.release(), std::memory_order_seq_cst));
}

bool OServiceManager::change(const OUString& name, const XSingleServiceFactoryRef& factory) {
  std::unique_ptr<FactoryTable> old;
  {
    plin::OGuard guard(mutex_);
    const FactoryTable& current = *table_.load(std::memory_order_relaxed);
    if (factory.is() && disposed_) throw tarn::Exception(OUString(u"service manager is disposed"), XInterfaceRef());
    if (!factory.is() && current.find(name.view()) == nullptr) return false;
    old = publish(current.with(name.view(), factory));
  }
  // The old table goes outside the lock: releasing the last count of a
  // factory in it may release this manager's count it held.
  grace::retire(std::move(old));
  return true;
}

void OServiceManager::insertFactory(const OUString& serviceName, const XSingleServiceFactoryRef& factory) {
  if (!factory.is()) {
    throw tarn::IllegalArgumentException(OUString(u"empty factory"), XInterfaceRef(), 1);
  }
  change(serviceName, factory);
}

bool OServiceManager::removeFactory(const OUString& serviceName) {
  return change(serviceName, XSingleServiceFactoryRef());
}

void OServiceManager::dispose() {
  std::unique_ptr<FactoryTable> old;
  {
    plin::OGuard guard(mutex_);
    disposed_ = true;
    old = publish(std::make_unique<FactoryTable>());
  }
  grace::retire(std::move(old));
  if (count_.gather()) delete this;
}

}  // namespace host
