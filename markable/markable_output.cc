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

namespace {
// The library's own writers reach the stream as their next stream and as the
// markable stream of an object stream's chain.
const OFastOutput::OwnReceivers::Note<OMarkableOutputStream> kAsReceiver;
const OFastOutput::OwnMarkables::Note<OMarkableOutputStream> kAsMarkable;
}  // namespace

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
  storeAndRelease(data.getConstArray(), data.getLen());
}

void OMarkableOutputStream::closeOutput() {
  if (!chained.load(std::memory_order_acquire)) raise<NotConnectedException>();
  // Clearing the links may drop the last other reference to this object.
  XInterfaceRef keepAlive(static_cast<OWeakObject*>(this));
  Locked locked(*this);
  marks.clear();
  position = held.getSize();
  checkMarksAndFlush();
  nextStream->closeOutput();
  setOutputStream(XOutputStreamRef());
  setPredecessor(XConnectableRef());
  setSuccessor(XConnectableRef());
}

INT32 OMarkableOutputStream::createMark() {
  Locked locked(*this);
  return stepCreateMark();
}

void OMarkableOutputStream::deleteMark(INT32 mark) {
  Locked locked(*this);
  stepDeleteMark(mark);
}

void OMarkableOutputStream::jumpToMark(INT32 mark) {
  Locked locked(*this);
  stepJumpToMark(mark);
}

void OMarkableOutputStream::jumpToFurthest() {
  Locked locked(*this);
  stepJumpToFurthest();
}

INT32 OMarkableOutputStream::offsetToMark(INT32 mark) {
  Locked locked(*this);
  return stepOffsetToMark(mark);
}

void OMarkableOutputStream::setOutputStream(const XOutputStreamRef& stream) {
  if (!(stream == nextStream)) {
    nextStream = stream;
    setSuccessor(XConnectableRef(nextStream, kQuery));
  }
  chained.store(nextStream.is(), std::memory_order_release);
}

void OMarkableOutputStream::release(INT32 n) {
  // Nothing changes before the next stream has taken the bytes: if it throws,
  // they stay held and positions stay where they are.
  calledOut = true;
  nextStream->writeBytes(held.front(n));
  held.forgetFromStart(n);
  position -= n;
  marks.shiftDown(n);
}

void OMarkableOutputStream::forward(const BYTE* bytes, INT32 count) {
  nextStream->writeBytes(Sequence<BYTE>(bytes, count));
}

void OMarkableOutputStream::storeLocked(const BYTE* bytes, INT32 count) {
  held.writeAt(position, bytes, count);
  position += count;
}

void OMarkableOutputStream::storeAndRelease(const BYTE* bytes, INT32 count) {
  storeLocked(bytes, count);
  checkMarksAndFlush();
}

void OMarkableOutputStream::writeRaw(const BYTE* bytes, INT32 count) {
  if (!chained.load(std::memory_order_acquire)) raise<NotConnectedException>();
  if (passingThroughSeen.load(std::memory_order_acquire)) {
    forward(bytes, count);
    return;
  }
  Locked locked(*this);
  if (passingThrough()) {
    forward(bytes, count);
    return;
  }
  storeAndRelease(bytes, count);
}

bool OMarkableOutputStream::writeAsOne(const BYTE* bytes, INT32 count) {
  Locked locked(*this);
  return stepWriteAsOne(bytes, count);
}

bool OMarkableOutputStream::stepWriteAsOne(const BYTE* bytes, INT32 count) {
  // A mark at offset 0 keeps every release of the separate writes empty, so
  // storing them in one piece leaves the same bytes and positions and calls
  // nobody. Unchained, the first of them would fail.
  if (!chained.load(std::memory_order_acquire) || marks.empty() || marks.smallestPosition(kMaxInt32) != 0) {
    return false;
  }
  try {
    storeLocked(bytes, count);
  } catch (const BufferSizeExceededException&) {
    return false;  // nothing was stored: the separate writes store what fits
  }
  return true;
}

void OMarkableOutputStream::beginSteps() {
  mutex.acquire();
  calledOut = false;
}

void OMarkableOutputStream::endSteps() {
  publishPassingThrough();
  mutex.release();
}

void OMarkableOutputStream::stepDeleteMark(INT32 mark) {
  if (!marks.remove(mark)) raiseUnknownMark();
  checkMarksAndFlush();
}

void OMarkableOutputStream::stepJumpToFurthest() {
  position = held.getSize();
  checkMarksAndFlush();
}

void OMarkableOutputStream::stepWrite(const BYTE* bytes, INT32 count) {
  if (!chained.load(std::memory_order_acquire)) raise<NotConnectedException>();
  if (passingThrough()) {
    // writeBytes passes through without the mutex.
    calledOut = true;
    publishPassingThrough();
    mutex.release();
    try {
      forward(bytes, count);
    } catch (...) {
      mutex.acquire();
      throw;
    }
    mutex.acquire();
    return;
  }
  storeAndRelease(bytes, count);
}

void OMarkableOutputStream::stepAbandonFrom(INT32 mark) {
  const std::optional<INT32> start = marks.positionOf(mark);
  marks.removeFrom(mark);
  if (!start) return;
  held.forgetFromEnd(held.getSize() - *start);
  position = *start;
}

void OMarkableOutputStream::publishPassingThrough() {
  passingThroughSeen.store(passingThrough(), std::memory_order_release);
}

}  // namespace stm
