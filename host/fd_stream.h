// OFdStream: the byte stream on an open file descriptor behind the host's file
// and socket streams (host/file_stream.h, host/socket_stream.h). Internal to
// the host library; its users see XInputStream and XOutputStream only.
//
// The object owns the descriptor and answers a query for each side it was
// made with. Reads keep a buffer of their own; writes to a file are buffered
// until flush, closeOutput or a full buffer, writes to a socket go out before
// writeBytes returns. The reading side and the writing side each have a mutex,
// so one thread may read while another writes; the descriptor is closed once
// every side it has is closed, or with the object.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/streams.h"
#include "tarn/weak_object.h"

namespace host {

class OFdStream : public tarn::XInputStream, public tarn::XOutputStream, public tarn::OWeakObject {
 public:
  enum class Kind { kFile, kSocket };

  // Takes over `fd`. `what` names the stream in messages (a path, "socket").
  OFdStream(int fd, Kind kind, bool readable, bool writable, std::string what);
  ~OFdStream() override;

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const tarn::Uik& key, tarn::XInterfaceRef& out) override;

  tarn::INT32 readBytes(tarn::Sequence<tarn::BYTE>& data, tarn::INT32 count) override;
  tarn::INT32 readSomeBytes(tarn::Sequence<tarn::BYTE>& data, tarn::INT32 maximum) override;
  void skipBytes(tarn::INT32 count) override;
  tarn::INT32 available() override;
  void closeInput() override;

  void writeBytes(const tarn::Sequence<tarn::BYTE>& data) override;
  void flush() override;
  void closeOutput() override;

 private:
  // Adds the bytes of one read(2) to the read buffer, behind those still
  // unread (moved to its front first, the buffer grown by a chunk where they
  // leave less room); false at the end of data. Throws NotConnectedException
  // when the input was closed meanwhile, IOException when the system call
  // fails, std::bad_alloc when the buffer cannot grow (nothing read then).
  // REQUIRES: readMutex_ held.
  bool fill();
  // Throws NotConnectedException after closeInput. REQUIRES: readMutex_ held.
  void checkInputOpen() const;
  // Writes out the buffered bytes. REQUIRES: writeMutex_ held.
  void drain();
  // Writes `size` bytes at `bytes`, all of them, or throws. REQUIRES: writeMutex_ held.
  void writeAll(const tarn::BYTE* bytes, size_t size);
  // Closes the descriptor once every side of it is closed.
  void closeWhenDone();
  [[noreturn]] void failSystem(const char* operation, int error) const;

  std::atomic<int> fd_;
  const Kind kind_;
  const bool readable_;
  const bool writable_;
  const std::string what_;

  std::mutex readMutex_;
  std::vector<tarn::BYTE> readBuffer_;  // guarded by readMutex_
  size_t readBegin_ = 0;                // guarded by readMutex_
  size_t readEnd_ = 0;                  // guarded by readMutex_
  bool endOfData_ = false;              // guarded by readMutex_
  std::atomic<bool> inputClosed_;       // set once, when closeInput begins
  std::atomic<bool> inputLeft_;         // set once, when no reader can be inside

  std::mutex writeMutex_;
  std::vector<tarn::BYTE> writeBuffer_;  // guarded by writeMutex_
  std::atomic<bool> outputClosed_;       // set once, with writeMutex_ held, after the last write
};

}  // namespace host
