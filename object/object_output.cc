#include "object/object_output.h"

#include <cstring>

#include "data/big_endian.h"
#include "frame/own_stream.h"
#include "object/record_nesting.h"

namespace stm {

STM_DEFINE_SERVICE(OObjectOutputStream, u"com.brix.quill.comp.extensions.stm.ObjectOutputStream",
                   u"com.brix.quill.io.ObjectOutputStream", XObjectOutputStream, XActiveDataSource, XMarkableStream,
                   XConnectable, XServiceInfo)

OObjectOutputStream::OObjectOutputStream(const XMultiServiceFactoryRef& serviceManager)
    : ODataOutputStream(serviceManager, OObjectOutputStream_serviceClass), OMarkableAccess(nextStream) {
  // Its typed writes are the data output stream's own.
  ownWrites = true;
}

OObjectOutputStream::~OObjectOutputStream() = default;

bool OObjectOutputStream::queryInterface(const Uik& key, XInterfaceRef& out) {
  return answerQuery<XObjectOutputStream, XMarkableStream, XServiceInfo>(key, out, this) ||
         ODataOutputStream::queryInterface(key, out);
}

void OObjectOutputStream::setOutputStream(const XOutputStreamRef& stream) {
  neighbourChanging(stream);
  ODataOutputStream::setOutputStream(stream);
  recognised = nullptr;
  recognisedOwn = nullptr;
  failed = false;
}

void OObjectOutputStream::raiseRefused() { throw NotConnectedException(OUString(kRefusedMessage), XInterfaceRef()); }

template <class Write>
void OObjectOutputStream::guarded(Write write) {
  if (failed) raiseRefused();
  if (nesting == 0) {
    write();
    return;
  }
  try {
    write();
  } catch (...) {
    failed = true;
    throw;
  }
}

void OObjectOutputStream::writeBytes(const Sequence<BYTE>& data) {
  guarded([&] { ODataOutputStream::writeBytes(data); });
}
void OObjectOutputStream::writeBoolean(BYTE value) {
  guarded([&] { ODataOutputStream::writeBoolean(value); });
}
void OObjectOutputStream::writeByte(BYTE value) {
  guarded([&] { ODataOutputStream::writeByte(value); });
}
void OObjectOutputStream::writeChar(Char value) {
  guarded([&] { ODataOutputStream::writeChar(value); });
}
void OObjectOutputStream::writeShort(INT16 value) {
  guarded([&] { ODataOutputStream::writeShort(value); });
}
void OObjectOutputStream::writeLong(INT32 value) {
  guarded([&] { ODataOutputStream::writeLong(value); });
}
void OObjectOutputStream::writeFloat(float value) {
  guarded([&] { ODataOutputStream::writeFloat(value); });
}
void OObjectOutputStream::writeDouble(double value) {
  guarded([&] { ODataOutputStream::writeDouble(value); });
}
void OObjectOutputStream::writeUTF(const OUString& value) {
  guarded([&] { ODataOutputStream::writeUTF(value); });
}

const OObjectOutputStream::EncodedName& OObjectOutputStream::encodedName(const OUString& name) {
  const std::u16string_view units = name.view();
  for (const EncodedName& known : names) {
    if (known.used && known.name.getLength() == name.getLength() &&
        (known.name.getStr() == units.data() || known.name.view() == units)) {
      return known;
    }
  }
  const INT64 textLength = utfEncodedLength(units);
  const INT32 headerSize = utfHeaderSize(textLength);
  if (kHeaderFixedFields + headerSize + textLength > kLargestHeaderLength) raise<WrongFormatException>();
  EncodedName& entry = names[nextName];
  nextName = (nextName + 1) % names.size();
  entry.used = false;
  encodeString(units, static_cast<INT32>(textLength), encoded);
  entry.bytes.assign(encoded.getConstArray(), encoded.getConstArray() + encoded.getLen());
  entry.name = name;
  entry.headerSize = headerSize;
  entry.textLength = static_cast<INT32>(textLength);
  entry.used = true;
  return entry;
}

void OObjectOutputStream::buildHeader(INT32 id, const EncodedName& name) {
  const auto nameSize = static_cast<INT32>(name.bytes.size());
  const INT32 headerLength = kHeaderFixedFields + nameSize;
  header.realloc(headerLength);
  BYTE* out = header.getArray();
  storeBigEndian16(out, static_cast<uint16_t>(headerLength));
  storeBigEndian32(out + kObjectIdOffset, static_cast<uint32_t>(id));
  std::memcpy(out + kServiceNameOffset, name.bytes.data(), name.bytes.size());
  storeBigEndian32(out + kServiceNameOffset + nameSize, 0);
}

void OObjectOutputStream::recordFailed(OMarkableOutputStream* own, const OMarkableOutputStream::RecordMarks& made,
                                       bool started, INT32 idsBefore) {
  if (!started) {
    // Nothing of the record exists: as if the call had not been made.
    objectIds.forgetAbove(idsBefore);
    lastId = idsBefore;
    return;
  }
  failed = true;
  if (nesting != 1) return;  // the outermost record forgets it all
  objectIds.forgetAbove(idsBefore);
  if (own != nullptr) own->abandonRecord(made);
}

OMarkableOutputStream* OObjectOutputStream::ownMarkable(const XMarkableStreamRef& markable) {
  if (recognised != markable.get()) {
    recognised = markable.get();
    recognisedOwn = ownStream<OMarkableOutputStream>(markable.get());
  }
  return recognisedOwn;
}

void OObjectOutputStream::writeObject(const XPersistObjectRef& object) {
  if (failed) raiseRefused();
  // The reader refuses records nested deeper; refused here before any byte.
  if (nesting >= kMaxRecordNesting) raise<WrongFormatException>();
  const NestingLevel level(nesting);
  // The record's marks live on this stream; a chain change while the object
  // writes must not send the rest of the record elsewhere.
  const XMarkableStreamRef markable = connectToMarkable();
  OMarkableOutputStream* const own = ownMarkable(markable);
  // Bytes and marks go to the same own stream with nothing between.
  const bool direct = own != nullptr && own == nextMarkable;

  // Everything that can refuse the record is decided before its first byte.
  static const EncodedName kNoName{OUString(), {0, 0}, kShortHeaderSize, 0, true};
  XInterface* identity = nullptr;
  INT32 id = kNullObjectId;
  const EncodedName* name = &kNoName;
  bool isNew = false;
  if (object.is()) {
    identity = object->getImplementation();
    id = objectIds.find(identity);
    if (id == kNullObjectId) {
      name = &encodedName(object->getServiceName());
      if (lastId == kMaxInt32) raise<WrongFormatException>();
      isNew = true;
    }
  }

  const INT32 idsBefore = lastId;
  OMarkableOutputStream::RecordMarks made;
  bool started = false;
  bool complete = false;
  try {
    if (isNew) {
      // Entered before the object writes, so that a cycle back to it becomes
      // a back reference.
      objectIds.insert(identity, lastId + 1);
      id = ++lastId;
    }
    if (direct) {
      buildHeader(id, *name);
      try {
        if (isNew) {
          own->openRecord(header, name->headerSize, name->textLength, made);
        } else {
          // Nothing comes between the header and the closing steps.
          own->writeRecord(header, name->headerSize, name->textLength, made, complete);
          return;
        }
      } catch (...) {
        started = made.record >= 0;
        throw;
      }
      started = true;
    } else {
      made.record = own != nullptr ? own->createMarkNoting(made.startedAtEnd) : markable->createMark();
      started = true;
      writeShort(0);
      writeLong(id);
      writeUTF(name->name);
      made.length = markable->createMark();
      writeLong(0);
      const INT32 headerLength = markable->offsetToMark(made.record);
      markable->jumpToMark(made.record);
      writeShort(static_cast<INT16>(static_cast<uint16_t>(headerLength)));
      markable->jumpToFurthest();
    }

    if (isNew) {
      if (!self.is()) self = XObjectOutputStreamRef(static_cast<XObjectOutputStream*>(this));
      struct Outermost {
        XObjectOutputStreamRef& self;
        const bool clears;
        ~Outermost() {
          if (clears) self.clear();
        }
      } outermost{self, nesting == 1};
      object->write(self);
      requireSameMarkable(markable);
    }
    // A failure inside that the object did not pass on.
    if (failed) raiseRefused();

    if (direct) {
      own->closeRecord(made, complete);
    } else {
      // A negative length would mean that the object left the write position
      // before its own data; no reader could pass over such a record.
      const INT64 objectLength = INT64{markable->offsetToMark(made.length)} - kObjectLengthSize;
      if (objectLength < 0) raise<WrongFormatException>();
      markable->jumpToMark(made.length);
      writeLong(static_cast<INT32>(objectLength));
      markable->jumpToFurthest();
      markable->deleteMark(made.length);
      complete = true;
      markable->deleteMark(made.record);
    }
  } catch (...) {
    if (!complete) recordFailed(own, made, started, idsBefore);
    throw;
  }
}

}  // namespace stm
