// What the hostile-input tests share: byte builders for the data encoding and
// the object record format, a persistable node, and a reading chain over a
// pipe that holds given bytes, whose service manager makes nodes.
#pragma once

#include <string>
#include <vector>

#include "frame/runtime.h"
#include "support/persist_doubles.h"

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

// A node: a TestObject with a long, a string and a reference to another
// object (its one child), written and read in that order.
void writeNode(const XObjectOutputStreamRef& stream, test::TestObject& node);
void readNode(const XObjectInputStreamRef& stream, test::TestObject& node);
// A new node of `value` that refers to `next`.
XPersistObjectRef newNode(INT32 value, const XPersistObjectRef& next);
// The object that `node` refers to.
inline const XPersistObjectRef& nextOf(const XPersistObjectRef& node) {
  return test::asTestObject(node).children.at(0);
}

// pipe (holding `bytes`, its writing side closed) -> markable input stream ->
// object input stream whose service manager makes nodes of kNodeName. close() clears the chain's links.
struct ObjectReader {
  explicit ObjectReader(const Bytes& bytes);
  void close() { in->closeInput(); }

  XInputStreamRef source;
  XObjectInputStreamRef in;
};

// A pipe holding `bytes`, its writing side closed.
XInputStreamRef pipeHolding(const Bytes& bytes);

}  // namespace stm::hostile
