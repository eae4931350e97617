/*
 * Nodes recurse through the object streams: writeNode and readNode each handle one node's own
 * fields, then call back into the stream for the next one. The two must keep the same field order,
 * because a record carries no field names. ObjectReader fills and closes its pipe before the input
 * streams are linked to it.
 */
#include "records.h"

#include "markable/markable_input.h"
#include "object/object_input.h"
#include "pipe/pipe.h"

namespace stm::hostile {

void writeNode(const XObjectOutputStreamRef& stream, test::TestObject& node) {
  stream->writeLong(node.value);
  stream->writeUTF(OUString());
  stream->writeObject(node.children.empty() ? XPersistObjectRef() : node.children[0]);
}

void readNode(const XObjectInputStreamRef& stream, test::TestObject& node) {
  node.value = stream->readLong();
  (void)stream->readUTF();
  // A null reference is stored too, so the last node of a chain still has one child and nextOf can
  // use at(0).
  node.children.assign(1, stream->readObject());
}

XPersistObjectRef newNode(INT32 value, const XPersistObjectRef& next) {
  auto* node = new test::TestObject(kNodeName, writeNode, readNode);
  node->value = value;
  node->children.push_back(next);
  return node->ref();
}

XInputStreamRef pipeHolding(const Bytes& bytes) {
  XInterfaceRef pipe = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
  XOutputStreamRef out(pipe, kQuery);
  out->writeBytes(Sequence<BYTE>(bytes.data(), static_cast<INT32>(bytes.size())));
  // Closed before anything is read, so that a length beyond the bytes present meets the end of the
  // data.
  out->closeOutput();
  return XInputStreamRef(pipe, kQuery);
}

ObjectReader::ObjectReader(const Bytes& bytes) : source(pipeHolding(bytes)) {
  XInterfaceRef markable = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XActiveDataSinkRef(markable, kQuery)->setInputStream(source);
  Reference<test::TestServiceManager> nodes(new test::TestServiceManager);
  // Takes the reader first, whereas the TestObject constructor in newNode takes the writer first.
  nodes->add(kNodeName, readNode, writeNode);
  XInterfaceRef object = OObjectInputStream_CreateInstance(nodes->ref());
  XActiveDataSinkRef(object, kQuery)->setInputStream(XInputStreamRef(markable, kQuery));
  in = XObjectInputStreamRef(object, kQuery);
}

}  // namespace stm::hostile
