#include "pipe/pipe.h"

#include <algorithm>

namespace stm {

namespace {

[[noreturn]] void raiseInputClosed() { raiseBecause<NotConnectedException>("the pipe's input side is closed"); }

// Above the largest queue (MemRingBuffer::kMaxCapacity), so no size reaches it.
constexpr INT32 kNobodyWaits = kMaxInt32;
// The most bytes of a call that the owner's short sections take: a typed
// value's, copied with no call.
constexpr INT32 kValueBytes = static_cast<INT32>(tarn::detail::kFewBytes);
static_assert(MemRingBuffer::kMaxCapacity < kNobodyWaits);

}  // namespace

STM_DEFINE_SERVICE(OPipeImpl, u"com.brix.quill.comp.extensions.stm.Pipe", u"com.brix.quill.io.Pipe", XInputStream,
                   XOutputStream, XConnectable, XServiceInfo)

namespace {
// The library's own readers and writers reach a pipe as their source and as
// their next stream.
const OFastInput::OwnSources::Note<OPipeImpl> kAsSource;
const OFastOutput::OwnReceivers::Note<OPipeImpl> kAsReceiver;
}  // namespace

OPipeImpl::OPipeImpl(const XMultiServiceFactoryRef& serviceManager)
    : OServiceObject(serviceManager, OPipeImpl_serviceClass), smallestNeed(kNobodyWaits) {
  fifo.emplace();
}

OPipeImpl::~OPipeImpl() = default;

bool OPipeImpl::queryInterface(const Uik& key, XInterfaceRef& out) {
  return answerQuery<XInputStream, XOutputStream, XConnectable, XServiceInfo>(key, out, this) ||
         OWeakObject::queryInterface(key, out);
}

void OPipeImpl::wakeReaders() {
  smallestNeed = kNobodyWaits;
  dataAvailable.set();
}

void OPipeImpl::waitForData(INT32 need) {
  if (need < smallestNeed) smallestNeed = need;
  // Reset with the mutex held: every change that could satisfy this reader
  // comes after it and sets the condition, and the ticket keeps that set
  // visible even if another reader resets the condition before this one waits.
  OCondition::Ticket ticket = dataAvailable.reset();
  mutex.release();
  dataAvailable.waitAfter(ticket);
  mutex.acquire();
}

void OPipeImpl::writeBytes(const Sequence<BYTE>& data) { writeLocked(data.getConstArray(), data.getLen()); }

void OPipeImpl::writeRaw(const BYTE* data, INT32 len) {
  // A value's few bytes on a pipe that one thread reads and writes, both
  // sides open, no skip remembered, and room behind the queued bytes: the
  // append in place, a section that calls nobody. Anything else, with nothing changed, as
  // writeBytes. (Two threads that take turns revoke the bias, so the
  // hand-over between them keeps the queue's own append.)
  if (len <= kValueBytes && mutex.tryToAcquireBiased()) [[likely]] {
    if (!outputClosed && !inputClosed && bytesToSkip == 0 && fifo->appendFewInPlace(data, len)) [[likely]] {
      if (fifo->getSize() >= smallestNeed) [[unlikely]]
        wakeReaders();
      mutex.releaseBiased();
      return;
    }
    mutex.releaseBiased();
  }
  writeLocked(data, len);
}

void OPipeImpl::writeLocked(const BYTE* data, INT32 len) {
  OGuard guard(mutex);
  if (outputClosed) raiseBecause<NotConnectedException>("the pipe's output side is closed");
  if (inputClosed) raiseInputClosed();
  if (bytesToSkip > 0 && bytesToSkip >= len) {
    bytesToSkip -= len;
    return;
  }
  const INT32 stored = len - bytesToSkip;
  // The queue's own checked append, not an inlined one: measured with a
  // writer and a reader thread moving 16-byte chunks, the inlined append let
  // the writer run ahead of its reader so that the two met at the mutex on
  // every chunk, and the hand-over slowed by a third.
  try {
    fifo->writeRaw(data + bytesToSkip, stored);
  } catch (const plin::OBaseException&) {
    raiseBecause<BufferSizeExceededException>("the pipe cannot queue ", stored, " more bytes beside the ",
                                              fifo->getSize(), " waiting");
  }
  bytesToSkip = 0;
  if (fifo->getSize() >= smallestNeed) wakeReaders();
}

bool OPipeImpl::writeAsOne(const BYTE* data, INT32 len) {
  OGuard guard(mutex);
  // A series that could fail part way is left to the caller's separate
  // writes, so that it fails exactly where it would.
  if (outputClosed || inputClosed) return false;
  const INT32 skipped = std::min(bytesToSkip, len);
  if (INT64{fifo->getSize()} + (len - skipped) > MemRingBuffer::kMaxCapacity) return false;
  try {
    fifo->writeRaw(data + skipped, len - skipped);
  } catch (const plin::OBaseException&) {
    return false;  // nothing was stored
  }
  bytesToSkip -= skipped;
  if (fifo->getSize() >= smallestNeed) wakeReaders();
  return true;
}

void OPipeImpl::closeOutput() {
  OGuard guard(mutex);
  outputClosed = true;
  wakeReaders();
  setPredecessor(XConnectableRef());
}

INT32 OPipeImpl::readBytes(Sequence<BYTE>& data, INT32 count) {
  OGuard guard(mutex);
  for (;;) {
    if (inputClosed) raiseInputClosed();
    if (count < 0) raiseBecause<BufferSizeExceededException>("a negative count, ", count);
    INT32 waiting = fifo->getSize();
    if (outputClosed && count > waiting) count = waiting;
    if (waiting >= count) break;
    waitForData(count);
  }
  fifo->takeFront(data, count);
  return count;
}

INT32 OPipeImpl::readSomeBytes(Sequence<BYTE>& data, INT32 maximum) {
  OGuard guard(mutex);
  for (;;) {
    if (inputClosed) raiseInputClosed();
    if (maximum < 0) raiseBecause<BufferSizeExceededException>("a negative maximum, ", maximum);
    if (fifo->getSize() > 0) break;
    if (outputClosed) return 0;
    waitForData(1);
  }
  INT32 n = std::min(maximum, fifo->getSize());
  fifo->takeFront(data, n);
  return n;
}

void OPipeImpl::skipBytes(INT32 count) {
  OGuard guard(mutex);
  if (inputClosed) raiseInputClosed();
  INT64 sum = INT64{bytesToSkip} + count;
  if (sum < 0 || sum > kMaxInt32) {
    raiseBecause<BufferSizeExceededException>("a skip of ", count, " with ", bytesToSkip,
                                              " bytes still to skip leaves 0 to 2147483647");
  }
  bytesToSkip = static_cast<INT32>(sum);
  INT32 k = std::min(fifo->getSize(), bytesToSkip);
  fifo->skip(k);
  bytesToSkip -= k;
}

INT32 OPipeImpl::available() {
  OGuard guard(mutex);
  if (inputClosed) raiseInputClosed();
  return fifo->getSize();
}

void OPipeImpl::closeInput() {
  OGuard guard(mutex);
  inputClosed = true;
  fifo.reset();
  wakeReaders();
  setSuccessor(XConnectableRef());
}

INT32 OPipeImpl::readLocked(BYTE* out, INT32 size) {
  for (;;) {
    if (inputClosed) raiseInputClosed();
    if (size < 0) raiseBecause<BufferSizeExceededException>("a negative count, ", size);
    INT32 waiting = fifo->getSize();
    if (outputClosed && size > waiting) size = waiting;
    if (waiting >= size) break;
    waitForData(size);
  }
  fifo->readRaw(out, size);
  return size;
}

bool OPipeImpl::readWhole(BYTE* out, INT32 size) {
  // A value's few bytes on a pipe that one thread reads and writes, all of
  // them waiting: a section that calls nobody. Anything else, with nothing taken, as readBytes.
  if (size <= kValueBytes && mutex.tryToAcquireBiased()) [[likely]] {
    if (!inputClosed && size <= fifo->getSize()) [[likely]] {
      fifo->takeFewFromFront(out, size);
      mutex.releaseBiased();
      return true;
    }
    mutex.releaseBiased();
  }
  return readWholeLocked(out, size);
}

bool OPipeImpl::readWholeLocked(BYTE* out, INT32 size) {
  OGuard guard(mutex);
  // All of it waiting: readBytes hands it out at once.
  if (takeWaitingLocked(out, size)) [[likely]]
    return true;
  return readLocked(out, size) == size;
}

bool OPipeImpl::takeWaiting(BYTE* out, INT32 size) {
  OGuard guard(mutex);
  return takeWaitingLocked(out, size);
}

bool OPipeImpl::takeWaitingLocked(BYTE* out, INT32 size) {
  if (inputClosed || size > fifo->getSize()) return false;
  fifo->takeFrontRaw(out, size);
  return true;
}

const BYTE* OPipeImpl::stepPeek(INT32& length) {
  if (inputClosed) {
    length = 0;
    return nullptr;
  }
  return fifo->pieceAt(0, length);
}

}  // namespace stm
