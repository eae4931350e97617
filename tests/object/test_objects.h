// Test doubles for the object streams: a persistable object whose write and
// read are given by the test, and a service manager that creates such objects
// by service name and records every request.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame/runtime.h"

namespace stm::test {

class TestObject : public XPersistObject, public OWeakObject {
 public:
  explicit TestObject(std::u16string serviceName) : serviceName(std::move(serviceName)) {}

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  OUString getServiceName() override { return OUString(serviceName); }
  void write(const XObjectOutputStreamRef& stream) override {
    ++writes;
    if (onWrite) onWrite(stream);
  }
  void read(const XObjectInputStreamRef& stream) override {
    ++reads;
    if (onRead) onRead(stream, *this);
  }

  XPersistObjectRef ref() { return XPersistObjectRef(static_cast<XPersistObject*>(this)); }

  std::u16string serviceName;
  std::function<void(const XObjectOutputStreamRef&)> onWrite;
  std::function<void(const XObjectInputStreamRef&, TestObject&)> onRead;
  int writes = 0;
  int reads = 0;
  // What read found, for the test to look at.
  INT32 value = 0;
  std::vector<XPersistObjectRef> children;
};

class TestServiceManager : public XMultiServiceFactory, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XMultiServiceFactory>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  // Objects of `serviceName` are TestObjects that read with `onRead`.
  void add(const std::u16string& serviceName, std::function<void(const XObjectInputStreamRef&, TestObject&)> onRead) {
    factories[serviceName] = [serviceName, onRead] {
      auto* object = new TestObject(serviceName);
      object->onRead = onRead;
      return XInterfaceRef(static_cast<OWeakObject*>(object));
    };
  }

  XInterfaceRef createInstance(const OUString& serviceName) override {
    std::u16string name(serviceName.view());
    requests.push_back(name);
    auto found = factories.find(name);
    if (found == factories.end()) return XInterfaceRef();
    XInterfaceRef created = found->second();
    XPersistObjectRef persist(created, kQuery);
    if (persist.is()) createdObjects.push_back(static_cast<TestObject*>(persist.get()));
    return created;
  }
  Sequence<OUString> getAvailableServiceNames() override { return Sequence<OUString>(); }

  XMultiServiceFactoryRef ref() { return XMultiServiceFactoryRef(static_cast<XMultiServiceFactory*>(this)); }

  std::map<std::u16string, std::function<XInterfaceRef()>> factories;
  std::vector<std::u16string> requests;
  // Every TestObject made, in order; they live as long as a stream holds them.
  std::vector<TestObject*> createdObjects;
};

}  // namespace stm::test
