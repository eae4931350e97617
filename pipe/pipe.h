// OPipeImpl: the in-memory pipe between a writing and a reading thread
// (service "com.brix.quill.io.Pipe").
//
// Writes never block and the queue has no fixed limit. Reads block until enough
// bytes are waiting or the writing side is closed. A skip never blocks: bytes
// to be skipped that are not written yet are dropped from the front of later
// writes. Any number of threads may call a pipe; every stream operation holds
// `mutex`, except that a waiting read releases it while it waits. A write
// wakes readers only when one waits and can now proceed.
#pragma once

#include <optional>

#include "buffers/fifo.h"
#include "frame/fast_input.h"
#include "frame/fast_output.h"
#include "frame/service_object.h"
#include "plin/thread_safety.h"

namespace stm {

STM_DECLARE_SERVICE_FUNCTIONS(OPipeImpl)

class OPipeImpl final : public XInputStream,
                        public XOutputStream,
                        public OServiceObject,
                        public OFastInput,
                        public OFastOutput {
 public:
  explicit OPipeImpl(const XMultiServiceFactoryRef& serviceManager);
  ~OPipeImpl() override;

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override;

  // Appends data; wakes a reader whose request can now be met. Throws
  // NotConnectedException after either close, BufferSizeExceededException when
  // the queue cannot store the bytes (nothing stored, remembered skip kept).
  void writeBytes(const Sequence<BYTE>& data) override;
  // OFastOutput, for the library's own writers: what writeBytes does for a
  // sequence of the `len` bytes at `data`.
  void writeRaw(const BYTE* data, INT32 len) override EXCLUDES(mutex);
  // Appends the `len` bytes at `data` as a series of writes that together
  // carry them would, with no other call on the pipe between them (which is
  // one of the ways such a series can interleave with other threads), and
  // returns true. When a write of that series could fail (a side is closed,
  // the queue would pass its largest size, or the storage cannot grow),
  // returns false having changed nothing: the caller then makes the writes one
  // by one, and they fail where they would.
  bool writeAsOne(const BYTE* data, INT32 len) override EXCLUDES(mutex);
  // Does nothing: every write is readable as soon as writeBytes returns.
  void flush() override {}
  // Ends the writing side: waiting and later reads drain what is queued, then
  // return short or 0. Clears the predecessor link. May be repeated.
  void closeOutput() override;

  // Blocks until `count` bytes are waiting, then delivers exactly those; after
  // closeOutput delivers all that is waiting instead (0 when empty). Throws
  // NotConnectedException after closeInput, also when it comes while waiting,
  // and BufferSizeExceededException for a negative count.
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override;
  // Blocks until at least one byte is waiting, then delivers up to `maximum`.
  // After closeOutput returns 0 on an empty queue, leaving `data` untouched.
  // Same exceptions as readBytes.
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override;
  // Drops `count` bytes: those waiting at once, the rest from later writes.
  // A negative count lowers a remembered skip. Throws
  // BufferSizeExceededException when the remembered total would leave
  // 0..2^31-1, NotConnectedException after closeInput.
  void skipBytes(INT32 count) override;
  // Bytes waiting; never blocks. NotConnectedException after closeInput.
  INT32 available() override;
  // Ends the reading side: queued bytes are lost, waiting readers throw
  // NotConnectedException, writes fail. Clears the successor link. May be repeated.
  void closeInput() override;

  // OFastInput, for the library's own readers: readBytes into the reader's
  // memory.
  bool readWhole(BYTE* out, INT32 size) override;
  bool takeWaiting(BYTE* out, INT32 size) override;

 private:
  // The steps of OReadSteps: the waiting bytes, taken as readBytes takes
  // them; none after closeInput.
  void beginSteps() override ACQUIRE(mutex) { mutex.acquire(); }
  void endSteps() override RELEASE(mutex) { mutex.release(); }
  const BYTE* stepPeek(INT32& length) override REQUIRES(mutex);
  void stepTake(INT32 count) override REQUIRES(mutex) { fifo->dropFront(count); }
  INT32 stepWaiting() override REQUIRES(mutex) { return inputClosed ? 0 : fifo->getSize(); }

  // takeWaiting with the mutex held.
  bool takeWaitingLocked(BYTE* out, INT32 size) REQUIRES(mutex);
  // readBytes of `size` bytes into `out`; returns the count delivered.
  INT32 readLocked(BYTE* out, INT32 size) REQUIRES(mutex);
  // readWhole and writeRaw with the mutex taken the ordinary way, every
  // check of readBytes and writeBytes made: out of line, so that the calls
  // of a pipe that one thread uses stay short.
  [[gnu::noinline]] bool readWholeLocked(BYTE* out, INT32 size) EXCLUDES(mutex);
  [[gnu::noinline]] void writeLocked(const BYTE* data, INT32 len) EXCLUDES(mutex);
  // Wakes every waiting reader; those still short register anew.
  void wakeReaders() REQUIRES(mutex);
  // Returns after a change that may let a reader needing `need` queued bytes
  // proceed; the mutex is released meanwhile and held again on return. The
  // caller checks again.
  void waitForData(INT32 need) REQUIRES(mutex);

  // Writer and reader take turns at the mutex and the state it guards; a
  // thread waiting for the mutex reads its word over and over. Each group
  // therefore sits on a cache line of its own (the pads keep them apart
  // whatever the object's alignment), so that the waiting thread's reads do
  // not take the state away from the thread that holds the mutex, and a
  // reader waiting on the condition disturbs neither.
  // Two lines' worth, as some processors fetch lines in pairs.
  static constexpr size_t kCacheLine = 128;
  OMutex mutex;
  [[maybe_unused]] char apartFromMutex[kCacheLine];
  INT32 bytesToSkip GUARDED_BY(mutex) = 0;
  // The least number of queued bytes that would satisfy a waiting reader;
  // kNobodyWaits when nobody waits (a queue never holds that many bytes), so
  // that a write with no reader waiting does no wake-up work at all.
  INT32 smallestNeed GUARDED_BY(mutex);
  bool outputClosed GUARDED_BY(mutex) = false;
  bool inputClosed GUARDED_BY(mutex) = false;
  // The queue of waiting bytes, inside the object; none after closeInput.
  std::optional<MemFIFO> fifo GUARDED_BY(mutex);
  [[maybe_unused]] char apartFromState[kCacheLine];
  // Set, with mutex held, after every change that lets a waiting reader
  // proceed; reset by a reader, with mutex held, before it waits.
  OCondition dataAvailable;
};

}  // namespace stm
