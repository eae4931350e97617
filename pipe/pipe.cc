#include "pipe/pipe.h"

namespace stm {

namespace {

// Above the largest queue (MemRingBuffer::kMaxCapacity), so no size reaches it.
constexpr INT32 kNobodyWaits = kMaxInt32;
static_assert(MemRingBuffer::kMaxCapacity < kNobodyWaits);

// Looks at the pipe for a change before a reader sleeps, each a pause apart.
constexpr int kWatches = 256;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

STM_DEFINE_SERVICE(OPipeImpl, u"com.brix.quill.comp.extensions.stm.Pipe", u"com.brix.quill.io.Pipe", XInputStream,
                   XOutputStream, XConnectable, XServiceInfo)

OPipeImpl::OPipeImpl(const XMultiServiceFactoryRef& serviceManager)
    : OServiceObject(serviceManager, OPipeImpl_serviceClass), smallestNeed(kNobodyWaits) {
  fifo.emplace();
}

OPipeImpl::~OPipeImpl() = default;

bool OPipeImpl::queryInterface(const Uik& key, XInterfaceRef& out) {
  return answerQuery<XInputStream, XOutputStream, XConnectable, XServiceInfo>(key, out, this) ||
         OWeakObject::queryInterface(key, out);
}

void OPipeImpl::wakeReaders(bool always) {
  if (!always && (!fifo || fifo->getSize() < smallestNeed)) return;
  // Every waiter wakes and checks again; those still short register anew.
  smallestNeed = kNobodyWaits;
  dataAvailable.set();
}

void OPipeImpl::noteChange() { changes.store(changes.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

void OPipeImpl::waitForData(std::unique_lock<OMutex>& lock, INT32 need) {
  // A writer that keeps pace comes back within moments: watch for its next
  // change first, unregistered, so that neither side touches the condition.
  const unsigned seen = changes.load(std::memory_order_relaxed);
  lock.unlock();
  for (int i = 0; i < kWatches; ++i) {
    relax();
    if (changes.load(std::memory_order_acquire) != seen) break;
  }
  lock.lock();
  if (changes.load(std::memory_order_relaxed) != seen) return;
  if (need < smallestNeed) smallestNeed = need;
  dataAvailable.reset();
  lock.unlock();
  dataAvailable.wait();
  lock.lock();
}

void OPipeImpl::writeBytes(const Sequence<BYTE>& data) {
  OGuard guard(mutex);
  if (outputClosed || inputClosed) raise<NotConnectedException>();
  INT32 len = data.getLen();
  if (bytesToSkip > 0 && bytesToSkip >= len) {
    bytesToSkip -= len;
    return;
  }
  try {
    if (bytesToSkip > 0) {
      fifo->write(Sequence<BYTE>(data.getConstArray() + bytesToSkip, len - bytesToSkip));
    } else {
      fifo->write(data);
    }
  } catch (const plin::OBaseException&) {
    raise<BufferSizeExceededException>();
  }
  bytesToSkip = 0;
  noteChange();
  if (fifo->getSize() >= smallestNeed) wakeReaders(true);
}

void OPipeImpl::closeOutput() {
  OGuard guard(mutex);
  outputClosed = true;
  noteChange();
  wakeReaders(true);
  setPredecessor(XConnectableRef());
}

INT32 OPipeImpl::readBytes(Sequence<BYTE>& data, INT32 count) {
  std::unique_lock<OMutex> lock(mutex);
  for (;;) {
    if (inputClosed) raise<NotConnectedException>();
    if (count < 0) raise<BufferSizeExceededException>();
    INT32 waiting = fifo->getSize();
    if (outputClosed && count > waiting) count = waiting;
    if (waiting >= count) break;
    waitForData(lock, count);
  }
  fifo->read(data, count);
  return count;
}

INT32 OPipeImpl::readSomeBytes(Sequence<BYTE>& data, INT32 maximum) {
  std::unique_lock<OMutex> lock(mutex);
  for (;;) {
    if (inputClosed) raise<NotConnectedException>();
    if (maximum < 0) raise<BufferSizeExceededException>();
    if (fifo->getSize() > 0) break;
    if (outputClosed) return 0;
    waitForData(lock, 1);
  }
  INT32 n = std::min(maximum, fifo->getSize());
  fifo->read(data, n);
  return n;
}

void OPipeImpl::skipBytes(INT32 count) {
  OGuard guard(mutex);
  if (inputClosed) raise<NotConnectedException>();
  INT64 sum = INT64{bytesToSkip} + count;
  if (sum < 0 || sum > kMaxInt32) raise<BufferSizeExceededException>();
  bytesToSkip = static_cast<INT32>(sum);
  INT32 k = std::min(fifo->getSize(), bytesToSkip);
  fifo->skip(k);
  bytesToSkip -= k;
}

INT32 OPipeImpl::available() {
  OGuard guard(mutex);
  if (inputClosed) raise<NotConnectedException>();
  return fifo->getSize();
}

void OPipeImpl::closeInput() {
  OGuard guard(mutex);
  inputClosed = true;
  fifo.reset();
  noteChange();
  wakeReaders(true);
  setSuccessor(XConnectableRef());
}

}  // namespace stm
