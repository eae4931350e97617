#include "object/object_output.h"

#include <optional>

#include "data/big_endian.h"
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
  entry.used = true;
  return entry;
}

// The steps of one record, each made as its public call makes it: the mark
// operations on the markable stream found, the values through this stream's
// own writes to its next stream as it is at that moment. While that next
// stream is the library's own markable stream that the marks go to, the steps
// run inside one lease of it (OMarkSteps): the same steps without a lock and
// a sequence each. A step of the lease that handed bytes on called out of the
// library, which may have changed the chain: the lease ends after it, and the
// next step looks at the chain again. pause() ends it before any other call
// that leaves the library.
class OObjectOutputStream::RecordSteps {
 public:
  RecordSteps(OObjectOutputStream& stream, const XMarkableStreamRef& markable, OFastOutput* own)
      : stream(stream), markable(markable), own(own) {}

  void pause() { lease.reset(); }

  INT32 createMark() { return leased() ? after(lease->createMark()) : markable->createMark(); }
  void deleteMark(INT32 mark) {
    if (!leased()) return markable->deleteMark(mark);
    lease->deleteMark(mark);
    after();
  }
  void jumpToMark(INT32 mark) {
    if (!leased()) return markable->jumpToMark(mark);
    lease->jumpToMark(mark);
  }
  void jumpToFurthest() {
    if (!leased()) return markable->jumpToFurthest();
    lease->jumpToFurthest();
    after();
  }
  INT32 offsetToMark(INT32 mark) { return leased() ? lease->offsetToMark(mark) : markable->offsetToMark(mark); }
  // False when the library's own markable stream holds bytes behind its
  // write position; a foreign one cannot tell, and counts as true.
  bool atFurthest() {
    if (own == nullptr) return true;
    if (leased()) return lease->atFurthest();
    return OMarkSteps(*own).atFurthest();
  }
  void writeShort(INT16 value) {
    if (!leased()) return stream.writeShort(value);
    BYTE bytes[2];
    storeBigEndian16(bytes, static_cast<uint16_t>(value));
    write(bytes, 2);
  }
  void writeLong(INT32 value) {
    if (!leased()) return stream.writeLong(value);
    BYTE bytes[4];
    storeBigEndian32(bytes, static_cast<uint32_t>(value));
    write(bytes, 4);
  }
  // writeUTF of the name.
  void writeName(const EncodedName& name) {
    if (leased()) {
      const auto size = static_cast<INT32>(name.bytes.size());
      if (lease->writeAsOne(name.bytes.data(), size)) return;
    }
    // The separate writes, each to the next stream as it is then.
    pause();
    stream.writeUTF(OUString(name.name));
  }

 private:
  // Inside the lease, which is made when the chain allows it.
  bool leased() {
    if (!lease && own != nullptr && stream.nextFast == own) lease.emplace(*own);
    return lease.has_value();
  }
  // Ends the lease when the last step called out.
  void after() {
    if (lease->calledOut()) lease.reset();
  }
  template <class T>
  T after(T result) {
    after();
    return result;
  }
  void write(const BYTE* bytes, INT32 count) {
    lease->writeBytes(bytes, count);
    after();
  }

  OObjectOutputStream& stream;
  const XMarkableStreamRef& markable;
  OFastOutput* const own;
  std::optional<OMarkSteps> lease;
};

void OObjectOutputStream::recordFailed(OFastOutput* own, const RecordMarks& made, bool started, INT32 idsBefore) {
  if (!started) {
    // Nothing of the record exists: as if the call had not been made.
    objectIds.forgetAbove(idsBefore);
    lastId = idsBefore;
    return;
  }
  failed = true;
  if (nesting != 1) return;  // the outermost record forgets it all
  objectIds.forgetAbove(idsBefore);
  if (own != nullptr && made.record >= 0) OMarkSteps(*own).abandonFrom(made.record);
}

OFastOutput* OObjectOutputStream::ownMarkable(const XMarkableStreamRef& markable) {
  if (recognised != markable.get()) {
    recognised = markable.get();
    recognisedOwn = OFastOutput::of(markable.get());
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
  OFastOutput* const own = ownMarkable(markable);

  // Everything that can refuse the record is decided before its first byte.
  static const EncodedName kNoName{OUString(), {0, 0}, true};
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

  RecordSteps steps(*this, markable, own);
  // Written behind held bytes, the record would land among them, and its
  // object length would count them: no reader could find it.
  if (!steps.atFurthest()) raise<WrongFormatException>();

  const INT32 idsBefore = lastId;
  RecordMarks made;
  bool started = false;
  bool complete = false;
  try {
    if (isNew) {
      // Entered before the object writes, so that a cycle back to it becomes
      // a back reference.
      objectIds.insert(identity, lastId + 1);
      id = ++lastId;
    }
    made.record = steps.createMark();
    started = true;
    steps.writeShort(0);
    steps.writeLong(id);
    steps.writeName(*name);
    made.length = steps.createMark();
    steps.writeLong(0);
    const INT32 headerLength = steps.offsetToMark(made.record);
    steps.jumpToMark(made.record);
    steps.writeShort(static_cast<INT16>(static_cast<uint16_t>(headerLength)));
    steps.jumpToFurthest();

    if (isNew) {
      steps.pause();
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

    // The object's data must end at the furthest byte it wrote, or bytes
    // behind the record's end would follow it; and a negative length would
    // mean that it left the write position before its own data. No reader
    // could pass over either record.
    if (!steps.atFurthest()) raise<WrongFormatException>();
    const INT64 objectLength = INT64{steps.offsetToMark(made.length)} - kObjectLengthSize;
    if (objectLength < 0) raise<WrongFormatException>();
    steps.jumpToMark(made.length);
    steps.writeLong(static_cast<INT32>(objectLength));
    steps.jumpToFurthest();
    steps.deleteMark(made.length);
    complete = true;
    steps.deleteMark(made.record);
  } catch (...) {
    steps.pause();
    if (!complete) recordFailed(own, made, started, idsBefore);
    throw;
  }
}

}  // namespace stm
