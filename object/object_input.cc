#include "object/object_input.h"

#include <cstring>

#include "data/big_endian.h"
#include "data/utf_decoder.h"
#include "frame/fast_input.h"
#include "object/record_format.h"
#include "object/record_nesting.h"

namespace stm {

STM_DEFINE_SERVICE(OObjectInputStream, u"com.brix.quill.comp.extensions.stm.ObjectInputStream",
                   u"com.brix.quill.io.ObjectInputStream", XObjectInputStream, XActiveDataSink, XMarkableStream,
                   XConnectable, XServiceInfo)

OObjectInputStream::OObjectInputStream(const XMultiServiceFactoryRef& serviceManager)
    : ODataInputStream(serviceManager, OObjectInputStream_serviceClass), OMarkableAccess(sourceStream) {
  // Its typed reads are the data input stream's own.
  ownReads = true;
}

OObjectInputStream::~OObjectInputStream() = default;

bool OObjectInputStream::queryInterface(const Uik& key, XInterfaceRef& out) {
  return answerQuery<XObjectInputStream, XMarkableStream, XServiceInfo>(key, out, this) ||
         ODataInputStream::queryInterface(key, out);
}

void OObjectInputStream::setInputStream(const XInputStreamRef& stream) {
  neighbourChanging(stream, nesting > 0);
  // Inside a record (from an object's read) a refusal stays: only the
  // caller, outside every record, can say where the bytes stand.
  const bool refused = refusing && nesting > 0;
  ODataInputStream::setInputStream(stream);
  refusing = refused;
  recognised = nullptr;
  recognisedOwn = nullptr;
}

OFastInput* OObjectInputStream::ownMarkable(XMarkableStream* markable) {
  if (recognised != markable) {
    recognised = markable;
    recognisedOwn = OFastInput::of(markable);
  }
  return recognisedOwn;
}

void OObjectInputStream::skipLong(INT64 count) {
  while (count > 0) {
    const INT32 step = static_cast<INT32>(std::min<INT64>(count, kMaxInt32));
    skipBytes(step);
    count -= step;
  }
}

void OObjectInputStream::outermostRecordEnded() {
  forgetKeptMarkables();
  // Last: this may be the stream's last count.
  const XObjectInputStreamRef last = std::move(self);
}

void OObjectInputStream::shareName(OUString& to, const OUString& from) {
  // One block for both: nothing to count.
  if (to.getStr() != from.getStr()) to = from;
}

bool OObjectInputStream::takeWaitingHeader(OReadSteps& steps, RecordHeader& header) {
  // The fields the header's reads take: H, the id, the name (its header,
  // then its text) and L; all waiting in one piece, H not too small and the
  // name as the format allows. Anything else is read through the typed
  // reads, which fail where they fail.
  INT32 length = 0;
  const BYTE* at = steps.peek(length);
  if (length < kSmallestHeaderLength) return false;
  const INT32 headerLength = loadBigEndian16(at);
  if (headerLength < kSmallestHeaderLength) return false;
  INT32 nameHeaderSize = kShortHeaderSize;
  INT32 textBytes = loadBigEndian16(at + kServiceNameOffset);
  if (textBytes == kLongHeaderEscape) {
    nameHeaderSize = kLongHeaderSize;
    if (length < kHeaderFixedFields + kLongHeaderSize) return false;
    textBytes = static_cast<INT32>(loadBigEndian32(at + kServiceNameOffset + kShortHeaderSize));
  }
  const INT32 text = std::max(textBytes, 0);
  const INT64 fields = INT64{kHeaderFixedFields} + nameHeaderSize + text;
  if (length < fields) return false;
  const BYTE* const textAt = at + kServiceNameOffset + nameHeaderSize;
  if (text == 0) {
    header.name = OUString();
  } else if (static_cast<size_t>(text) == nameBytesSeen.size() &&
             std::memcmp(textAt, nameBytesSeen.data(), nameBytesSeen.size()) == 0) {
    // The same bytes decode to the same units.
    shareName(header.name, nameSeen);
  } else {
    bool refused = false;
    header.name = OUString::filled(text, [&](Char* units) {
      INT32 decoded = 0;
      decodeWholeText(textAt, text, units, decoded, refused);
      return decoded;
    });
    if (refused) return false;
    nameBytesSeen.assign(textAt, textAt + text);
    shareName(nameSeen, header.name);
  }
  header.headerLength = headerLength;
  header.id = static_cast<INT32>(loadBigEndian32(at + kObjectIdOffset));
  header.objectLength = static_cast<INT32>(loadBigEndian32(textAt + text));
  header.fieldBytes = static_cast<INT32>(fields);
  header.complete = true;
  steps.take(header.fieldBytes);
  bytesRead += header.fieldBytes;
  return true;
}

void OObjectInputStream::readHeader(RecordHeader& header) {
  announcedTextBytes = -1;
  header.headerLength = static_cast<uint16_t>(readShort());
  if (header.headerLength < kSmallestHeaderLength) {
    raiseBecause<WrongFormatException>("header length ", header.headerLength, ", below the smallest, ",
                                       kSmallestHeaderLength);
  }
  header.id = readLong();
  header.name = readString(&lastName);
  header.objectLength = readLong();
  header.fieldBytes = -1;
  header.complete = true;
}

XPersistObjectRef OObjectInputStream::readObject() {
  if (refusing)
    raiseBecause<NotConnectedException>("an object record failed on this stream; set the input stream anew");
  // Each nested record is a call deeper; hostile data must not exhaust the stack.
  if (nesting >= kMaxRecordNesting) {
    // Nothing of the record is read: a parent that caught this and read on
    // would take the record's bytes for its own data.
    refusing = true;
    raiseBecause<WrongFormatException>("records nest deeper than ", kMaxRecordNesting);
  }
  // The outermost record holds what every record inside it relies on: this
  // stream (once an object reads) and the markable streams forgotten on the
  // way. Declared first, so that it lets them go after everything else.
  const OutermostRecord<OObjectInputStream> outermost(*this);
  const NestingLevel level(nesting);
  // The record's mark lives on this chain; a chain change while the record
  // is read must not measure it against another chain. The markable stream
  // lives as long as the outermost record, also when forgotten.
  XMarkableStream* const markable = connectToMarkable().get();
  const RecordChain chain = recordChain(markable);
  OFastInput* const own = ownMarkable(markable);

  // The headers of the records under way, one per level, keep their names
  // from record to record; every other field is the new record's.
  if (recordHeaders.size() < static_cast<size_t>(nesting)) recordHeaders.push_back(std::make_unique<RecordHeader>());
  RecordHeader& header = *recordHeaders[static_cast<size_t>(nesting) - 1];
  header.start = bytesRead;
  header.headerLength = -1;
  header.fieldBytes = -1;
  header.complete = false;
  bool waiting = false;
  INT32 recordMark = 0;
  if (own != nullptr) {
    // The record mark, and the header when this stream reads straight from
    // that markable stream and it has the header waiting, in one lease of it.
    OReadSteps steps(*own);
    recordMark = steps.createMark();
    waiting = own == ownSource() && takeWaitingHeader(steps, header);
    // A null record or a back reference with nothing after its fields ends
    // here too, in the same lease: nothing of it leaves the library.
    if (waiting && header.headerLength == header.fieldBytes && header.objectLength == 0 &&
        recordKind(header.id, header.name.isEmpty()) != RecordKind::kNewObject) {
      std::string passedOver;
      XPersistObjectRef result = referredObject(header.id, passedOver);
      steps.deleteMark(recordMark);
      if (!passedOver.empty()) raiseBecause<WrongFormatException>(passedOver);
      return result;
    }
  } else {
    recordMark = markable->createMark();
  }

  XPersistObjectRef result;
  std::string passedOver;
  bool ended = false;
  try {
    if (!waiting) readHeader(header);
    result = readRecord(markable, recordMark, header, chain, passedOver);
    ended = passOverRest(markable, own, recordMark, header, chain);
  } catch (UnexpectedEOFException& failure) {
    noteEnd(failure.Cause, header, abandonRecord(markable, recordMark, chain));
    throw;
  } catch (WrongFormatException& failure) {
    if (!header.complete) noteNoRecord(failure.Cause, header);
    abandonRecord(markable, recordMark, chain);
    throw;
  } catch (...) {
    abandonRecord(markable, recordMark, chain);
    throw;
  }
  if (!ended) markable->deleteMark(recordMark);
  if (!passedOver.empty()) raiseBecause<WrongFormatException>(passedOver);
  return result;
}

bool OObjectInputStream::passOverRest(XMarkableStream* markable, OFastInput* own, INT32 recordMark,
                                      const RecordHeader& header, const RecordChain& chain) {
  requireSameChain(chain);
  // What the object left unread, or the whole data of a record not loaded. A
  // negative count (an object that read past its record, or a negative L)
  // cannot be undone.
  const INT64 end = INT64{header.objectLength} + header.headerLength;
  INT64 unreadData = 0;
  if (own != nullptr) {
    // With nothing left, the record mark goes in the same lease: deleting a
    // mark that was just measured calls nobody and cannot fail.
    OReadSteps steps(*own);
    unreadData = end - steps.offsetToMark(recordMark);
    if (unreadData == 0) {
      steps.deleteMark(recordMark);
      return true;
    }
  } else {
    unreadData = end - markable->offsetToMark(recordMark);
  }
  if (unreadData < 0) {
    raiseBecause<WrongFormatException>("the record of ", header.name, " (object length ", header.objectLength,
                                       ") was read ", -unreadData, " bytes past its end");
  }
  skipLong(unreadData);
  return false;
}

XPersistObjectRef OObjectInputStream::referredObject(INT32 id, std::string& passedOver) const {
  if (id == kNullObjectId) return XPersistObjectRef();
  // A back reference; a negative id is out of range like one past the end.
  if (id > 0 && id < objectsById.entryCount()) return objectsById.at(id);
  cause_text::append(passedOver, "a back reference to id ");
  cause_text::append(passedOver, id);
  cause_text::append(passedOver, ", which no record read so far had");
  return XPersistObjectRef();
}

XPersistObjectRef OObjectInputStream::readRecord(XMarkableStream* markable, INT32 recordMark,
                                                 const RecordHeader& header, const RecordChain& chain,
                                                 std::string& passedOver) {
  // A source that chained this stream anew while the header was read.
  requireSameChain(chain);
  const INT64 headerLength = header.headerLength;
  const INT32 id = header.id;
  const OUString& name = header.name;
  if (!name.isEmpty()) shareName(lastName, name);
  const INT32 objectLength = header.objectLength;
  const RecordKind kind = recordKind(id, name.isEmpty());
  if (kind == RecordKind::kNull && objectLength != 0) {
    raiseBecause<WrongFormatException>("a null record with object length ", objectLength);
  }

  // Header fields that this reader does not know lie between the object
  // length and H. A header that ends before its known fields is malformed.
  // A header taken in the lease that made the record mark stands exactly the
  // bytes it took from the mark: nothing has read since.
  const INT64 unknownHeader =
      headerLength - (header.fieldBytes >= 0 ? header.fieldBytes : markable->offsetToMark(recordMark));
  if (unknownHeader < 0) {
    raiseBecause<WrongFormatException>("header length ", headerLength, " ends before its fields, ",
                                       headerLength - unknownHeader, " bytes", noRecordAt(header.start));
  }
  skipLong(unknownHeader);

  XPersistObjectRef result;
  if (kind == RecordKind::kNewObject) {
    // A negative id names no entry; without a service manager nothing can be
    // created. Both are passed over like an unknown service.
    XInterfaceRef created;
    if (id >= 0 && serviceManager.is()) created = serviceManager->createInstance(name);
    result = XPersistObjectRef(created, kQuery);
    if (!result.is()) {
      // A manager that declines names on purpose (an allow-list) says so;
      // for any other the name has no factory.
      OUString declined;
      if (id >= 0 && serviceManager.is() && !created.is()) {
        const XCreationRefusalRef refusal(serviceManager, kQuery);
        if (refusal.is()) declined = refusal->refusalOf(name);
      }
      const char* why = id < 0                 ? " has a negative id, "
                        : !serviceManager.is() ? " finds no service manager to create it"
                        : !declined.isEmpty()  ? " names a service that the reader's service manager declines: "
                        : !created.is()        ? " names a service that no factory is registered for"
                                               : " names a service whose object is not persistable";
      cause_text::append(passedOver, "the record of ");
      cause_text::append(passedOver, name);
      cause_text::append(passedOver, why);
      if (id < 0) cause_text::append(passedOver, id);
      if (!declined.isEmpty()) cause_text::append(passedOver, declined.toUtf8());
      // The id of a record passed over names no object: a later back
      // reference to it gives an empty reference, whatever the table holds
      // around it by then.
      if (id >= 0) objectsById.store(id, XPersistObjectRef());
    } else {
      // Stored before it reads, so that a cycle back to it finds it.
      objectsById.store(id, result);
      if (!self.is()) self = XObjectInputStreamRef(static_cast<XObjectInputStream*>(this));
      result->read(self);
      requireSameChain(chain);
      // The object caught the failure of a record inside its data: where
      // its data stands is unknown.
      if (refusing) {
        raiseBecause<NotConnectedException>("the object of ", name, " caught the failure of a record inside its data");
      }
    }
  } else {
    result = referredObject(id, passedOver);
  }
  return result;
}

INT64 OObjectInputStream::abandonRecord(XMarkableStream* markable, INT32 recordMark, const RecordChain& chain) {
  // After an unchaining the record's mark may be another's (a markable
  // stream that was closed numbers its marks from 0 again): it is left to
  // that markable stream, and where the bytes stand is unknown.
  if (unchainedSince(chain)) {
    refusing = true;
    return -1;
  }
  // A failure that consumed nothing (the data ended where the record would
  // begin) leaves the stream where it stood.
  INT64 consumed = -1;
  try {
    consumed = markable->offsetToMark(recordMark);
  } catch (...) {
    // Where the stream stands is unknown.
  }
  if (consumed != 0) refusing = true;
  try {
    markable->deleteMark(recordMark);
  } catch (...) {
    // The failure that abandons the record is the one the caller gets.
  }
  return consumed;
}

std::string OObjectInputStream::noRecordAt(INT64 start) {
  std::string text;
  cause_text::append(text, ": the bytes at offset ");
  cause_text::append(text, start);
  cause_text::append(text, " are no object record (not an object stream here)");
  return text;
}

void OObjectInputStream::noteNoRecord(std::string& cause, const RecordHeader& header) {
  cause_text::append(cause, ", in a record header that begins at offset ");
  cause_text::append(cause, header.start);
  cause_text::append(cause, noRecordAt(header.start));
}

void OObjectInputStream::noteEnd(std::string& cause, const RecordHeader& header, INT64 consumed) {
  // Only the end that a typed read of this stream raised, and only in the
  // innermost record: the records around it see the same exception pass.
  if (!endUnnoted) return;
  endUnnoted = false;
  if (!header.complete && consumed == 0) {
    cause.clear();
    cause_text::append(cause, "the data ended at offset ");
    cause_text::append(cause, header.start);
    cause_text::append(cause, ", where a record would begin");
    return;
  }
  cause_text::append(cause, ", ");
  if (consumed > 0) {
    cause_text::append(cause, consumed);
    cause_text::append(cause, consumed == 1 ? " byte into " : " bytes into ");
  } else {
    cause_text::append(cause, "in ");
  }
  if (header.complete) {
    cause_text::append(cause, "the record of ");
    cause_text::append(cause, header.name);
    cause_text::append(cause, " that begins at offset ");
    cause_text::append(cause, header.start);
    cause_text::append(cause, " and has ");
    cause_text::append(cause, header.headerLength + header.objectLength);
    cause_text::append(cause, " bytes");
    return;
  }
  cause_text::append(cause, "a record header that begins at offset ");
  cause_text::append(cause, header.start);
  // A header too short for the name it announces begins no record.
  if (header.headerLength >= 0 && announcedTextBytes >= 0 &&
      INT64{kHeaderFixedFields} + announcedHeaderBytes + announcedTextBytes > header.headerLength) {
    cause_text::append(cause, ", whose header length, ");
    cause_text::append(cause, header.headerLength);
    cause_text::append(cause, ", cannot hold its service name of ");
    cause_text::append(cause, announcedTextBytes);
    cause_text::append(cause, " bytes");
    cause_text::append(cause, noRecordAt(header.start));
  }
}

}  // namespace stm
