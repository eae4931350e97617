// The host's service manager: creates objects by service name through the
// single-service factories registered with it.
//
// Factories made by a module keep the service manager they were made with, so
// the manager and its factories hold each other. dispose() breaks that cycle by
// dropping every factory; the owner (host::Host) calls it before it lets go.
//
// Thread-safety: every operation may be called from any thread. Lookups
// (createInstance, getFactory, getAvailableServiceNames) take no lock and
// write nothing shared: they read an immutable FactoryTable published through
// one atomic pointer, inside a read section (host/grace.h). Changes
// (insertFactory, removeFactory, dispose) are rare: they take `mutex_`,
// publish a new table, and wait for the lookups that may still see the old
// one. No factory is called or released with the mutex held, so a factory may
// use the manager again, and a factory's createInstance may change the
// manager's factories (its own call then goes on, but later lookups see the
// change). A change waits for the factory calls that lookups on other
// threads are in, so a factory must not wait for a thread that changes the
// factories.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>

#include "host/api.h"
#include "host/factory_table.h"
#include "host/spread_count.h"
#include "plin/mutex.h"
#include "tarn/services.h"
#include "tarn/weak_object.h"

namespace host {

class HOST_API OServiceManager : public tarn::XMultiServiceFactory, public tarn::OWeakObject {
 public:
  OServiceManager();
  ~OServiceManager() override;

  // On cache lines of its own (see table_): every thread reads the manager on
  // every lookup and every count, so no other object's writes may share them.
  static void* operator new(size_t size, std::align_val_t alignment) { return ::operator new(size, alignment); }
  static void operator delete(void* block, std::align_val_t alignment) noexcept { ::operator delete(block, alignment); }

  // Counted by count_, not by OWeakObject's count.
  void acquire() override { count_.acquire(); }
  void release() override {
    if (count_.release()) delete this;
  }
  tarn::XInterface* getImplementation() override { return OWeakObject::getImplementation(); }
  bool queryInterface(const tarn::Uik& key, tarn::XInterfaceRef& out) override;

  // A new object from the factory registered for `serviceName`, or an empty
  // reference when none is (also after dispose). Exceptions of the factory pass
  // through.
  tarn::XInterfaceRef createInstance(const tarn::OUString& serviceName) override;
  // The names that have a factory, in ascending order of their code units.
  tarn::Sequence<tarn::OUString> getAvailableServiceNames() override;

  // Registers `factory` for `serviceName`, replacing an earlier factory of that
  // name, which is then removed as by removeFactory. Throws
  // IllegalArgumentException for an empty factory and tarn::Exception after
  // dispose (a factory then would never be dropped).
  void insertFactory(const tarn::OUString& serviceName, const tarn::XSingleServiceFactoryRef& factory);
  // Removes the factory registered for `serviceName`; false when there was
  // none. Once it returns, no lookup hands out that factory or calls it, and
  // no call of it that a lookup made is still running on another thread (but
  // on a thread that is itself changing factories from inside a factory's
  // call); the manager's count on it is dropped once no such call that began
  // before is still running.
  bool removeFactory(const tarn::OUString& serviceName);
  // The factory registered for `serviceName`, or an empty reference.
  tarn::XSingleServiceFactoryRef getFactory(const tarn::OUString& serviceName);

  // Drops every factory, as removeFactory each, and refuses new ones. Objects
  // already created are not touched. May be repeated. Also gathers the count
  // that shareAcrossThreads spread.
  void dispose();

  // From now on the manager's own count (which every service object made
  // with it holds) is kept on per-thread cache lines, so that threads that
  // make and drop objects at once do not contend for it, until dispose().
  // Later calls do nothing. REQUIRES: called before the manager is given to
  // another thread, by an owner that holds a reference until after it calls
  // dispose() (until then the count cannot reach zero).
  void shareAcrossThreads() { count_.spread(); }

  // The current count; for tests of lifetimes.
  int64_t referenceCount() const { return count_.value(); }

 private:
  // Publishes `next` and returns the table it replaces, for grace::retire
  // once mutex_ is released.
  std::unique_ptr<FactoryTable> publish(std::unique_ptr<FactoryTable> next) REQUIRES(mutex_);
  // Publishes the current table with `name` registered for `factory` (left
  // out when empty) and waits for the lookups that may still see the old
  // one; false when that changed nothing. Throws after dispose when
  // `factory` is not empty.
  bool change(const tarn::OUString& name, const tarn::XSingleServiceFactoryRef& factory) EXCLUDES(mutex_);

  // Read by every lookup, written only under mutex_; never null. Its
  // alignment aligns the whole manager, and pads it to whole cache lines.
  alignas(64) std::atomic<FactoryTable*> table_;
  plin::OMutex mutex_;
  bool disposed_ GUARDED_BY(mutex_) = false;
  SpreadCount count_;
};

using OServiceManagerRef = tarn::Reference<OServiceManager>;

}  // namespace host
