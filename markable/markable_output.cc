#include "markable/markable_output.h"

#include "data/big_endian.h"
#include "data/string_format.h"
#include "frame/own_stream.h"
#include "object/record_format.h"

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
    : OServiceObject(serviceManager, OMarkableOutputStream_serviceClass) {
  OwnStream<OMarkableOutputStream, XOutputStream>::note(this);
  OwnStream<OMarkableOutputStream, XMarkableStream>::note(this);
}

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
  held.writeAt(position, data.getConstArray(), data.getLen());
  position += data.getLen();
  checkMarksAndFlush();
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
  position = held.getSize();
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

void OMarkableOutputStream::release(INT32 n) {
  // Nothing changes before the next stream has taken the bytes: if it throws,
  // they stay held and positions stay where they are.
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

void OMarkableOutputStream::writeLocked(const BYTE* bytes, INT32 count) {
  if (!chained.load(std::memory_order_acquire)) raise<NotConnectedException>();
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
  storeLocked(bytes, count);
  checkMarksAndFlush();
}

void OMarkableOutputStream::writeString(const Sequence<BYTE>& encoded, INT32 headerSize) {
  if (!chained.load(std::memory_order_acquire)) raise<NotConnectedException>();
  {
    Locked locked(*this);
    // A mark at offset 0 keeps every release of the separate calls empty, so
    // storing them in one piece leaves the same bytes, positions and calls.
    if (!marks.empty() && marks.smallestPosition(kMaxInt32) == 0) {
      try {
        held.writeAt(position, encoded.getConstArray(), encoded.getLen());
        position += encoded.getLen();
        checkMarksAndFlush();
        return;
      } catch (const BufferSizeExceededException&) {
        // The separate calls below store what fits and fail where it ends.
      }
    }
  }
  const BYTE* at = encoded.getConstArray();
  writeRaw(at, kShortHeaderSize);
  if (headerSize == kLongHeaderSize) writeRaw(at + kShortHeaderSize, kLongHeaderSize - kShortHeaderSize);
  for (INT32 i = headerSize; i < encoded.getLen(); ++i) writeRaw(at + i, 1);
}

INT32 OMarkableOutputStream::createMarkNoting(bool& atEnd) {
  Locked locked(*this);
  atEnd = position == held.getSize();
  return marks.create(position);
}

void OMarkableOutputStream::openRecord(const Sequence<BYTE>& header, INT32 nameHeaderSize, INT32 nameLength,
                                       RecordMarks& made) {
  Locked locked(*this);
  openLocked(header, nameHeaderSize, nameLength, made);
}

void OMarkableOutputStream::closeRecord(const RecordMarks& made, bool& complete) {
  Locked locked(*this);
  closeLocked(made, complete);
}

void OMarkableOutputStream::writeRecord(const Sequence<BYTE>& header, INT32 nameHeaderSize, INT32 nameLength,
                                        RecordMarks& made, bool& complete) {
  Locked locked(*this);
  openLocked(header, nameHeaderSize, nameLength, made);
  closeLocked(made, complete);
}

void OMarkableOutputStream::openLocked(const Sequence<BYTE>& header, INT32 nameHeaderSize, INT32 nameLength,
                                       RecordMarks& made) {
  // One piece when nothing can be released meanwhile (the record mark or
  // another lies at offset 0) and both marks can be made.
  const bool quiet =
      chained.load(std::memory_order_acquire) && marks.smallestPosition(position) == 0 && marks.idsLeft(2);
  made.startedAtEnd = position == held.getSize();
  const INT32 start = position;
  made.record = marks.create(position);
  const BYTE* at = header.getConstArray();
  const INT32 headerLength = header.getLen();
  if (quiet) {
    try {
      held.writeAt(position, header.getConstArray(), header.getLen());
      made.length = marks.create(start + headerLength - kObjectLengthSize);
      position = held.getSize();
      checkMarksAndFlush();
      return;
    } catch (const BufferSizeExceededException&) {
      // Step by step below, failing where the separate calls fail.
    }
  }
  const BYTE placeholder[kHeaderLengthSize] = {0, 0};
  writeLocked(placeholder, kHeaderLengthSize);
  writeLocked(at + kObjectIdOffset, kObjectIdSize);
  INT32 offset = kServiceNameOffset;
  writeLocked(at + offset, kShortHeaderSize);
  if (nameHeaderSize == kLongHeaderSize) {
    writeLocked(at + offset + kShortHeaderSize, kLongHeaderSize - kShortHeaderSize);
  }
  offset += nameHeaderSize;
  for (INT32 i = 0; i < nameLength; ++i) writeLocked(at + offset + i, 1);
  made.length = marks.create(position);
  writeLocked(at + headerLength - kObjectLengthSize, kObjectLengthSize);
  const INT32 patched = position - marks.markPosition(made.record);
  BYTE lengthBytes[kHeaderLengthSize];
  storeBigEndian16(lengthBytes, static_cast<uint16_t>(patched));
  overwriteAtMark(made.record, lengthBytes, kHeaderLengthSize);
}

void OMarkableOutputStream::overwriteAtMark(INT32 mark, const BYTE* bytes, INT32 count) {
  position = marks.markPosition(mark);
  writeLocked(bytes, count);
  position = held.getSize();
  checkMarksAndFlush();
}

void OMarkableOutputStream::closeLocked(const RecordMarks& made, bool& complete) {
  const INT64 objectLength = INT64{position} - marks.markPosition(made.length) - kObjectLengthSize;
  if (objectLength < 0) raise<WrongFormatException>();
  BYTE lengthBytes[kObjectLengthSize];
  storeBigEndian32(lengthBytes, static_cast<uint32_t>(objectLength));
  overwriteAtMark(made.length, lengthBytes, kObjectLengthSize);
  if (!marks.remove(made.length)) raiseUnknownMark();
  checkMarksAndFlush();
  complete = true;
  if (!marks.remove(made.record)) raiseUnknownMark();
  checkMarksAndFlush();
}

void OMarkableOutputStream::abandonRecord(const RecordMarks& made) {
  if (made.record < 0) return;
  Locked locked(*this);
  const std::optional<INT32> start = marks.positionOf(made.record);
  marks.removeFrom(made.record);
  if (!start || !made.startedAtEnd) return;
  held.forgetFromEnd(held.getSize() - *start);
  position = *start;
}

void OMarkableOutputStream::publishPassingThrough() {
  passingThroughSeen.store(passingThrough(), std::memory_order_release);
}

}  // namespace stm
