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
// later read with NotConnectedException until its caller sets the input
// stream again (the same stream or another), outside every record: an
// object's own setInputStream inside its read ends no refusal. The bytes
// then continue where the failure left them: a caller that knows its data
// may go on reading, or close the chain. A failure that consumed nothing of its record (the data
// ended where the record would begin) leaves the stream readable where it
// stood, and a record passed over whole (an unknown service, a back
// reference beyond the table) is no such failure either: the next
// readObject reads the next record.
//
// A record is measured only against the chain it began on. The stream is
// chained anew when it is unchained (closeInput, or an empty stream set:
// a markable stream closed numbers its marks from 0 again), or when another
// input stream is set and no mark operation finds the record's markable
// stream behind it again; setting the stream that is already set changes
// nothing. A record during which the stream was chained anew fails with
// NotConnectedException and refuses as above; after an unchaining its mark
// is left to the markable stream it was made on, where its id may name
// another's mark by then.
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
  // stream, when the stream is chained anew while the record is read, while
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
  // deeper than kMaxRecordNesting inside object data; the stream then
  // refuses reads as after an unfinished record, so that the object that
  // called cannot take the refused record's bytes for its own data.
  // UnexpectedEOFException, the record unfinished, when the data ends inside
  // the header. The cause of an end of data says where it happened: at the
  // offset where a record would begin, or how far into the innermost record
  // and, once its header is read, that record's service name, offset and
  // size; a header that can begin no record (too short, or for its name, or
  // a name that is no text) adds that the bytes there are no object record.
  // Exceptions of the service manager, of the object's read and of the
  // streams pass through, the record unfinished.
  XPersistObjectRef readObject() override;

  // As the data input stream's; a different stream forgets the markable
  // stream found, so that records never mix two chains, and an empty one
  // unchains the stream (see the top of this file). Outside every record, ends the refusal after an
  // unfinished record, also when `stream` is the stream already set; inside
  // one (from an object's read) leaves the refusal as it is.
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
    // Where the record begins: bytesRead before its first byte.
    INT64 start = 0;
    // -1 until read.
    INT64 headerLength = -1;
    INT32 id = 0;
    OUString name;
    INT32 objectLength = 0;
    // The bytes the fields took, when read in one piece; -1 otherwise.
    INT32 fieldBytes = -1;
    // True once every field is read.
    bool complete = false;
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
  // NotConnectedException when the stream was chained anew since `chain`.
  XPersistObjectRef readRecord(XMarkableStream* markable, INT32 recordMark, const RecordHeader& header,
                               const RecordChain& chain, std::string& passedOver);
  // Passes over what is left of the record, up to its end. True when nothing
  // was and the record mark is gone too, in the same lease of the library's
  // own markable stream `own`; false when the caller still deletes it.
  // WrongFormatException for a record read past its end;
  // NotConnectedException when the stream was chained anew since `chain`.
  bool passOverRest(XMarkableStream* markable, OFastInput* own, INT32 recordMark, const RecordHeader& header,
                    const RecordChain& chain);
  // The object that a null record or a back reference to `id` stands for;
  // `passedOver` says why for an id that names no entry.
  XPersistObjectRef referredObject(INT32 id, std::string& passedOver) const;
  // After a failure inside the record: refuses later reads, unless the
  // record consumed nothing, and deletes its mark (a failure of that is
  // dropped in favour of the first); when the stream was unchained since the
  // record began (`chain`), only refuses. Returns the bytes the record
  // consumed, -1 when the markable stream could not say (or was unchained).
  INT64 abandonRecord(XMarkableStream* markable, INT32 recordMark, const RecordChain& chain);
  // The causes of failures inside a record say where it stands. noteEnd adds
  // to the cause of an end of data inside the record of `header`, which
  // consumed `consumed` bytes (-1: unknown): the record's service name, its
  // offset and size, or for an end inside the header where the header began
  // (and, at the record's very start, that no record began there).
  // noteNoRecord adds to the cause of a header that the format refuses that
  // the bytes where it begins are no object record; noRecordAt is that text.
  void noteEnd(std::string& cause, const RecordHeader& header, INT64 consumed);
  static void noteNoRecord(std::string& cause, const RecordHeader& header);
  static std::string noRecordAt(INT64 start);
  // The internal entry of the own markable stream behind `markable`, or
  // null; recognised once per markable stream found.
  OFastInput* ownMarkable(XMarkableStream* markable);

  // Skips `count` bytes through this stream's skipBytes, in steps that fit
  // its 32-bit count. REQUIRES: count >= 0.
  void skipLong(INT64 count);

  ObjectTable objectsById;
  // Records being read: readObject calls under way on this stream.
  INT32 nesting = 0;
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
