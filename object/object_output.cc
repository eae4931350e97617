#include "object/object_output.h"

#include "object/record_format.h"
#include "object/record_nesting.h"

namespace stm {

STM_DEFINE_SERVICE(OObjectOutputStream, u"com.brix.quill.comp.extensions.stm.ObjectOutputStream",
                   u"com.brix.quill.io.ObjectOutputStream", XObjectOutputStream, XActiveDataSource, XMarkableStream,
                   XConnectable, XServiceInfo)

OObjectOutputStream::OObjectOutputStream(const XMultiServiceFactoryRef& serviceManager)
    : ODataOutputStream(serviceManager, OObjectOutputStream_serviceClass), OMarkableAccess(nextStream) {}

OObjectOutputStream::~OObjectOutputStream() = default;

bool OObjectOutputStream::queryInterface(const Uik& key, XInterfaceRef& out) {
  return answerQuery<XObjectOutputStream, XMarkableStream, XServiceInfo>(key, out, this) ||
         ODataOutputStream::queryInterface(key, out);
}

void OObjectOutputStream::setOutputStream(const XOutputStreamRef& stream) {
  neighbourChanging(stream);
  ODataOutputStream::setOutputStream(stream);
}

void OObjectOutputStream::writeObject(const XPersistObjectRef& object) {
  // The reader refuses records nested deeper; refused here before any byte.
  if (nesting >= kMaxRecordNesting) raise<WrongFormatException>();
  const NestingLevel level(nesting);
  // The record's marks live on this stream; a chain change while the object
  // writes must not send the rest of the record elsewhere.
  const XMarkableStreamRef markable = connectToMarkable();

  // Everything that can refuse the record is decided before its first byte.
  XInterfaceRef identity;
  INT32 id = kNullObjectId;
  OUString name;
  bool isNew = false;
  if (object.is()) {
    identity = object->getImplementation();
    auto known = objectIds.find(identity);
    if (known != objectIds.end()) {
      id = known->second;
    } else {
      name = object->getServiceName();
      const INT64 nameBytes = utfEncodedLength(name.view());
      if (kHeaderFixedFields + utfHeaderSize(nameBytes) + nameBytes > kLargestHeaderLength) {
        raise<WrongFormatException>();
      }
      if (lastId == kMaxInt32) raise<WrongFormatException>();
      isNew = true;
    }
  }

  const INT32 recordMark = markable->createMark();
  writeShort(0);
  if (isNew) {
    id = ++lastId;
    // Entered before the object writes, so that a cycle back to it becomes a
    // back reference.
    objectIds.emplace(identity, id);
  }
  writeLong(id);
  writeUTF(name);
  const INT32 lengthMark = markable->createMark();
  writeLong(0);

  const INT32 headerLength = markable->offsetToMark(recordMark);
  markable->jumpToMark(recordMark);
  writeShort(static_cast<INT16>(static_cast<uint16_t>(headerLength)));
  markable->jumpToFurthest();

  if (isNew) {
    object->write(XObjectOutputStreamRef(static_cast<XObjectOutputStream*>(this)));
    requireSameMarkable(markable);
  }

  // A negative length would mean that the object left the write position
  // before its own data; no reader could pass over such a record.
  const INT64 objectLength = INT64{markable->offsetToMark(lengthMark)} - kObjectLengthSize;
  if (objectLength < 0) raise<WrongFormatException>();
  markable->jumpToMark(lengthMark);
  writeLong(static_cast<INT32>(objectLength));
  markable->jumpToFurthest();
  markable->deleteMark(lengthMark);
  markable->deleteMark(recordMark);
}

}  // namespace stm
