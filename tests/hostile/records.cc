#include "records.h"

#include "markable/markable_input.h"
#include "object/object_input.h"
#include "pipe/pipe.h"

namespace stm::hostile {

XInputStreamRef pipeHolding(const Bytes& bytes) {
  XInterfaceRef pipe = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
  XOutputStreamRef out(pipe, kQuery);
  out->writeBytes(Sequence<BYTE>(bytes.data(), static_cast<INT32>(bytes.size())));
  out->closeOutput();
  return XInputStreamRef(pipe, kQuery);
}

ObjectReader::ObjectReader(const Bytes& bytes) : source(pipeHolding(bytes)) {
  XInterfaceRef markable = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XActiveDataSinkRef(markable, kQuery)->setInputStream(source);
  XInterfaceRef object = OObjectInputStream_CreateInstance(XMultiServiceFactoryRef(new NodeFactory));
  XActiveDataSinkRef(object, kQuery)->setInputStream(XInputStreamRef(markable, kQuery));
  in = XObjectInputStreamRef(object, kQuery);
}

}  // namespace stm::hostile
