// OMarkableInputStream: an input stream that keeps what it read while marks
// exist (service "com.brix.quill.io.MarkableInputStream").
//
// A reader creates marks, reads, jumps back to a mark to read the same bytes
// again without asking the source, and jumps forward to the furthest byte read.
// While buffering, reads ask the source for exactly the shortfall beyond the
// held bytes, never more. Bytes that no mark and no position can reach are
// dropped by deleteMark and jumpToFurthest, and at no other time.
//
// Thread-safety: `mutex` guards the held bytes, marks and position and is held for
// every read, available, closeInput and mark operation, including the calls
// into the source (a blocking source read blocks every other operation on this
// object). setInputStream and the chain links take no lock: callers order
// chain changes against other calls on the stream themselves.
//
// The library's own readers reach it through OFastInput (frame/fast_input.h):
// the same steps as readBytes, the bytes going straight to the reader.
#pragma once

#include <atomic>

#include <optional>

#include "frame/fast_input.h"
#include "frame/service_object.h"
#include "markable/held_store.h"
#include "markable/mark_table.h"
#include "plin/thread_safety.h"

namespace stm {

STM_DECLARE_SERVICE_FUNCTIONS(OMarkableInputStream)

class OMarkableInputStream final : public XInputStream,
                                   public XActiveDataSink,
                                   public XMarkableStream,
                                   public OServiceObject,
                                   public OFastInput {
 public:
  // skipBytes reads and discards at most this many bytes per step, so that
  // a large count allocates no more than one step's worth.
  static constexpr INT32 kSkipChunk = 64 * 1024;
  // Reads of up to this many bytes from the source while bytes are held get
  // their room in the buffer before the source is asked (roomForFetch).
  static constexpr INT32 kPreparedFetch = 1024;

  explicit OMarkableInputStream(const XMultiServiceFactoryRef& serviceManager);
  ~OMarkableInputStream() override;

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override;

  // Delivers `count` bytes: held bytes from the read position first, then
  // exactly the rest from the source, which may block. Fewer only at the end
  // of the source; 0 once nothing is held and the source is exhausted.
  // Throws IOException "not chained" without a source;
  // BufferSizeExceededException for a negative count while bytes are held or
  // marks exist (in pass-through the source decides), and when the buffer
  // cannot grow for the bytes to fetch: for up to kPreparedFetch of them before
  // the source is asked (nothing taken, nothing changed), for more once they
  // have arrived (those bytes are lost, position unchanged). Exceptions of the
  // source pass through with nothing appended.
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override;
  // Delivers at least one and at most `maximum` bytes unless the source has
  // ended. With bytes held it asks the source only for what it reports as
  // available, and so never blocks; with none held it may block in the source.
  // Throws NotConnectedException without a source; otherwise as readBytes.
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override;
  // Reads and discards `count` bytes through readBytes, in steps of at most
  // kSkipChunk; past the end of the source skips what there is. Same
  // exceptions as readBytes.
  void skipBytes(INT32 count) override;
  // The source's available() plus the held bytes behind the read position
  // (at most 2^31-1). Throws IOException "Not chained" without a source.
  INT32 available() override;
  // Closes the source, clears all three links and discards every held byte
  // and every mark; mark ids start at 0 again. Throws IOException
  // "Not chained" without a source. If the source's closeInput throws, the
  // exception passes through and nothing else changes. The stream can be
  // chained again and then starts with an empty buffer.
  void closeInput() override;

  // A new mark at the read position; ids count up from 0 (again after
  // closeInput). Throws BufferSizeExceededException once every id is used.
  INT32 createMark() override;
  // Removes the mark, then drops what no position can reach. Throws
  // IOException "Mark does not exist" for an unknown id.
  void deleteMark(INT32 mark) override;
  // Moves the read position to the mark; later reads return the held bytes
  // from there. IllegalArgumentException (argument 0) for an unknown id.
  void jumpToMark(INT32 mark) override;
  // Moves the read position to the furthest byte read, then drops.
  void jumpToFurthest() override;
  // Read position minus the mark's position. IllegalArgumentException
  // (argument 0) for an unknown id.
  INT32 offsetToMark(INT32 mark) override;

  // Sets the source and links to its XConnectable as predecessor. Setting the
  // same stream again changes nothing.
  void setInputStream(const XInputStreamRef& stream) override;
  XInputStreamRef getInputStream() override { return sourceStream; }

  // OFastInput: readBytes with a new sequence of `size` bytes. Held bytes
  // are handed out under the lock; a shortfall that the library's own
  // source has waiting is taken from it, any other read from the source is
  // made as readBytes makes it.
  bool readWhole(BYTE* out, INT32 size) override;
  bool takeWaiting(BYTE* out, INT32 size) override;

 private:
  // The steps of OReadSteps: the held bytes behind the read position, and,
  // when none are, what the library's own source has waiting (through a
  // lease of it, held until this one ends), taken into the buffer while
  // anything is held as readBytes takes it.
  void beginSteps() override ACQUIRE(mutex);
  void endSteps() override RELEASE(mutex);
  const BYTE* stepPeek(INT32& length) override REQUIRES(mutex);
  void stepTake(INT32 count) override REQUIRES(mutex);
  INT32 stepWaiting() override REQUIRES(mutex);
  INT32 stepCreateMark() override REQUIRES(mutex) { return marks.create(position); }
  INT32 stepOffsetToMark(INT32 mark) override REQUIRES(mutex) { return position - marks.markPosition(mark); }
  void stepDeleteMark(INT32 mark) override REQUIRES(mutex);

  // readWhole with the mutex held.
  bool readWholeLocked(BYTE* out, INT32 size) REQUIRES(mutex);
  // readWhole when the held bytes fall short and the library's own source
  // has the shortfall waiting: takes it (appending it to the buffer unless
  // passing through) as readBytes would, and delivers the value. False, with
  // nothing taken, when the source is foreign, has not all of it waiting,
  // or the buffer could not take it.
  bool takeReady(BYTE* out, INT32 size) REQUIRES(mutex);
  // True when no mark exists and nothing is held: reads go straight to the
  // source.
  bool passingThrough() const REQUIRES(mutex) { return marks.empty() && held.getSize() == 0; }
  // Makes the buffer hold `count` more bytes before they are fetched, so
  // that a buffer that cannot grow fails the read before the source gives
  // any: BufferSizeExceededException. Larger counts are left to grow the
  // buffer as their bytes arrive (a count is no promise of bytes, and a
  // buffer grown for it would be memory that data from outside can claim).
  void roomForFetch(INT32 count) REQUIRES(mutex);
  // Appends the first `count` bytes of `data` to the buffer.
  // BufferSizeExceededException when they do not fit.
  void append(Sequence<BYTE>& data, INT32 count) REQUIRES(mutex);
  // Copies `size` held bytes from the read position to `out` and advances.
  // REQUIRES: position + size <= held.getSize().
  void handOutHeld(BYTE* out, INT32 size) REQUIRES(mutex);
  // Hands `count` held bytes from the read position to `data` and advances.
  // REQUIRES: position + count <= held.getSize().
  INT32 deliver(Sequence<BYTE>& data, INT32 count) REQUIRES(mutex);
  // Drops every byte before the smallest of position and all marks.
  void checkMarksAndFlush() REQUIRES(mutex);

  XInputStreamRef sourceStream;
  // sourceStream when it is one of the library's own streams, else null;
  // set with it.
  OFastInput* sourceFast = nullptr;
  std::atomic<bool> chained{false};
  // Empty, with no storage, after closeInput until bytes must be held again.
  HeldStore held GUARDED_BY(mutex);
  MarkTable marks GUARDED_BY(mutex);
  INT32 position GUARDED_BY(mutex) = 0;
  // While a lease of this stream reaches into the library's own source: the
  // lease of that source, and whether the last peek showed its bytes.
  std::optional<OReadSteps> sourceSteps GUARDED_BY(mutex);
  bool peekedSource GUARDED_BY(mutex) = false;
  // Where the source's bytes that the last peek showed lie.
  const BYTE* peekedAt GUARDED_BY(mutex) = nullptr;
  OMutex mutex;
};

}  // namespace stm
