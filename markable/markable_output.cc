#include "markable/markable_output.h"

namespace stm {

// The implementation name lacks the "comp" segment that the other six have, on
// purpose: hosts look the stream up by exactly this name.
STM_DEFINE_SERVICE(OMarkableOutputStream, u"com.brix.quill.extensions.stm.MarkableOutputStream",
                   u"com.brix.quill.io.MarkableOutputStream", XOutputStream, XActiveDataSource, XMarkableStream,
                   XConnectable, XServiceInfo)

// Holds the mutex for a scope and, on every exit, publishes passingThrough()
// for the lock-free path of writeBytes, so that path never looks at the marks
// or the buffer themselves.
class SCOPED_CAPABILITY OMarkableOutputStream::Locked {
 public:
  explicit Locked(OMarkableOutputStream& stream) ACQUIRE(stream.mutex) : stream(stream) { stream.mutex.acquire(); }
  ~Locked() RELEASE() {
    stream.publishPassingThrough();
    stream.mutex.release();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  OMarkableOutputStream& stream;
};

OMarkableOutputStream::OMarkableOutputStream(const XMultiServiceFactoryRef& serviceManager)
    : OServiceObject(serviceManager, OMarkableOutputStream_serviceClass) {}

// Held bytes are dropped, never handed on.
OMarkableOutputStream::~OMarkableOutputStream() = default;

bool OMarkableOutputStream::queryInterface(const Uik& key, XInterfaceRef& out) {
  return answerQuery<XOutputStream, XMarkableStream, XActiveDataSource, XConnectable, XServiceInfo>(key, out, this) ||
         OWeakObject::queryInterface(key, out);
}

void OMarkableOutputStream::writeBytes(const Sequence<BYTE>& data) {
  if (!chained.load(std::memory_order_acquire)) raise<NotConnectedException>();
  if (passingThroughSeen.load(std::memory_order_acquire)) {
    nextStream->writeBytes(data);
    return;
  }
  Locked locked(*this);
  if (passingThrough()) {
    // The last mark went while this call waited for the mutex.
    nextStream->writeBytes(data);
    return;
  }
  storeHeldBytes(ringBuffer, position, data);
  position += data.getLen();
  checkMarksAndFlush();
}

void OMarkableOutputStream::closeOutput() {
  if (!chained.load(std::memory_order_acquire)) raise<NotConnectedException>();
  // Clearing the links may drop the last other reference to this object.
  XInterfaceRef keepAlive(static_cast<OWeakObject*>(this));
  Locked locked(*this);
  marks.clear();
  position = ringBuffer.getSize();
  checkMarksAndFlush();
  nextStream->closeOutput();
  setOutputStream(XOutputStreamRef());
  setPredecessor(XConnectableRef());
  setSuccessor(XConnectableRef());
}

INT32 OMarkableOutputStream::createMark() {
  Locked locked(*this);
  return marks.create(position);
}

void OMarkableOutputStream::deleteMark(INT32 mark) {
  Locked locked(*this);
  if (!marks.remove(mark)) raiseUnknownMark();
  checkMarksAndFlush();
}

void OMarkableOutputStream::jumpToMark(INT32 mark) {
  Locked locked(*this);
  position = marks.markPosition(mark);
}

void OMarkableOutputStream::jumpToFurthest() {
  Locked locked(*this);
  position = ringBuffer.getSize();
  checkMarksAndFlush();
}

INT32 OMarkableOutputStream::offsetToMark(INT32 mark) {
  Locked locked(*this);
  return position - marks.markPosition(mark);
}

void OMarkableOutputStream::setOutputStream(const XOutputStreamRef& stream) {
  if (!(stream == nextStream)) {
    nextStream = stream;
    setSuccessor(XConnectableRef(nextStream, kQuery));
  }
  chained.store(nextStream.is(), std::memory_order_release);
}

void OMarkableOutputStream::checkMarksAndFlush() {
  INT32 n = marks.smallestPosition(position);
  if (n == 0 || !nextStream.is()) return;
  Sequence<BYTE> released;
  ringBuffer.readAt(0, released, n);
  // Nothing changes before the next stream has taken the bytes: if it throws,
  // they stay held and positions stay where they are.
  nextStream->writeBytes(released);
  dropHeldBytes(ringBuffer, marks, position, n);
}

void OMarkableOutputStream::publishPassingThrough() {
  passingThroughSeen.store(passingThrough(), std::memory_order_release);
}

}  // namespace stm
