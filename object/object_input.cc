#include "object/object_input.h"

#include "data/big_endian.h"
#include "data/request_runs.h"
#include "object/record_format.h"
#include "object/record_nesting.h"

namespace stm {

namespace {

// The reads of a record header: H, then (unless it is too small) the id, the
// service name and L, each as the data input stream's typed reads read them.
class HeaderRequests final : public ORequestRun {
 public:
  INT32 next() override {
    switch (field) {
      case Field::kHeaderLength:
        return kHeaderLengthSize;
      case Field::kId:
        return kObjectIdSize;
      case Field::kName:
        if (const INT32 size = name.next(); size > 0) return size;
        return name.refused() ? 0 : kObjectLengthSize;
      case Field::kDone:
        break;
    }
    return 0;
  }
  void take(const BYTE* bytes, INT32 count) override {
    switch (field) {
      case Field::kHeaderLength:
        headerLength = loadBigEndian16(bytes);
        field = headerLength < kSmallestHeaderLength ? Field::kDone : Field::kId;
        break;
      case Field::kId:
        id = static_cast<INT32>(loadBigEndian32(bytes));
        field = Field::kName;
        break;
      case Field::kName:
        if (name.next() > 0) {
          name.take(bytes, count);
        } else {
          objectLength = static_cast<INT32>(loadBigEndian32(bytes));
          field = Field::kDone;
        }
        break;
      case Field::kDone:
        break;
    }
  }

  INT32 takeBytes(const BYTE* bytes, INT32 count) override {
    if (field == Field::kName && name.next() == 1) return name.takeBytes(bytes, count);
    return ORequestRun::takeBytes(bytes, count);
  }

  INT64 headerLength = 0;
  INT32 id = 0;
  StringRequests name;
  INT32 objectLength = 0;

 private:
  enum class Field { kHeaderLength, kId, kName, kDone };
  Field field = Field::kHeaderLength;
};

}  // namespace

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
  neighbourChanging(stream);
  ODataInputStream::setInputStream(stream);
  ++chainChanges;
}

void OObjectInputStream::skipLong(INT64 count) {
  while (count > 0) {
    const INT32 step = static_cast<INT32>(std::min<INT64>(count, kMaxInt32));
    skipBytes(step);
    count -= step;
  }
}

XPersistObjectRef OObjectInputStream::readObject() {
  if (refusing) raise<NotConnectedException>();
  // Each nested record is a call deeper; hostile data must not exhaust the stack.
  if (nesting >= kMaxRecordNesting) raise<WrongFormatException>();
  const NestingLevel level(nesting);
  // The record's mark lives on this stream; a chain change while an object
  // reads must not measure the record against another chain.
  const XMarkableStreamRef markable = connectToMarkable();
  const INT32 recordMark = markable->createMark();
  const unsigned chain = chainChanges;

  XPersistObjectRef result;
  bool loaded = true;
  try {
    result = readRecord(markable, recordMark, loaded);
  } catch (...) {
    abandonRecord(markable, recordMark, chain);
    throw;
  }
  markable->deleteMark(recordMark);
  if (!loaded) raise<WrongFormatException>();
  return result;
}

XPersistObjectRef OObjectInputStream::readRecord(const XMarkableStreamRef& markable, INT32 recordMark, bool& loaded) {
  HeaderRequests header;
  readRequests(header);
  const INT64 headerLength = header.headerLength;
  if (headerLength < kSmallestHeaderLength || header.name.refused()) raise<WrongFormatException>();
  const INT32 id = header.id;
  const OUString name = header.name.result(&lastName);
  if (!name.isEmpty()) lastName = name;
  const INT32 objectLength = header.objectLength;
  const RecordKind kind = recordKind(id, name.isEmpty());
  if (kind == RecordKind::kNull && objectLength != 0) raise<WrongFormatException>();

  // Header fields that this reader does not know lie between the object
  // length and H. A header that ends before its known fields is malformed.
  const INT64 unknownHeader = headerLength - markable->offsetToMark(recordMark);
  if (unknownHeader < 0) raise<WrongFormatException>();
  skipLong(unknownHeader);

  XPersistObjectRef result;
  if (kind == RecordKind::kNewObject) {
    // A negative id names no entry; without a service manager nothing can be
    // created. Both are passed over like an unknown service.
    if (id >= 0 && serviceManager.is()) result = XPersistObjectRef(serviceManager->createInstance(name), kQuery);
    if (!result.is()) {
      loaded = false;
      // The id of a record passed over names no object: a later back
      // reference to it gives an empty reference, whatever the table holds
      // around it by then.
      if (id >= 0) objectsById.store(id, XPersistObjectRef());
    } else {
      // Stored before it reads, so that a cycle back to it finds it.
      objectsById.store(id, result);
      result->read(XObjectInputStreamRef(static_cast<XObjectInputStream*>(this)));
      requireSameMarkable(markable);
      // The object caught the failure of a record inside its data: where
      // its data stands is unknown.
      if (refusing) raise<NotConnectedException>();
    }
  } else if (kind == RecordKind::kBackReference) {
    // A back reference; a negative id is out of range like one past the end.
    if (id > 0 && id < objectsById.entryCount())
      result = objectsById.at(id);
    else
      loaded = false;
  }

  // What the object left unread, or the whole data of a record not loaded. A
  // negative count (an object that read past its record, or a negative L)
  // cannot be undone.
  const INT64 unreadData = INT64{objectLength} + headerLength - markable->offsetToMark(recordMark);
  if (unreadData < 0) raise<WrongFormatException>();
  skipLong(unreadData);
  return result;
}

void OObjectInputStream::abandonRecord(const XMarkableStreamRef& markable, INT32 recordMark, unsigned chain) {
  // A failure that consumed nothing (the data ended where the record would
  // begin) leaves the stream where it stood; one on a chain that was
  // replaced meanwhile leaves the new chain readable.
  bool untouched = false;
  try {
    untouched = markable->offsetToMark(recordMark) == 0;
  } catch (...) {
    // Where the stream stands is unknown.
  }
  if (!untouched && chain == chainChanges) refusing = true;
  try {
    markable->deleteMark(recordMark);
  } catch (...) {
    // The failure that abandons the record is the one the caller gets.
  }
}

}  // namespace stm
