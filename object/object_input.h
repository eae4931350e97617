// OObjectInputStream: a data input stream that also reads the object records
// that the object output stream writes (service
// "com.brix.quill.io.ObjectInputStream").
//
// Each new-object record is turned into an object through the service manager
// by its service name, stored under its id before it reads its own data (so
// cycles resolve), and kept until the stream goes; back references return the
// stored object. A record that cannot be loaded, and whatever an object leaves
// unread, is passed over through the markable input stream that the stream
// finds in its chain on first need, so the next readObject starts at the next
// record. Ids, lengths and names come from untrusted data: none of them makes
// the stream index, read or allocate outside what the data justifies. No lock:
// one reading thread at a time.
//
// After a failure that leaves a record unfinished (a malformed or truncated
// header, an exception from the service manager, from an object's read or
// from the streams) the stream deletes that record's mark, and the marks of
// the records around it as the failure passes out through them, so the
// markable input stream holds nothing more for them; and it refuses every
// later read with NotConnectedException until it is chained anew with
// setInputStream (the same stream or another). The bytes then continue where
// the failure left them: a caller that knows its data may go on reading, or
// close the chain. A failure that consumed nothing of its record (the data
// ended where the record would begin) leaves the stream readable where it
// stood, and a record passed over whole (an unknown service, a back
// reference beyond the table) is no such failure either: the next
// readObject reads the next record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "data/data_input.h"
#include "frame/fast_input.h"
#include "object/markable_access.h"
#include "object/object_table.h"
#include "object/record_nesting.h"

namespace stm {

STM_DECLARE_SERVICE_FUNCTIONS(OObjectInputStream)

class OObjectInputStream : public ODataInputStream,
                           public XObjectInputStream,
                           public OMarkableAccess<XActiveDataSink, XInputStreamRef> {
 public:
  explicit OObjectInputStream(const XMultiServiceFactoryRef& serviceManager);
  ~OObjectInputStream() override;

  TARN_OWEAKOBJECT_FORWARDS
  STM_DATA_INPUT_FORWARDS
  // Answers XObjectInputStream, XMarkableStream and XServiceInfo; every other
  // request gets the data input stream's answer.
  bool queryInterface(const Uik& key, XInterfaceRef& out) override;

  // Reads one record and returns its object: empty for a null record, the
  // stored object for a back reference (empty when that id's entry was never
  // filled, and for the id of a record that was passed over, however the
  // table has grown since). Blocks as the source does.
  // NotConnectedException while unchained, when the chain holds no markable
  // stream, when the input stream is replaced while an object reads, while
  // the stream refuses reads after an unfinished record, and for a record
  // whose object caught the failure of a record inside its data (the
  // record is then unfinished too).
  // WrongFormatException, the record unfinished, for a header length below
  // 12, a null record with data, or a header or object that took more bytes
  // than the record's lengths allow.
  // WrongFormatException after the whole record was passed over (the next
  // call reads the next record) when the service cannot be created or its
  // object offers no XPersistObject (its id then names an empty entry), for
  // a new-object record with a negative id, and for a back reference to an
  // id beyond the table. Records nested in a record passed over are not
  // read, so their ids name no entry.
  // WrongFormatException, before anything is read, for a record nested
  // deeper than kMaxRecordNesting inside object data.
  // UnexpectedEOFException, the record unfinished, when the data ends inside
  // the header. Exceptions of the service manager, of the object's read and
  // of the streams pass through, the record unfinished.
  XPersistObjectRef readObject() override;

  // As the data input stream's; a different stream also forgets the markable
  // stream found, so that records never mix two chains. Ends the refusal
  // after an unfinished record, also when `stream` is the stream already set.
  void setInputStream(const XInputStreamRef& stream) override;

 private:
  friend class OutermostRecord<OObjectInputStream>;
  // Lets go of what the records relied on: the markable streams forgotten
  // while they ran, and this stream's own count, last.
  void outermostRecordEnded();

  // `to` becomes `from`; nothing is counted when both share one block.
  static void shareName(OUString& to, const OUString& from);

  // The fields of a record header as read.
  struct RecordHeader {
    INT64 headerLength = 0;
    INT32 id = 0;
    OUString name;
    INT32 objectLength = 0;
    // The bytes the fields took, when read in one piece; -1 otherwise.
    INT32 fieldBytes = -1;
  };

  // The header's fields through this stream's typed reads: H
  // (WrongFormatException when below the smallest header, after its two
  // bytes), the id, the name and L.
  void readHeader(RecordHeader& header);
  // The header's fields when the library's own markable stream of this
  // lease, which is this stream's source, has them waiting in one piece and
  // well-formed: taken as readHeader's reads would take them. False, with
  // nothing taken, otherwise.
  bool takeWaitingHeader(OReadSteps& steps, RecordHeader& header);
  // The record after its header: the object.
  // `passedOver` says why, for a record passed over that yields no object.
  XPersistObjectRef readRecord(XMarkableStream* markable, INT32 recordMark, const RecordHeader& header,
                               std::string& passedOver);
  // Passes over what is left of the record, up to its end. True when nothing
  // was and the record mark is gone too, in the same lease of the library's
  // own markable stream `own`; false when the caller still deletes it.
  // WrongFormatException for a record read past its end.
  bool passOverRest(XMarkableStream* markable, OFastInput* own, INT32 recordMark, const RecordHeader& header);
  // The object that a null record or a back reference to `id` stands for;
  // `passedOver` says why for an id that names no entry.
  XPersistObjectRef referredObject(INT32 id, std::string& passedOver) const;
  // After a failure inside the record: deletes its mark (a failure of that
  // is dropped in favour of the first) and refuses later reads, unless the
  // record consumed nothing or the chain changed since it began (`chain`).
  void abandonRecord(XMarkableStream* markable, INT32 recordMark, unsigned chain);
  // The internal entry of the own markable stream behind `markable`, or
  // null; recognised once per markable stream found.
  OFastInput* ownMarkable(XMarkableStream* markable);

  // Skips `count` bytes through this stream's skipBytes, in steps that fit
  // its 32-bit count. REQUIRES: count >= 0.
  void skipLong(INT64 count);

  ObjectTable objectsById;
  // Records being read: readObject calls under way on this stream.
  INT32 nesting = 0;
  // Counts setInputStream calls.
  unsigned chainChanges = 0;
  // The last service name read, handed out again for the same text.
  OUString lastName;
  // The last service name decoded from waiting bytes, and those bytes.
  OUString nameSeen;
  std::vector<BYTE> nameBytesSeen;
  XMarkableStream* recognised = nullptr;
  OFastInput* recognisedOwn = nullptr;
  // The header of the record under way at each level of nesting, the
  // outermost first, each in a place of its own, so that a record's header
  // stays where it is while records inside it add theirs; nothing is
  // allocated before the first record.
  std::vector<std::unique_ptr<RecordHeader>> recordHeaders;
  // This stream's XObjectInputStream, handed to every object's read while
  // the outermost readObject runs (one count for all of them); empty
  // otherwise, so that the stream never holds itself.
  XObjectInputStreamRef self;
};

}  // namespace stm
