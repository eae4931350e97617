// Test doubles for the object streams, shared by the tests and the fuzzers.
//
// TestObject is a persistable object whose write and read are given by the
// test as functions (without them it writes and reads nothing). It counts its
// writes and reads and holds what read found, or what write is to write: a
// value, child objects and a list of typed fields. PlainObject is an object
// without XPersistObject. TestServiceManager makes objects by service name and
// records every request and every TestObject it made.
//
// Every TestObject and PlainObject alive is counted, on all threads together,
// so that a test can see that the streams let go of what they held; and every
// TestObject alive is known, so that references that form a cycle between them
// can be dropped.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frame/runtime.h"

namespace stm::test {

class TestObject : public XPersistObject, public OWeakObject {
 public:
  using Write = std::function<void(const XObjectOutputStreamRef&, TestObject&)>;
  using Read = std::function<void(const XObjectInputStreamRef&, TestObject&)>;
  // One typed value of `fields`.
  using Field = std::variant<INT32, INT16, double, OUString, XPersistObjectRef>;

  explicit TestObject(std::u16string serviceName, Write onWrite = {}, Read onRead = {})
      : serviceName(std::move(serviceName)), onWrite(std::move(onWrite)), onRead(std::move(onRead)) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().objects.insert(this);
  }
  ~TestObject() override {
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().objects.erase(this);
  }

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  OUString getServiceName() override { return OUString(std::u16string_view(serviceName)); }
  void write(const XObjectOutputStreamRef& stream) override {
    ++writes;
    if (onWrite) onWrite(stream, *this);
  }
  void read(const XObjectInputStreamRef& stream) override {
    ++reads;
    if (onRead) onRead(stream, *this);
  }

  XPersistObjectRef ref() { return XPersistObjectRef(static_cast<XPersistObject*>(this)); }

  // The TestObjects alive now.
  static int live() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return static_cast<int>(registry().objects.size());
  }
  // Drops the children and fields of every TestObject alive, so that objects
  // that hold each other in a cycle go too.
  static void dropAllReferences() {
    // Moved out under the lock and released after it: a release may destroy
    // objects, which leave the registry.
    std::vector<std::pair<std::vector<XPersistObjectRef>, std::vector<Field>>> dropped;
    {
      std::lock_guard<std::mutex> lock(registry().mutex);
      for (TestObject* object : registry().objects) {
        dropped.emplace_back(std::exchange(object->children, {}), std::exchange(object->fields, {}));
      }
    }
  }

  std::u16string serviceName;
  Write onWrite;
  Read onRead;
  int writes = 0;
  int reads = 0;
  INT32 value = 0;
  std::vector<XPersistObjectRef> children;
  std::vector<Field> fields;

 private:
  struct Registry {
    std::mutex mutex;
    std::set<TestObject*> objects;
  };
  static Registry& registry() {
    static Registry r;
    return r;
  }
};

inline TestObject& asTestObject(const XPersistObjectRef& object) { return *static_cast<TestObject*>(object.get()); }

// An object that is not persistable.
class PlainObject : public OWeakObject {
 public:
  PlainObject() { ++count(); }
  ~PlainObject() override { --count(); }
  // The PlainObjects alive now.
  static int live() { return count(); }

 private:
  static std::atomic<int>& count() {
    static std::atomic<int> n{0};
    return n;
  }
};

class TestServiceManager : public XMultiServiceFactory, public OWeakObject {
 public:
  // Makes the object for a request; gets the name asked for.
  using Make = std::function<XInterfaceRef(const OUString& serviceName)>;

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XMultiServiceFactory>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  // Requests for `serviceName` get a new TestObject of that name that reads
  // with `onRead` and writes with `onWrite`.
  void add(const std::u16string& serviceName, TestObject::Read onRead, TestObject::Write onWrite = {}) {
    addMaker(serviceName, [onRead, onWrite](const OUString& name) {
      return XInterfaceRef(static_cast<OWeakObject*>(new TestObject(std::u16string(name.view()), onWrite, onRead)));
    });
  }
  // Requests for `serviceName` get what `make` returns; its exceptions pass
  // through.
  void addMaker(const std::u16string& serviceName, Make make) { makers[serviceName] = std::move(make); }
  // Requests for a name that begins with `prefix` and has no maker of its own
  // get what `make` returns.
  void addPrefix(const std::u16string& prefix, Make make) { prefixMakers[prefix] = std::move(make); }
  // Requests for `serviceName` get a new PlainObject.
  void addPlain(const std::u16string& serviceName) {
    addMaker(serviceName, [](const OUString&) { return XInterfaceRef(new PlainObject); });
  }

  // What the maker for `serviceName` returns, or an empty reference when there
  // is none.
  XInterfaceRef createInstance(const OUString& serviceName) override {
    std::u16string name(serviceName.view());
    requests.push_back(name);
    const Make* make = nullptr;
    if (auto found = makers.find(name); found != makers.end()) {
      make = &found->second;
    } else {
      for (const auto& [prefix, maker] : prefixMakers) {
        if (name.starts_with(prefix)) make = &maker;
      }
    }
    if (make == nullptr) return XInterfaceRef();
    XInterfaceRef created = (*make)(serviceName);
    XPersistObjectRef persist(created, kQuery);
    if (persist.is()) createdObjects.push_back(&asTestObject(persist));
    return created;
  }
  // The names and prefixes that have a maker.
  Sequence<OUString> getAvailableServiceNames() override {
    std::vector<OUString> names;
    for (const auto& [name, make] : makers) names.emplace_back(std::u16string_view(name));
    for (const auto& [prefix, make] : prefixMakers) names.emplace_back(std::u16string_view(prefix));
    return Sequence<OUString>(names.data(), static_cast<INT32>(names.size()));
  }

  XMultiServiceFactoryRef ref() { return XMultiServiceFactoryRef(static_cast<XMultiServiceFactory*>(this)); }

  std::map<std::u16string, Make> makers;
  std::map<std::u16string, Make> prefixMakers;
  std::vector<std::u16string> requests;
  // Every TestObject made, in order; they live as long as a stream holds them.
  std::vector<TestObject*> createdObjects;
};

}  // namespace stm::test
