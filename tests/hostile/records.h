// What the hostile-input tests share: byte builders for the data encoding and
// the object record format, a persistable node and a service manager that
// makes it, and a reading chain over a pipe that holds given bytes.
#pragma once

#include <string>
#include <vector>

#include "frame/runtime.h"

namespace stm::hostile {

using Bytes = std::vector<BYTE>;

inline constexpr const char16_t* kNodeName = u"test.Node";
inline constexpr uint32_t kMax = 0x7FFFFFFF;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes be16(uint16_t v) { return {static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)}; }
inline Bytes be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }
inline Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes utf(const std::string& asciiText) {
  return be16(static_cast<uint16_t>(asciiText.size())) + ascii(asciiText);
}
// A record header: header length, id, name, object length.
inline Bytes header(uint32_t id, const Bytes& name, uint32_t objectLength) {
  return be16(static_cast<uint16_t>(2 + 4 + name.size() + 4)) + be32(id) + name + be32(objectLength);
}
inline const Bytes kNullRecord = header(0, utf(""), 0);

// A persistable object with a long, a string and a reference to another
// object, written and read in that order.
class TestNode : public XPersistObject, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  OUString getServiceName() override { return OUString(kNodeName); }
  void write(const XObjectOutputStreamRef& stream) override {
    stream->writeLong(value);
    stream->writeUTF(OUString());
    stream->writeObject(next);
  }
  void read(const XObjectInputStreamRef& stream) override {
    value = stream->readLong();
    (void)stream->readUTF();
    next = stream->readObject();
  }

  INT32 value = 0;
  XPersistObjectRef next;
};

class NodeFactory : public XMultiServiceFactory, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XMultiServiceFactory>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  XInterfaceRef createInstance(const OUString& name) override {
    if (name == OUString(kNodeName)) return XInterfaceRef(static_cast<OWeakObject*>(new TestNode));
    return XInterfaceRef();
  }
  Sequence<OUString> getAvailableServiceNames() override { return Sequence<OUString>(); }
};

// pipe (holding `bytes`, its writing side closed) -> markable input stream ->
// object input stream with a NodeFactory. close() clears the chain's links.
struct ObjectReader {
  explicit ObjectReader(const Bytes& bytes);
  void close() { in->closeInput(); }

  XInputStreamRef source;
  XObjectInputStreamRef in;
};

// A pipe holding `bytes`, its writing side closed.
XInputStreamRef pipeHolding(const Bytes& bytes);

}  // namespace stm::hostile
