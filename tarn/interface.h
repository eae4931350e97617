// tarn: XInterface and counted references.
//
// Every interface derives from XInterface. An object is reference-counted
// through acquire/release on any of its interfaces; getImplementation gives the
// object's identity, the same pointer whichever interface it is asked through.
//
// Reference<T> holds one count on a T. Construction from a raw pointer acquires
// and is explicit, so that a pointer never turns into a temporary reference
// unseen (a new object, whose count is 0, would die with that temporary);
// make<T>(...) creates an object already held by a reference. Copies share;
// destruction releases. `==` compares object identity, so two references to
// different interfaces of one object are equal, and two empty references are
// equal. A reference built with `UseQuery` holds the result of queryInterface
// for T's Uik, or is empty.
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

#include "tarn/uik.h"

namespace tarn {

template <class T>
class Reference;
class XInterface;
using XInterfaceRef = Reference<XInterface>;

class XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XInterface, "com.brix.quill")

  virtual void acquire() = 0;
  virtual void release() = 0;
  // Sets `out` to this object's interface for `key` and returns true, or
  // returns false and leaves `out` as it was.
  virtual bool queryInterface(const Uik& key, XInterfaceRef& out) = 0;
  // The object's identity: one pointer for all interfaces of the object.
  virtual XInterface* getImplementation() = 0;

 protected:
  ~XInterface() = default;
};

// True when both point at the same object, or both are null.
inline bool isSameObject(XInterface* a, XInterface* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  return a->getImplementation() == b->getImplementation();
}

struct UseQuery {};
inline constexpr UseQuery kQuery{};

template <class T>
class Reference {
 public:
  Reference() noexcept = default;
  Reference(std::nullptr_t) noexcept {}
  explicit Reference(T* p) noexcept : p_(p) {
    if (p_ != nullptr) p_->acquire();
  }
  Reference(const Reference& other) noexcept : Reference(other.p_) {}
  Reference(Reference&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Reference(const Reference<U>& other) noexcept : Reference(static_cast<T*>(other.get())) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Reference(Reference<U>&& other) noexcept : p_(other.detach()) {}

  // Query mode: the interface T of the object behind `other`, or empty.
  template <class U>
  Reference(const Reference<U>& other, UseQuery) {
    if (other.get() == nullptr) return;
    XInterfaceRef found;
    if (other->queryInterface(T::getStaticUik(), found)) p_ = static_cast<T*>(found.detach());
  }
  Reference(XInterface* other, UseQuery) : Reference(Reference<XInterface>(other), kQuery) {}

  ~Reference() {
    if (p_ != nullptr) p_->release();
  }

  Reference& operator=(const Reference& other) noexcept {
    if (&other != this) Reference(other).swap(*this);
    return *this;
  }
  Reference& operator=(Reference&& other) noexcept {
    Reference(std::move(other)).swap(*this);
    return *this;
  }
  Reference& operator=(T* p) noexcept {
    Reference(p).swap(*this);
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  bool is() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void clear() noexcept { Reference().swap(*this); }
  void swap(Reference& other) noexcept { std::swap(p_, other.p_); }

  // Gives up the count without releasing it; the caller now owns it.
  T* detach() noexcept { return std::exchange(p_, nullptr); }
  // Takes over a count that the caller owns.
  static Reference adopt(T* p) noexcept {
    Reference r;
    r.p_ = p;
    return r;
  }

  template <class U>
  bool operator==(const Reference<U>& other) const {
    return isSameObject(p_, other.get());
  }
  bool operator==(std::nullptr_t) const noexcept { return p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// A new object of class T, built from `args` and held by the reference
// returned, which has its only count. Exceptions of the constructor pass
// through, with nothing left behind.
template <class T, class... Args>
Reference<T> make(Args&&... args) {
  return Reference<T>(new T(std::forward<Args>(args)...));
}

// Hashes and compares references by object identity, for maps keyed by object.
struct IdentityHash {
  size_t operator()(const XInterfaceRef& r) const {
    return std::hash<const void*>()(r.is() ? r->getImplementation() : nullptr);
  }
};

}  // namespace tarn

// The three operations of XInterface that every class takes unchanged from
// OWeakObject. A class with several interface bases writes this once so that
// one body serves all of them.
#define TARN_OWEAKOBJECT_FORWARDS                             \
  void acquire() override { ::tarn::OWeakObject::acquire(); } \
  void release() override { ::tarn::OWeakObject::release(); } \
  ::tarn::XInterface* getImplementation() override { return ::tarn::OWeakObject::getImplementation(); }
