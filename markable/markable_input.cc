#include "markable/markable_input.h"

#include <algorithm>

namespace stm {

namespace {

// The three failures of this stream that carry a message. readBytes and
// skipBytes say "not chained"; available and closeInput say "Not chained".
constexpr const Char* kReadNotChained = u"not chained";
constexpr const Char* kNotChained = u"Not chained";
constexpr const Char* kNoSuchMark = u"Mark does not exist";

// IOException with `message`, and a cause.
template <class... Parts>
[[noreturn]] void raiseIOException(const Char* message, const Parts&... cause) {
  IOException failure{OUString(message), XInterfaceRef()};
  (cause_text::append(failure.Cause, cause), ...);
  throw failure;
}
constexpr const char* kNoSource = "no input stream is set";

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
// The library's own readers reach the stream as their source and as the
// markable stream of an object stream's chain.
const OFastInput::OwnSources::Note<OMarkableInputStream> kAsSource;
const OFastInput::OwnMarkables::Note<OMarkableInputStream> kAsMarkable;
}  // namespace

OMarkableInputStream::OMarkableInputStream(const XMultiServiceFactoryRef& serviceManager)
    : OServiceObject(serviceManager, OMarkableInputStream_serviceClass) {}

OMarkableInputStream::~OMarkableInputStream() = default;

bool OMarkableInputStream::queryInterface(const Uik& key, XInterfaceRef& out) {
  return answerQuery<XInputStream, XMarkableStream, XActiveDataSink, XConnectable, XServiceInfo>(key, out, this) ||
         OWeakObject::queryInterface(key, out);
}

INT32 OMarkableInputStream::readBytes(Sequence<BYTE>& data, INT32 count) {
  if (!chained.load(std::memory_order_acquire)) raiseIOException(kReadNotChained, kNoSource);
  OGuard guard(mutex);
  if (passingThrough()) return sourceStream->readBytes(data, count);
  if (count < 0) raiseBecause<BufferSizeExceededException>("a negative count, ", count);
  INT32 heldAhead = held.getSize() - position;
  if (heldAhead < count) {
    INT32 request = count - heldAhead;
    roomForFetch(request);
    INT32 got = delivered(sourceStream->readBytes(data, request), data, request);
    append(data, got);
    count = heldAhead + got;
    if (heldAhead == 0 && got > 0) {
      // `data` holds exactly the bytes just appended, which are the ones to
      // hand out: reading them back from the buffer would copy them again.
      position += got;
      return got;
    }
  }
  return deliver(data, count);
}

INT32 OMarkableInputStream::readSomeBytes(Sequence<BYTE>& data, INT32 maximum) {
  if (!chained.load(std::memory_order_acquire)) raiseBecause<NotConnectedException>(kNoSource);
  OGuard guard(mutex);
  if (passingThrough()) return sourceStream->readSomeBytes(data, maximum);
  if (maximum < 0) raiseBecause<BufferSizeExceededException>("a negative maximum, ", maximum);
  INT32 heldAhead = held.getSize() - position;
  INT32 got = 0;
  if (heldAhead == 0) {
    roomForFetch(maximum);
    got = delivered(sourceStream->readSomeBytes(data, maximum), data, maximum);
  } else {
    // Only what the source can give without blocking, and nothing when the
    // held bytes already cover the maximum.
    INT32 extra = std::min(maximum - heldAhead, sourceStream->available());
    if (extra > 0) {
      // The source may have unchained this stream from inside available().
      if (!sourceStream.is()) raiseBecause<NotConnectedException>(kNoSource);
      roomForFetch(extra);
      got = delivered(sourceStream->readBytes(data, extra), data, extra);
    }
  }
  append(data, got);
  return deliver(data, std::min(maximum, heldAhead + got));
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
  if (!chained.load(std::memory_order_acquire)) raiseIOException(kNotChained, kNoSource);
  OGuard guard(mutex);
  INT64 total = INT64{sourceStream->available()} + (held.getSize() - position);
  return static_cast<INT32>(std::min<INT64>(total, kMaxInt32));
}

void OMarkableInputStream::closeInput() {
  if (!chained.load(std::memory_order_acquire)) raiseIOException(kNotChained, kNoSource);
  // Clearing the links may drop the last other reference to this object.
  XInterfaceRef keepAlive(static_cast<OWeakObject*>(this));
  OGuard guard(mutex);
  sourceStream->closeInput();
  setInputStream(XInputStreamRef());
  setPredecessor(XConnectableRef());
  setSuccessor(XConnectableRef());
  // Every held byte goes, and the storage with it.
  held.clear();
  position = 0;
  // The marks point into the discarded bytes, and their ids would be handed
  // out again from 0.
  marks.clear();
  marks.resetIds();
}

INT32 OMarkableInputStream::createMark() {
  OGuard guard(mutex);
  return stepCreateMark();
}

void OMarkableInputStream::deleteMark(INT32 mark) {
  OGuard guard(mutex);
  stepDeleteMark(mark);
}

void OMarkableInputStream::jumpToMark(INT32 mark) {
  OGuard guard(mutex);
  position = marks.markPosition(mark);
}

void OMarkableInputStream::jumpToFurthest() {
  OGuard guard(mutex);
  position = held.getSize();
  checkMarksAndFlush();
}

INT32 OMarkableInputStream::offsetToMark(INT32 mark) {
  OGuard guard(mutex);
  return stepOffsetToMark(mark);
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
  if (!chained.load(std::memory_order_acquire)) raiseIOException(kReadNotChained, kNoSource);
  OGuard guard(mutex);
  return readWholeLocked(out, size);
}

bool OMarkableInputStream::takeWaiting(BYTE* out, INT32 size) {
  if (!chained.load(std::memory_order_acquire)) return false;
  OGuard guard(mutex);
  if (held.getSize() - position >= size) {
    handOutHeld(out, size);
    return true;
  }
  return takeReady(out, size);
}

bool OMarkableInputStream::takeReady(BYTE* out, INT32 size) {
  if (sourceFast == nullptr) return false;
  const INT32 heldAhead = held.getSize() - position;
  const INT32 request = size - heldAhead;
  // Nothing held: the source's bytes are the value, taken in one call.
  if (passingThrough()) return sourceFast->takeWaiting(out, size);
  BYTE shortfall[16];
  if (request > 0 && request <= static_cast<INT32>(sizeof shortfall) &&
      (held.roomFor(request) || held.makeRoom(request))) {
    if (!sourceFast->takeWaiting(shortfall, request)) return false;
    held.appendInPlace(shortfall, request);
    handOutHeld(out, size);
    return true;
  }
  OReadSteps source(*sourceFast);
  INT32 length = 0;
  const BYTE* ready = source.peek(length);
  if (length < request || (!held.roomFor(request) && !held.makeRoom(request))) return false;
  held.appendInPlace(ready, request);
  handOutHeld(out, size);
  source.take(request);
  return true;
}

bool OMarkableInputStream::readWholeLocked(BYTE* out, INT32 size) {
  const INT32 heldAhead = held.getSize() - position;
  if (heldAhead >= size) {
    // A mark or held bytes exist: readBytes serves it from the buffer.
    handOutHeld(out, size);
    return true;
  }
  // The shortfall, when the library's own source has it waiting.
  if (takeReady(out, size)) return true;
  if (passingThrough()) {
    // The sequence that the data stream would have handed to readBytes.
    Sequence<BYTE> data(size);
    const INT32 got = sourceStream->readBytes(data, size);
    if (got != size || data.getLen() < size) return false;
    std::copy_n(data.getConstArray(), size, out);
    return true;
  }
  // The held bytes, then exactly the shortfall from the source.
  const INT32 request = size - heldAhead;
  roomForFetch(request);
  Sequence<BYTE> data(size);
  const INT32 got = delivered(sourceStream->readBytes(data, request), data, request);
  append(data, got);
  if (heldAhead + got < size) {
    // Short: what did arrive is consumed, as readBytes consumes it.
    position += heldAhead + got;
    return false;
  }
  handOutHeld(out, size);
  return true;
}

void OMarkableInputStream::beginSteps() { mutex.acquire(); }

void OMarkableInputStream::endSteps() {
  sourceSteps.reset();
  peekedSource = false;
  mutex.release();
}

const BYTE* OMarkableInputStream::stepPeek(INT32& length) {
  peekedSource = false;
  if (!chained.load(std::memory_order_relaxed)) {
    length = 0;
    return nullptr;
  }
  const INT32 heldAhead = held.getSize() - position;
  if (heldAhead > 0) {
    length = heldAhead;
    return held.at(position);
  }
  if (sourceFast == nullptr) {
    length = 0;
    return nullptr;
  }
  if (!sourceSteps) sourceSteps.emplace(*sourceFast);
  const BYTE* ready = sourceSteps->peek(length);
  peekedAt = ready;
  // Held as readBytes would hold them: no more than the buffer can take,
  // grown as appends grow it.
  if (length > 0 && !passingThrough() && !held.roomFor(length)) {
    // Growing only when the room falls short of what a growth would give.
    const INT32 wanted = std::min(length, kSkipChunk);
    if (held.room() < wanted && !held.makeRoom(wanted) && !held.makeRoom(1)) {
      length = 0;
      return nullptr;
    }
    length = std::min(length, held.room());
  }
  peekedSource = true;
  return ready;
}

void OMarkableInputStream::stepTake(INT32 count) {
  if (count == 0) return;
  if (!peekedSource) {
    position += count;
    return;
  }
  if (!passingThrough()) {
    held.appendInPlace(peekedAt, count);
    position += count;
  }
  sourceSteps->take(count);
}

INT32 OMarkableInputStream::stepWaiting() {
  if (!chained.load(std::memory_order_relaxed)) return 0;
  const INT64 heldAhead = held.getSize() - position;
  if (sourceFast == nullptr) return static_cast<INT32>(heldAhead);
  if (!sourceSteps) sourceSteps.emplace(*sourceFast);
  return static_cast<INT32>(std::min<INT64>(heldAhead + sourceSteps->waiting(), kMaxInt32));
}

void OMarkableInputStream::stepDeleteMark(INT32 mark) {
  if (!marks.remove(mark)) raiseIOException(kNoSuchMark, "mark ", mark);
  checkMarksAndFlush();
}

void OMarkableInputStream::roomForFetch(INT32 count) {
  if (count > kPreparedFetch || held.roomFor(count) || held.makeRoom(count)) return;
  raiseBecause<BufferSizeExceededException>("no memory to hold ", count, " more bytes beside the ", held.getSize(),
                                            " held");
}

void OMarkableInputStream::append(Sequence<BYTE>& data, INT32 count) {
  if (count <= 0) return;
  if (data.getLen() > count) data.realloc(count);
  held.writeAt(held.getSize(), data.getConstArray(), count);
}

void OMarkableInputStream::handOutHeld(BYTE* out, INT32 size) {
  std::copy_n(held.at(position), size, out);
  position += size;
}

INT32 OMarkableInputStream::deliver(Sequence<BYTE>& data, INT32 count) {
  if (count == 0) {
    data.realloc(0);
    return 0;
  }
  data.assign(held.at(position), count);
  position += count;
  return count;
}

void OMarkableInputStream::checkMarksAndFlush() {
  const INT32 n = marks.smallestPosition(position);
  if (n == 0) return;
  held.forgetFromStart(n);
  position -= n;
  marks.shiftDown(n);
}

}  // namespace stm
