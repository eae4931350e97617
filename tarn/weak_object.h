// tarn: OWeakObject, the base of every counted object.
//
// One atomic count, 0 for a new object; acquire and release through any of the
// object's interfaces count on it, and the last release destroys the object
// through its virtual destructor. The OWeakObject sub-object is the object's
// identity (getImplementation) and its XInterface.
#pragma once

#include <atomic>

#include "tarn/interface.h"
#include "tarn/sequence.h"

namespace tarn {

class XIdlClass;
using XIdlClassRef = Reference<XIdlClass>;

class TARN_API OWeakObject : public XInterface {
 public:
  OWeakObject() = default;
  OWeakObject(const OWeakObject&) = delete;
  OWeakObject& operator=(const OWeakObject&) = delete;
  virtual ~OWeakObject();

  void acquire() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // Answers XInterface with the identity; false for every other key.
  bool queryInterface(const Uik& key, XInterfaceRef& out) override;
  XInterface* getImplementation() override { return this; }

  // The class descriptions of this object; one element.
  virtual Sequence<XIdlClassRef> getIdlClasses();
  // The description from which every class's description derives.
  static XIdlClassRef getStaticIdlClass();

  // Objects are allocated through the runtime's object allocation.
  static void* operator new(size_t size);
  static void operator delete(void* block) noexcept;

  // The current count; for tests of lifetimes.
  int32_t referenceCount() const { return refs_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> refs_{0};
};

}  // namespace tarn
