// OMarkableOutputStream: an output stream that holds bytes while marks exist
// (service "com.brix.quill.io.MarkableOutputStream").
//
// A writer creates marks, writes, jumps back to a mark to overwrite what it
// wrote after it (a length placeholder, say) and jumps forward again. Bytes go
// on to `nextStream` in one writeBytes call as soon as no mark and no write
// position lies before them; without marks and with nothing held, writes pass
// straight through without a lock or a copy. Bytes are never lost on the way:
// if the next stream refuses a release, or there is no memory for the
// sequence that carries them, they stay held and go with the next release
// (closeOutput at the latest, which fails with std::bad_alloc rather than
// close the next stream before them).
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

#include "frame/fast_output.h"
#include "frame/service_object.h"
#include "markable/held_store.h"
#include "markable/mark_table.h"
#include "plin/thread_safety.h"

namespace stm {

STM_DECLARE_SERVICE_FUNCTIONS(OMarkableOutputStream)

class OMarkableOutputStream final : public XOutputStream,
                                    public XActiveDataSource,
                                    public XMarkableStream,
                                    public OServiceObject,
                                    public OFastOutput {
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
  // through (while buffering, bytes that the call added at the end are taken
  // back, so that the call has had no effect; bytes it wrote over held ones
  // stay, what they replaced being gone).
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
  // for an id that is not a live mark. When the next stream refuses the
  // release, its exception passes through and the mark stays: the call has
  // had no effect.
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

  // OFastOutput, for the library's own writers (frame/fast_output.h).
  // writeBytes with the `count` bytes at `bytes`.
  void writeRaw(const BYTE* bytes, INT32 count) override;
  // Stores the bytes of separate writes in one piece while a mark lies at
  // offset 0 (every release of those writes would then hand on nothing);
  // false, having changed nothing, otherwise and when the store fails.
  bool writeAsOne(const BYTE* bytes, INT32 count) override;

 private:
  class Locked;

  // The steps of OMarkSteps: the public operations' own steps, with the
  // mutex that beginSteps took.
  void beginSteps() override ACQUIRE(mutex);
  void endSteps() override RELEASE(mutex);
  void stepRun(OMarkRun& run) override REQUIRES(mutex);
  void stepRunAlone(OMarkRun& run) override;
  bool stepAtFurthest() override REQUIRES(mutex) { return position == held.getSize(); }
  bool stepAppendClosed(const BYTE* bytes, INT32 count, INT32 markCount) override REQUIRES(mutex);
  bool stepAppendMarked(const BYTE* bytes, INT32 count, const INT32* offsets, INT32* made, INT32 markCount) override
      REQUIRES(mutex);
  bool stepCloseQuietly(const OMarkRun& run) override REQUIRES(mutex);
  void stepAbandonFrom(INT32 mark) override REQUIRES(mutex);

  // True while a mark lies at offset 0 of a chained stream: no write and no
  // jumpToFurthest can then hand anything on.
  bool quietLocked() const REQUIRES(mutex);
  // The public operations with the mutex held.
  void deleteMarkLocked(INT32 mark) REQUIRES(mutex);
  void jumpToMarkLocked(INT32 mark) REQUIRES(mutex) { position = marks.markPosition(mark); }
  INT32 offsetToMarkLocked(INT32 mark) REQUIRES(mutex) { return position - marks.markPosition(mark); }
  void jumpToFurthestLocked() REQUIRES(mutex);
  bool writeAsOneLocked(const BYTE* bytes, INT32 count) REQUIRES(mutex);
  // writeBytes with the mutex held: passing through, the mutex is let go
  // for the call on the next stream, as writeBytes makes it without.
  void writeLocked(const BYTE* bytes, INT32 count) REQUIRES(mutex);

  // writeBytes' buffering step with the mutex held: store at the write
  // position, advance, release.
  void storeAndRelease(const BYTE* bytes, INT32 count) REQUIRES(mutex);
  // writeBytes' store with the mutex held, when nothing can be released.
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
  // A step of the current run of mark steps called the next stream.
  bool calledOut GUARDED_BY(mutex) = false;
  OMutex mutex;
};

}  // namespace stm
