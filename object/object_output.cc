#include "object/object_output.h"

#include <algorithm>
#include <cstring>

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
  neighbourChanging(stream, nesting > 0);
  ODataOutputStream::setOutputStream(stream);
  recognised = nullptr;
  recognisedOwn = nullptr;
  // Inside a record (from an object's write) the failed state stays: the
  // record around it cannot be completed.
  if (nesting == 0) failed = false;
}

void OObjectOutputStream::raiseRefused() { raiseBecause<NotConnectedException>(kRefusedCause); }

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
  // The empty name marks a back reference: a new object under it would read
  // back as a reference to whichever object its id names.
  if (name.isEmpty()) {
    raiseBecause<WrongFormatException>(
        "the object's service name is empty: its record would read back as a back reference");
  }
  const std::u16string_view units = name.view();
  for (const EncodedName& known : names) {
    if (known.used && known.name.getLength() == name.getLength() &&
        (known.name.getStr() == units.data() ||
         std::memcmp(known.name.getStr(), units.data(), units.size() * sizeof(Char)) == 0)) {
      return known;
    }
  }
  const INT64 textLength = utfEncodedLength(units);
  const INT32 headerSize = utfHeaderSize(textLength);
  if (kHeaderFixedFields + headerSize + textLength > kLargestHeaderLength) {
    raiseBecause<WrongFormatException>("the service name ", name, " makes a header of ",
                                       kHeaderFixedFields + headerSize + textLength, " bytes, more than ",
                                       kLargestHeaderLength);
  }
  EncodedName& entry = names[nextName];
  nextName = (nextName + 1) % names.size();
  entry.used = false;
  encodeString(units, static_cast<INT32>(textLength), encoded);
  entry.bytes.assign(encoded.getConstArray(), encoded.getConstArray() + encoded.getLen());
  entry.name = name;
  entry.textLength = static_cast<INT32>(textLength);
  entry.used = true;
  return entry;
}

namespace {

using Kind = OMarkStep::Kind;

// The marks of a record, in its runs of steps.
constexpr uint8_t kRecordMark = 0;
constexpr uint8_t kLengthMark = 1;
constexpr INT32 kRecordMarks = 2;

// A length patched into the record: 2 or 4 bytes, big-endian.
void encodeLength(INT32 value, BYTE* out, INT32 count) {
  if (count == kHeaderLengthSize) {
    storeBigEndian16(out, static_cast<uint16_t>(value));
  } else {
    storeBigEndian32(out, static_cast<uint32_t>(value));
  }
}

// The bytes that a record's header writes take: on the stack for the common
// short service names.
class HeaderBytes {
 public:
  explicit HeaderBytes(INT32 size) {
    if (size > static_cast<INT32>(sizeof small)) large.resize(static_cast<size_t>(size));
  }
  BYTE* data() { return large.empty() ? small : large.data(); }

 private:
  BYTE small[96];
  std::vector<BYTE> large;
};

}  // namespace

void OObjectOutputStream::makeSteps(OMarkRun& run, XMarkableStream* markable, OFastOutput* own) {
  while (!run.done()) {
    // The markable stream is the next stream itself: the steps in a lease,
    // which ends after a step that left the library.
    if (own != nullptr && nextFast == own) {
      OMarkSteps::runAlone(*own, run);
      continue;
    }
    makeStepLiterally(run, markable, own);
  }
}

void OObjectOutputStream::makeStepLiterally(OMarkRun& run, XMarkableStream* markable, OFastOutput* own) {
  const OMarkStep& step = run.steps[run.next];
  switch (step.kind) {
    case Kind::kStopIfBehind:
      // Only the library's own markable stream can tell.
      if (run.stopWhen(own != nullptr && !OMarkSteps(*own).atFurthest())) return;
      break;
    case Kind::kCreateMark:
      run.marks[step.mark] = markable->createMark();
      break;
    case Kind::kWrite:
      put(run.bytes + step.from, step.count);
      break;
    case Kind::kWriteEach:
      put(run.bytes + step.from + run.within, 1);
      if (++run.within < step.count) return;
      run.within = 0;
      break;
    case Kind::kJumpToFurthest:
      markable->jumpToFurthest();
      break;
    case Kind::kDeleteMark:
      markable->deleteMark(run.marks[step.mark]);
      break;
    case Kind::kPatch: {
      const INT32 value = markable->offsetToMark(run.marks[step.mark]) - step.from;
      if (run.stopWhen(value < 0)) return;
      BYTE bytes[sizeof(INT32)];
      run.encode(value, bytes, step.count);
      markable->jumpToMark(run.marks[step.mark]);
      put(bytes, step.count);
      markable->jumpToFurthest();
      break;
    }
  }
  ++run.next;
}

void OObjectOutputStream::recordFailed(OFastOutput* own, INT32 recordMark, INT32 idsBefore, const RecordChain& chain) {
  if (recordMark < 0) {
    // Nothing of the record exists: as if the call had not been made. An
    // object that cannot be forgotten (no memory) would name a record that
    // was never written: the stream refuses then.
    try {
      objectIds.forgetAbove(idsBefore);
    } catch (...) {
      failed = true;
      throw;
    }
    lastId = idsBefore;
    return;
  }
  failed = true;
  if (nesting != 1) return;  // the outermost record forgets it all
  // Its bytes first: forgetting the objects may fail for lack of memory.
  // After an unchaining meanwhile the record's marks may be gone, and ids
  // above them another's: they are left to that markable stream.
  if (own != nullptr && !unchainedSince(chain)) OMarkSteps(*own).abandonFrom(recordMark);
  objectIds.forgetAbove(idsBefore);
}

void OObjectOutputStream::outermostRecordEnded() {
  forgetKeptMarkables();
  // Last: this may be the stream's last count.
  const XObjectOutputStreamRef last = std::move(self);
}

OFastOutput* OObjectOutputStream::ownMarkable(XMarkableStream* markable) {
  if (recognised != markable) {
    recognised = markable;
    recognisedOwn = OFastOutput::of(markable);
  }
  return recognisedOwn;
}

void OObjectOutputStream::writeObject(const XPersistObjectRef& object) {
  if (failed) raiseRefused();
  // A value that went out in part refuses records too.
  refuseAfterPart();
  // The reader refuses records nested deeper; refused here before any byte.
  if (nesting >= kMaxRecordNesting) raiseBecause<WrongFormatException>("records nest deeper than ", kMaxRecordNesting);
  // The outermost record holds what every record inside it relies on: this
  // stream (once an object writes) and the markable streams forgotten on the
  // way. Declared first, so that it lets them go after everything else.
  const OutermostRecord<OObjectOutputStream> outermost(*this);
  const NestingLevel level(nesting);
  // The record's marks live on this stream; a chain change while the object
  // writes must not send the rest of the record elsewhere. The markable
  // stream lives as long as the outermost record, also when forgotten.
  XMarkableStream* const markable = connectToMarkable().get();
  const RecordChain chain = recordChain(markable);
  OFastOutput* const own = ownMarkable(markable);

  // Everything that can refuse the record is decided before its first byte.
  static const EncodedName kNoName{OUString(), {0, 0}, 0, true};
  XInterface* identity = nullptr;
  INT32 id = kNullObjectId;
  const EncodedName* name = &kNoName;
  bool isNew = false;
  if (object.is()) {
    identity = object->getImplementation();
    // The table knows an object by its identity; without one it could
    // neither be found again nor held.
    if (identity == nullptr) {
      raiseIllegalArgumentBecause(0, "the object to write gives no identity: its getImplementation returned null");
    }
    id = objectIds.find(identity);
    if (id == kNullObjectId) {
      name = &encodedName(object->getServiceName());
      if (lastId == kMaxInt32) raiseBecause<WrongFormatException>("every object id up to 2147483647 is used");
      isNew = true;
    }
  }
  // The header's steps: the record mark, the placeholder for H, the id, the
  // name (its header, then one write per text byte), the length mark, the
  // placeholder for L, and H patched in. The bytes are this call's own, so
  // that nothing a neighbour does meanwhile can touch them.
  const auto nameSize = static_cast<INT32>(name->bytes.size());
  const INT32 nameHeaderSize = nameSize - name->textLength;
  const INT32 headerLength = kHeaderFixedFields + nameSize;
  HeaderBytes bytes(headerLength);
  BYTE* const at = bytes.data();
  storeBigEndian16(at, 0);
  storeBigEndian32(at + kObjectIdOffset, 0);
  std::copy_n(name->bytes.data(), nameSize, at + kServiceNameOffset);
  storeBigEndian32(at + kServiceNameOffset + nameSize, 0);
  // The closing steps. The object's data must end at the furthest byte it
  // wrote, or bytes behind the record's end would follow it; and a negative
  // length would mean that it left the write position before its own data:
  // no reader could pass over either record. Then L patched in, the length
  // mark deleted, and the record mark, whose deletion may hand the record on.
  static constexpr OMarkStep kClosing[] = {
      markStep(Kind::kStopIfBehind), markStep(Kind::kPatch, kLengthMark, kObjectLengthSize, kObjectLengthSize),
      markStep(Kind::kDeleteMark, kLengthMark), markStep(Kind::kDeleteMark, kRecordMark)};
  constexpr INT32 kClosingSteps = std::size(kClosing);

  // A null record or a back reference has the empty name and no object that
  // writes: its steps are always these, header and closing in one run.
  static constexpr OMarkStep kWithoutObject[] = {
      markStep(Kind::kStopIfBehind),
      markStep(Kind::kCreateMark, kRecordMark),
      markStep(Kind::kWrite, 0, 0, kHeaderLengthSize),
      markStep(Kind::kWrite, 0, kObjectIdOffset, kObjectIdSize),
      markStep(Kind::kWrite, 0, kServiceNameOffset, kShortHeaderSize),
      markStep(Kind::kCreateMark, kLengthMark),
      markStep(Kind::kWrite, 0, kServiceNameOffset + kShortHeaderSize, kObjectLengthSize),
      markStep(Kind::kPatch, kRecordMark, 0, kHeaderLengthSize),
      kClosing[0],
      kClosing[1],
      kClosing[2],
      kClosing[3]};

  OMarkStep header[10];
  INT32 count = 0;
  if (isNew) {
    // Written behind held bytes, the record would land among them, and its
    // object length would count them: no reader could find it.
    header[count++] = markStep(Kind::kStopIfBehind);
    header[count++] = markStep(Kind::kCreateMark, kRecordMark);
    header[count++] = markStep(Kind::kWrite, 0, 0, kHeaderLengthSize);
    header[count++] = markStep(Kind::kWrite, 0, kObjectIdOffset, kObjectIdSize);
    header[count++] = markStep(Kind::kWrite, 0, kServiceNameOffset, kShortHeaderSize);
    if (nameHeaderSize == kLongHeaderSize) {
      header[count++] =
          markStep(Kind::kWrite, 0, kServiceNameOffset + kShortHeaderSize, kLongHeaderSize - kShortHeaderSize);
    }
    if (name->textLength > 0)
      header[count++] = markStep(Kind::kWriteEach, 0, kServiceNameOffset + nameHeaderSize, name->textLength);
    header[count++] = markStep(Kind::kCreateMark, kLengthMark);
    header[count++] = markStep(Kind::kWrite, 0, kServiceNameOffset + nameSize, kObjectLengthSize);
    header[count++] = markStep(Kind::kPatch, kRecordMark, 0, kHeaderLengthSize);
  }
  const INT32 headerSteps = isNew ? count : static_cast<INT32>(std::size(kWithoutObject)) - kClosingSteps;
  OMarkRun run;
  run.steps = header;
  run.stepCount = count;
  // Without an object that writes, nothing comes between the header and the
  // closing steps: one run.
  if (!isNew) {
    run.steps = kWithoutObject;
    run.stepCount = std::size(kWithoutObject);
  }
  run.bytes = at;
  run.encode = encodeLength;
  OMarkRun close;
  close.steps = kClosing;
  close.stepCount = kClosingSteps;
  close.encode = encodeLength;
  // The run that closes the record, and the index of its last step.
  const OMarkRun& closer = isNew ? close : run;
  const INT32 deletesRecordMark = (isNew ? 0 : headerSteps) + kClosingSteps - 1;

  const INT32 idsBefore = lastId;
  try {
    if (isNew) {
      // Entered before the object writes, so that a cycle back to it becomes
      // a back reference.
      objectIds.insert(identity, lastId + 1);
      id = ++lastId;
    }
    storeBigEndian32(at + kObjectIdOffset, static_cast<uint32_t>(id));
    // Without an object, while the next stream is the markable stream of the
    // record and holds it all, the whole run is one append: its two marks
    // are made and deleted among the record's own bytes, and H is patched
    // to the record's length before anything can see it.
    if (!isNew && own != nullptr && nextFast == own) {
      storeBigEndian16(at, static_cast<uint16_t>(headerLength));
      if (OMarkSteps(*own).appendClosed(at, headerLength, kRecordMarks)) return;
      storeBigEndian16(at, 0);
    }
    // A new object's header likewise, its marks made where the steps make
    // them: the record mark at its start, the length mark before L.
    if (isNew && own != nullptr && nextFast == own) {
      storeBigEndian16(at, static_cast<uint16_t>(headerLength));
      INT32 offsets[kRecordMarks];
      offsets[kRecordMark] = 0;
      offsets[kLengthMark] = headerLength - kObjectLengthSize;
      if (OMarkSteps(*own).appendMarked(at, headerLength, offsets, run.marks, kRecordMarks)) {
        run.next = run.stepCount;
      } else {
        storeBigEndian16(at, 0);
      }
    }
    makeSteps(run, markable, own);
    if (run.stopped && run.next < headerSteps) {
      raiseBecause<WrongFormatException>(
          "the write position lies behind held bytes (a jump back to a mark): a record there would not read back");
    }

    if (isNew) {
      if (!self.is()) self = XObjectOutputStreamRef(static_cast<XObjectOutputStream*>(this));
      object->write(self);
      requireSameChain(chain);
    }
    // A failure inside that the object did not pass on.
    if (failed) raiseRefused();

    if (isNew) {
      close.marks[kRecordMark] = run.marks[kRecordMark];
      close.marks[kLengthMark] = run.marks[kLengthMark];
      // Inside an enclosing record the closing run hands nothing on: one
      // step of the markable stream, where it can tell.
      if (own != nullptr && nextFast == own && OMarkSteps(*own).closeQuietly(close)) close.next = close.stepCount;
      makeSteps(close, markable, own);
    }
    if (closer.stopped) {
      raiseBecause<WrongFormatException>("the object of the record with id ", id,
                                         closer.next == deletesRecordMark - (kClosingSteps - 1)
                                             ? " left the write position behind bytes it wrote"
                                             : " left the write position before the start of its data");
    }
  } catch (...) {
    // Only the last step may fail with the record complete: the markable
    // stream then keeps it for its next release, and the stream refuses, so
    // that a caller who makes the call again does not write the object twice.
    if (closer.next != deletesRecordMark) {
      recordFailed(own, run.marks[kRecordMark], idsBefore, chain);
    } else {
      failed = true;
    }
    throw;
  }
}

}  // namespace stm
