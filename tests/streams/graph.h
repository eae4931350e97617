// What the stream tests share: a host with the library and the sample
// component, the chains that put a graph on a byte stream and take it off
// again, and the graph they send with its checks.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <string>

#include "host/host.h"
#include "host/text.h"
#include "samples/sample_interfaces.h"
#include "tarn/exceptions.h"
#include "tarn/streams.h"

namespace streamtest {

using namespace tarn;
using samples::XSampleGroup;
using samples::XSampleGroupRef;
using samples::XSampleNode;
using samples::XSampleNodeRef;

// A host with the library module and the sample component.
struct LoadedHost {
  LoadedHost() {
    streams = &host.loadModule(STM_MODULE_PATH);
    host.loadModule(STM_SAMPLES_MODULE_PATH);
  }
  template <class T>
  Reference<T> create(const char16_t* service) {
    Reference<T> r(host.createInstance(OUString(service)), kQuery);
    EXPECT_TRUE(r.is());
    return r;
  }
  host::Host host;
  const host::OModule* streams = nullptr;  // the library's module
};

// A group of three members: a, b and a again; a's next is b, b's next is
// empty. So the graph has a shared object and a nested record.
inline XPersistObjectRef makeGraph(LoadedHost& h) {
  XSampleNodeRef a = h.create<XSampleNode>(samples::kNodeServiceName);
  XSampleNodeRef b = h.create<XSampleNode>(samples::kNodeServiceName);
  a->setValue(7);
  a->setLabel(OUString(u"alpha"));
  b->setValue(-2);
  b->setLabel(OUString(u"beta \u00e9\u20ac"));
  a->setNext(XPersistObjectRef(b, kQuery));
  XSampleGroupRef group = h.create<XSampleGroup>(samples::kGroupServiceName);
  for (const XSampleNodeRef& member : {a, b, a}) group->addMember(XPersistObjectRef(member, kQuery));
  return XPersistObjectRef(group, kQuery);
}

// Checks that `root` is the graph of makeGraph, read back as new objects.
inline void expectGraph(const XPersistObjectRef& root) {
  XSampleGroupRef group(root, kQuery);
  ASSERT_TRUE(group.is());
  ASSERT_EQ(group->getCount(), 3);
  XSampleNodeRef a(group->getMember(0), kQuery), b(group->getMember(1), kQuery);
  ASSERT_TRUE(a.is() && b.is());
  EXPECT_EQ(a->getValue(), 7);
  EXPECT_TRUE(a->getLabel() == OUString(u"alpha"));
  EXPECT_EQ(b->getValue(), -2);
  EXPECT_TRUE(b->getLabel() == OUString(u"beta \u00e9\u20ac"));
  EXPECT_TRUE(group->getMember(2) == a) << "the shared node came back twice";
  EXPECT_TRUE(a->getNext() == b);
  EXPECT_FALSE(b->getNext().is());
}

// object output -> markable output -> `sink`: writes `root`, then closes the
// chain, which closes `sink`.
inline void writeGraph(LoadedHost& h, const XOutputStreamRef& sink, const XPersistObjectRef& root) {
  XObjectOutputStreamRef objects = h.create<XObjectOutputStream>(u"com.brix.quill.io.ObjectOutputStream");
  XOutputStreamRef markable = h.create<XOutputStream>(u"com.brix.quill.io.MarkableOutputStream");
  XActiveDataSourceRef(objects, kQuery)->setOutputStream(markable);
  XActiveDataSourceRef(markable, kQuery)->setOutputStream(sink);
  objects->writeObject(root);
  objects->closeOutput();
}

// `source` -> markable input -> object input: reads one object, then closes
// the chain, which closes `source`.
inline XPersistObjectRef readGraph(LoadedHost& h, const XInputStreamRef& source) {
  XObjectInputStreamRef objects = h.create<XObjectInputStream>(u"com.brix.quill.io.ObjectInputStream");
  XInputStreamRef markable = h.create<XInputStream>(u"com.brix.quill.io.MarkableInputStream");
  XActiveDataSinkRef(markable, kQuery)->setInputStream(source);
  XActiveDataSinkRef(objects, kQuery)->setInputStream(markable);
  XPersistObjectRef root = objects->readObject();
  objects->closeInput();
  return root;
}

// A Unix-domain stream socket listening at `path`; -1 when it cannot be made.
inline int listenUnix(const std::string& path, int backlog) {
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (listener >= 0 &&
      (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, backlog) != 0)) {
    close(listener);
    return -1;
  }
  return listener;
}

inline Sequence<BYTE> bytesOf(const std::string& text) {
  return Sequence<BYTE>(reinterpret_cast<const BYTE*>(text.data()), static_cast<INT32>(text.size()));
}
inline std::string textOf(const Sequence<BYTE>& data) {
  return std::string(reinterpret_cast<const char*>(data.getConstArray()), static_cast<size_t>(data.getLen()));
}

}  // namespace streamtest
