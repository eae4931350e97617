// OPipeImpl: the in-memory pipe between a writing and a reading thread
// (service "com.brix.quill.io.Pipe").
//
// Writes never block and the queue has no fixed limit. Reads block until enough
// bytes are waiting or the writing side is closed. A skip never blocks: bytes
// to be skipped that are not written yet are dropped from the front of later
// writes. Any number of threads may call a pipe; every stream operation holds
// `mutex`, except that a waiting read releases it while it waits.
#pragma once

#include <atomic>
#include <optional>

#include "buffers/fifo.h"
#include "frame/service_object.h"

namespace stm {

STM_DECLARE_SERVICE_FUNCTIONS(OPipeImpl)

class OPipeImpl : public XInputStream, public XOutputStream, public OServiceObject {
 public:
  explicit OPipeImpl(const XMultiServiceFactoryRef& serviceManager);
  ~OPipeImpl() override;

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override;

  // Appends data; wakes a reader whose request can now be met. Throws
  // NotConnectedException after either close, BufferSizeExceededException when
  // the queue cannot store the bytes (nothing stored, remembered skip kept).
  void writeBytes(const Sequence<BYTE>& data) override;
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

 private:
  // Sets dataAvailable when a waiting reader can now proceed. REQUIRES: mutex held.
  void wakeReaders(bool always);
  // Counts a change that a waiting reader may be waiting for.
  // REQUIRES: mutex held.
  void noteChange();
  // Returns after a change that may let a reader proceed, or after a
  // wake-up; the mutex is released meanwhile. The caller checks again.
  // REQUIRES: mutex held by `lock`.
  void waitForData(std::unique_lock<OMutex>& lock, INT32 need);

  // The members that every stream operation touches come first, close
  // together, so that a hand-over between writer and reader moves as few cache
  // lines as it can; the queue lives inside the object for the same reason.
  OMutex mutex;
  INT32 bytesToSkip = 0;
  // The least number of queued bytes that would satisfy a waiting reader;
  // kNobodyWaits when nobody waits (a queue never holds that many bytes).
  INT32 smallestNeed;
  bool outputClosed = false;
  bool inputClosed = false;
  // Counts stored writes and closes; written with mutex held, watched without
  // it by a reader about to wait.
  std::atomic<unsigned> changes{0};
  // The queue of waiting bytes; none after closeInput.
  std::optional<MemFIFO> fifo;
  OCondition dataAvailable;
};

}  // namespace stm
