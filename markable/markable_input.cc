#include "markable/markable_input.h"

#include <algorithm>

namespace stm {

namespace {

// The three failures of this stream that carry a message. readBytes and
// skipBytes say "not chained"; available and closeInput say "Not chained".
constexpr const Char* kReadNotChained = u"not chained";
constexpr const Char* kNotChained = u"Not chained";
constexpr const Char* kNoSuchMark = u"Mark does not exist";

[[noreturn]] void raiseIOException(const Char* message) { throw IOException(OUString(message), XInterfaceRef()); }

// The number of bytes that a source read put into `data`: what it reported,
// but never more than `data` holds or than was asked for.
INT32 delivered(INT32 reported, const Sequence<BYTE>& data, INT32 requested) {
  return std::clamp(std::min(reported, data.getLen()), 0, requested);
}

}  // namespace

STM_DEFINE_SERVICE(OMarkableInputStream, u"com.brix.quill.comp.extensions.stm.MarkableInputStream",
                   u"com.brix.quill.io.MarkableInputStream", XInputStream, XActiveDataSink, XMarkableStream,
                   XConnectable, XServiceInfo)

namespace {
// The library's own readers reach the stream as their source.
const OFastInput::OwnSources::Note<OMarkableInputStream> kAsSource;
}  // namespace

OMarkableInputStream::OMarkableInputStream(const XMultiServiceFactoryRef& serviceManager)
    : OServiceObject(serviceManager, OMarkableInputStream_serviceClass) {}

OMarkableInputStream::~OMarkableInputStream() = default;

bool OMarkableInputStream::queryInterface(const Uik& key, XInterfaceRef& out) {
  return answerQuery<XInputStream, XMarkableStream, XActiveDataSink, XConnectable, XServiceInfo>(key, out, this) ||
         OWeakObject::queryInterface(key, out);
}

INT32 OMarkableInputStream::readBytes(Sequence<BYTE>& data, INT32 count) {
  if (!chained.load(std::memory_order_acquire)) raiseIOException(kReadNotChained);
  OGuard guard(mutex);
  if (passingThrough()) return sourceStream->readBytes(data, count);
  if (count < 0) raise<BufferSizeExceededException>();
  INT32 held = ringBuffer.getSize() - position;
  if (held < count) {
    INT32 request = count - held;
    INT32 got = delivered(sourceStream->readBytes(data, request), data, request);
    append(data, got);
    count = held + got;
    if (held == 0 && got > 0) {
      // `data` holds exactly the bytes just appended, which are the ones to
      // hand out: reading them back from the buffer would copy them again.
      position += got;
      return got;
    }
  }
  return deliver(data, count);
}

INT32 OMarkableInputStream::readSomeBytes(Sequence<BYTE>& data, INT32 maximum) {
  if (!chained.load(std::memory_order_acquire)) raise<NotConnectedException>();
  OGuard guard(mutex);
  if (passingThrough()) return sourceStream->readSomeBytes(data, maximum);
  if (maximum < 0) raise<BufferSizeExceededException>();
  INT32 held = ringBuffer.getSize() - position;
  INT32 got = 0;
  if (held == 0) {
    got = delivered(sourceStream->readSomeBytes(data, maximum), data, maximum);
  } else {
    // Only what the source can give without blocking, and nothing when the
    // held bytes already cover the maximum.
    INT32 extra = std::min(maximum - held, sourceStream->available());
    if (extra > 0) got = delivered(sourceStream->readBytes(data, extra), data, extra);
  }
  append(data, got);
  return deliver(data, std::min(maximum, held + got));
}

void OMarkableInputStream::skipBytes(INT32 count) {
  Sequence<BYTE> discarded;
  if (count <= 0) {
    readBytes(discarded, count);
    return;
  }
  while (count > 0) {
    INT32 step = std::min(count, kSkipChunk);
    if (readBytes(discarded, step) < step) return;  // the source has ended
    count -= step;
  }
}

INT32 OMarkableInputStream::available() {
  if (!chained.load(std::memory_order_acquire)) raiseIOException(kNotChained);
  OGuard guard(mutex);
  INT64 total = INT64{sourceStream->available()} + (ringBuffer.getSize() - position);
  return static_cast<INT32>(std::min<INT64>(total, kMaxInt32));
}

void OMarkableInputStream::closeInput() {
  if (!chained.load(std::memory_order_acquire)) raiseIOException(kNotChained);
  // Clearing the links may drop the last other reference to this object.
  XInterfaceRef keepAlive(static_cast<OWeakObject*>(this));
  OGuard guard(mutex);
  sourceStream->closeInput();
  setInputStream(XInputStreamRef());
  setPredecessor(XConnectableRef());
  setSuccessor(XConnectableRef());
  // Every held byte goes, and the storage with it.
  ringBuffer.forgetFromStart(ringBuffer.getSize());
  ringBuffer.shrink();
  position = 0;
  // The marks point into the discarded bytes, and their ids would be handed
  // out again from 0.
  marks.clear();
  marks.resetIds();
}

INT32 OMarkableInputStream::createMark() {
  OGuard guard(mutex);
  return marks.create(position);
}

void OMarkableInputStream::deleteMark(INT32 mark) {
  OGuard guard(mutex);
  if (!marks.remove(mark)) raiseIOException(kNoSuchMark);
  checkMarksAndFlush();
}

void OMarkableInputStream::jumpToMark(INT32 mark) {
  OGuard guard(mutex);
  position = marks.markPosition(mark);
}

void OMarkableInputStream::jumpToFurthest() {
  OGuard guard(mutex);
  position = ringBuffer.getSize();
  checkMarksAndFlush();
}

INT32 OMarkableInputStream::offsetToMark(INT32 mark) {
  OGuard guard(mutex);
  return position - marks.markPosition(mark);
}

void OMarkableInputStream::setInputStream(const XInputStreamRef& stream) {
  if (!(stream == sourceStream)) {
    sourceStream = stream;
    sourceFast = OFastInput::of(sourceStream.get());
    setPredecessor(XConnectableRef(sourceStream, kQuery));
  }
  chained.store(sourceStream.is(), std::memory_order_release);
}

bool OMarkableInputStream::readWhole(BYTE* out, INT32 size) {
  if (!chained.load(std::memory_order_acquire)) raiseIOException(kReadNotChained);
  OGuard guard(mutex);
  bool calledSource = false;
  return readWholeLocked(out, size, calledSource);
}

namespace {

// One request of `count` bytes into `out`.
class OneRequest final : public ORequestRun {
 public:
  OneRequest(BYTE* out, INT32 count) : out(out), count(count) {}
  INT32 next() override { return served ? 0 : count; }
  void take(const BYTE* bytes, INT32 n) override {
    std::copy_n(bytes, n, out);
    served = true;
  }
  BYTE* const out;
  const INT32 count;
  bool served = false;
};

// The requests of `inner` while their bytes fit in `limit`, the bytes kept
// for the stream's buffer.
class Collected final : public ORequestRun {
 public:
  static constexpr INT32 kMost = 256;
  Collected(ORequestRun& inner, INT32 limit) : inner(inner), limit(std::min(limit, kMost)) {}
  INT32 next() override {
    const INT32 size = inner.next();
    return count + size <= limit ? size : 0;
  }
  void take(const BYTE* b, INT32 size) override {
    std::copy_n(b, size, bytes + count);
    count += size;
    inner.take(b, size);
  }
  INT32 takeBytes(const BYTE* b, INT32 n) override {
    const INT32 taken = inner.takeBytes(b, std::min(n, limit - count));
    std::copy_n(b, taken, bytes + count);
    count += taken;
    return taken;
  }
  ORequestRun& inner;
  const INT32 limit;
  BYTE bytes[kMost];
  INT32 count = 0;
};

}  // namespace

bool OMarkableInputStream::fetchReady(BYTE* out, INT32 count) {
  if (sourceFast == nullptr) return false;
  OneRequest request(out, count);
  sourceFast->serveReady(request);
  return request.served;
}

void OMarkableInputStream::appendRaw(const BYTE* bytes, INT32 count) {
  scratch.assign(bytes, count);
  storeHeldBytes(ringBuffer, ringBuffer.getSize(), scratch);
}

bool OMarkableInputStream::readWholeLocked(BYTE* out, INT32 size, bool& calledSource) {
  if (passingThrough()) {
    if (fetchReady(out, size)) return true;
    // The sequence that the data stream would have handed to readBytes.
    calledSource = true;
    Sequence<BYTE> data(size);
    const INT32 got = sourceStream->readBytes(data, size);
    if (got != size || data.getLen() < size) return false;
    std::copy_n(data.getConstArray(), size, out);
    return true;
  }
  const INT32 held = ringBuffer.getSize() - position;
  if (held < size) {
    const INT32 request = size - held;
    BYTE ready[sizeof(double)];
    if (request <= static_cast<INT32>(sizeof ready) && fetchReady(ready, request)) {
      appendRaw(ready, request);
      if (held == 0) {
        std::copy_n(ready, size, out);
        position += size;
        return true;
      }
    } else {
      calledSource = true;
      Sequence<BYTE> data(size);
      const INT32 got = delivered(sourceStream->readBytes(data, request), data, request);
      append(data, got);
      if (held + got < size) {
        // Short: what did arrive is consumed, as readBytes consumes it.
        position += held + got;
        return false;
      }
      if (held == 0) {
        std::copy_n(data.getConstArray(), size, out);
        position += size;
        return true;
      }
    }
  }
  ringBuffer.readAt(position, scratch, size);
  std::copy_n(scratch.getConstArray(), size, out);
  position += size;
  return true;
}

INT32 OMarkableInputStream::serveHeld(ORequestRun& run) {
  INT32 held = ringBuffer.getSize() - position;
  INT32 size = run.next();
  while (size > 0 && size <= held) {
    // Held bytes for as many requests as they cover are copied out in
    // chunks.
    const INT32 chunk = std::max(size, std::min(held, ORequestRun::kChunk));
    ringBuffer.readAt(position, scratch, chunk);
    const INT32 used = serveFrom(run, scratch.getConstArray(), chunk, size);
    position += used;
    held -= used;
  }
  return size;
}

void OMarkableInputStream::readRequests(ORequestRun& run) {
  while (run.next() > 0) {
    if (!chained.load(std::memory_order_acquire)) raiseIOException(kReadNotChained);
    OGuard guard(mutex);
    // Each request one readBytes served from the buffer, which calls nobody.
    const INT32 before = position;
    if (serveHeld(run) == 0) return;
    bool served = position != before;
    if (sourceFast != nullptr && position == ringBuffer.getSize()) {
      // With nothing held, what the library's own source has ready (a
      // request partly held takes its shortfall through readWholeLocked). Bytes appended in one step
      // never cross a growth of the buffer, so a failure to grow loses the
      // bytes of the one request that readBytes would lose, no more.
      const bool holding = !passingThrough();
      const INT32 room = ringBuffer.capacity() - ringBuffer.getSize();
      const INT32 first = run.next();
      Collected requests(run, !holding ? Collected::kMost : room >= first ? room : first);
      sourceFast->serveReady(requests);
      if (holding && requests.count > 0) {
        appendRaw(requests.bytes, requests.count);
        position += requests.count;
      }
      if (requests.count > 0) served = true;
    }
    // A request that may block or call a foreign source is made in a lock
    // hold of its own, as readBytes makes it.
    if (served) continue;
    const INT32 size = run.next();
    if (size == 0) return;
    BYTE bytes[ORequestRun::kLargest];
    bool calledSource = false;
    if (!readWholeLocked(bytes, size, calledSource)) raise<UnexpectedEOFException>();
    run.take(bytes, size);
    // The source may have changed the reader's chain: the reader looks again.
    if (calledSource) return;
  }
}

void OMarkableInputStream::serveReady(ORequestRun& run) {
  if (!chained.load(std::memory_order_acquire)) return;
  OGuard guard(mutex);
  if (passingThrough()) {
    if (sourceFast != nullptr) sourceFast->serveReady(run);
    return;
  }
  serveHeld(run);
}

void OMarkableInputStream::append(Sequence<BYTE>& data, INT32 count) {
  if (count <= 0) return;
  if (data.getLen() > count) data.realloc(count);
  storeHeldBytes(ringBuffer, ringBuffer.getSize(), data);
}

INT32 OMarkableInputStream::deliver(Sequence<BYTE>& data, INT32 count) {
  if (count == 0) {
    data.realloc(0);
    return 0;
  }
  ringBuffer.readAt(position, data, count);
  position += count;
  return count;
}

void OMarkableInputStream::checkMarksAndFlush() {
  INT32 n = marks.smallestPosition(position);
  if (n == 0) return;
  dropHeldBytes(ringBuffer, marks, position, n);
}

}  // namespace stm
