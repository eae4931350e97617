// OMarkableOutputStream: an output stream that holds bytes while marks exist
// (service "com.brix.quill.io.MarkableOutputStream").
//
// A writer creates marks, writes, jumps back to a mark to overwrite what it
// wrote after it (a length placeholder, say) and jumps forward again. Bytes go
// on to `nextStream` in one writeBytes call as soon as no mark and no write
// position lies before them; without marks and with nothing held, writes pass
// straight through without a lock or a copy. Bytes are never lost on the way:
// if the next stream refuses a release, they stay held and go with the next
// release.
//
// Thread-safety: `mutex` guards the held bytes, marks and position; it is held for
// every mark operation, closeOutput and the buffering path of writeBytes, and
// also while this stream calls nextStream from a release or closeOutput (lock
// order: this stream before the next). The pass-through decision reads only
// the atomic `passingThroughSeen`, which every locked path keeps up to date.
// setOutputStream and the chain links take no lock: callers order chain
// changes against other calls on the stream themselves.
#pragma once

#include <atomic>

#include "frame/service_object.h"
#include "markable/held_store.h"
#include "markable/mark_table.h"
#include "plin/thread_safety.h"

namespace stm {

STM_DECLARE_SERVICE_FUNCTIONS(OMarkableOutputStream)

class OMarkableOutputStream final : public XOutputStream,
                                    public XActiveDataSource,
                                    public XMarkableStream,
                                    public OServiceObject {
 public:
  explicit OMarkableOutputStream(const XMultiServiceFactoryRef& serviceManager);
  ~OMarkableOutputStream() override;

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override;

  // Passes `data` to the next stream, or stores it at the write position
  // (overwriting held bytes, never inserting) while buffering, then releases.
  // Throws NotConnectedException when no next stream is set;
  // BufferSizeExceededException when the bytes cannot be stored (nothing of
  // the call stored, position unchanged); exceptions of the next stream pass
  // through (while buffering, the bytes of the call stay held).
  void writeBytes(const Sequence<BYTE>& data) override;
  // Does nothing: held bytes stay held and the next stream is not flushed.
  void flush() override {}
  // Removes every mark, hands every held byte on in one call, closes the next
  // stream and clears all three links. Throws NotConnectedException when not
  // chained. If the next stream fails, its exception passes through, the
  // marks are gone, undelivered bytes stay held and the stream stays chained.
  void closeOutput() override;

  // A new mark at the write position; ids count up from 0 and are never
  // handed out twice in the life of the object. Throws
  // BufferSizeExceededException once every id is used. Never releases.
  INT32 createMark() override;
  // Removes the mark, then releases. IllegalArgumentException (argument 0)
  // for an id that is not a live mark.
  void deleteMark(INT32 mark) override;
  // Moves the write position to the mark; releases nothing.
  // IllegalArgumentException (argument 0) for an unknown id.
  void jumpToMark(INT32 mark) override;
  // Moves the write position to the end of what is held, then releases.
  void jumpToFurthest() override;
  // Write position minus the mark's position: negative after a jump back
  // before the mark. IllegalArgumentException (argument 0) for an unknown id.
  INT32 offsetToMark(INT32 mark) override;

  // Sets the next stream and links to its XConnectable as successor. Setting
  // the same stream again changes nothing. Held bytes stay held while no next
  // stream is set; the next release after a stream is set hands them on.
  void setOutputStream(const XOutputStreamRef& stream) override;
  XOutputStreamRef getOutputStream() override { return nextStream; }

  // ---- For the library's own write-side streams only, once ownStream
  // (frame/own_stream.h) has recognised this object behind their
  // neighbour reference. Each does exactly what the public calls that it
  // names would do, in the same order, with the same exceptions and the same
  // calls on the next stream; it only spares a sequence per value and takes
  // the mutex once where those calls take it several times.

  // writeBytes with the `count` bytes at `bytes`.
  void writeRaw(const BYTE* bytes, INT32 count);
  // A string as a data stream writes it: `encoded` holds the header
  // (`headerSize` 2 or 6 bytes) and the text. Stands for the header's
  // writeBytes calls (2 bytes, or 2 and 4) and one 1-byte call per text byte;
  // while a mark at offset 0 holds everything that they could release, the
  // text goes into the buffer in one piece.
  void writeString(const Sequence<BYTE>& encoded, INT32 headerSize);

  // The marks of a record that openRecord began.
  struct RecordMarks {
    INT32 record = -1;  // -1 until the record mark exists
    INT32 length = -1;  // -1 until the length mark exists
    // The record began at the end of what was held (nothing behind the
    // write position): dropping the bytes from its mark on drops exactly it.
    bool startedAtEnd = false;
  };
  // The header steps of an object record: createMark (record), the header's
  // writes (2-byte placeholder, id, name header, one call per name byte),
  // createMark (length), the 4-byte length placeholder, offsetToMark,
  // jumpToMark, the 2-byte header length, jumpToFurthest. `header` is the
  // whole header as it ends up, header length patched and object length 0;
  // `nameHeaderSize` is 2 or 6 and `nameLength` the name's text bytes. `marks`
  // is filled as each mark is made, so a caller that gets an exception knows
  // what exists.
  void openRecord(const Sequence<BYTE>& header, INT32 nameHeaderSize, INT32 nameLength, RecordMarks& marks);
  // The closing steps: offsetToMark (length), WrongFormatException for a
  // negative object length, jumpToMark, the 4-byte object length,
  // jumpToFurthest, deleteMark (length); then `complete` becomes true and
  // deleteMark (record) runs, which may hand the record on.
  void closeRecord(const RecordMarks& marks, bool& complete);
  // openRecord and closeRecord at once, for a record without object data.
  void writeRecord(const Sequence<BYTE>& header, INT32 nameHeaderSize, INT32 nameLength, RecordMarks& marks,
                   bool& complete);
  // createMark, also telling whether nothing was held behind the write
  // position.
  INT32 createMarkNoting(bool& atEnd);
  // Forgets a failed record: every mark from `marks.record` on goes (the
  // record's own and every mark made while it was written). When the record
  // began at the end of what was held and its mark still exists, its bytes go
  // too and the write position returns to where the record began, so nothing
  // of it is ever handed on; otherwise the bytes stay (a record written over
  // held bytes cannot be undone). Nothing is handed on here. No effect before
  // the record mark exists.
  void abandonRecord(const RecordMarks& marks);

 private:
  class Locked;

  void openLocked(const Sequence<BYTE>& header, INT32 nameHeaderSize, INT32 nameLength, RecordMarks& marks)
      REQUIRES(mutex);
  void closeLocked(const RecordMarks& marks, bool& complete) REQUIRES(mutex);
  // writeBytes' buffering step with the mutex held: NotConnectedException
  // when unchained, else store at the write position, advance, release.
  void writeLocked(const BYTE* bytes, INT32 count) REQUIRES(mutex);
  // jumpToMark(mark), the `count` bytes at `bytes` written there, then
  // jumpToFurthest, as the public calls would do them in a row.
  void overwriteAtMark(INT32 mark, const BYTE* bytes, INT32 count) REQUIRES(mutex);
  // Stores bytes at the write position and advances it; nothing released.
  void storeLocked(const BYTE* bytes, INT32 count) REQUIRES(mutex);
  // The next stream's writeBytes with these bytes.
  void forward(const BYTE* bytes, INT32 count);

  // Hands every byte before the smallest of position and all marks to the
  // next stream in one call; only once it has taken them are they dropped and
  // all positions moved down. Holds them when no next stream is set.
  void checkMarksAndFlush() REQUIRES(mutex) {
    const INT32 n = marks.smallestPosition(position);
    if (n != 0 && nextStream.is()) release(n);
  }
  // The release of the `n` bytes before the smallest position.
  void release(INT32 n) REQUIRES(mutex);
  // True when no mark exists and nothing is held: writes go straight to the
  // next stream.
  bool passingThrough() const REQUIRES(mutex) { return marks.empty() && held.getSize() == 0; }
  // Stores passingThrough() for the lock-free path of writeBytes.
  void publishPassingThrough() REQUIRES(mutex);

  XOutputStreamRef nextStream;
  std::atomic<bool> chained{false};
  HeldStore held GUARDED_BY(mutex);
  MarkTable marks GUARDED_BY(mutex);
  INT32 position GUARDED_BY(mutex) = 0;
  // passingThrough() as the last locked path left it: written under `mutex`
  // whenever a locked path ends, read without it by writeBytes.
  std::atomic<bool> passingThroughSeen{true};
  OMutex mutex;
};

}  // namespace stm
