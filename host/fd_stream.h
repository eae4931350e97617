// OFdStream: the byte stream on an open file descriptor behind the host's file
// and socket streams (host/file_stream.h, host/socket_stream.h). Internal to
// the host library; its users see XInputStream and XOutputStream only.
//
// The object owns the descriptor and answers a query for each side it was
// made with. Reads keep a buffer of their own; writes to a file are buffered
// until flush, closeOutput or a full buffer, writes to a socket go out before
// writeBytes returns. Every system call goes through host/system_calls.h; an
// interrupted call is made again and a short count continues where it ended,
// so no byte is lost or doubled. Any other failure fails its side for good:
// the call and every later one on that side but the close throw the same
// exception, naming the call and the system's reason; closeOutput reports it
// once more, so a writer that closes always learns of a failed write. The
// reading side and the writing side each have a mutex, so one thread may read
// while another writes; the descriptor is closed once every side it has is
// closed, or with the object.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarn/streams.h"
#include "tarn/weak_object.h"

namespace host {

class OFdStream : public tarn::XInputStream, public tarn::XOutputStream, public tarn::OWeakObject {
 public:
  enum class Kind { kFile, kSocket };

  // What a file's writing side does in place of closing its descriptor: puts
  // the file written in the place of another (FileMode::kReplace).
  class Replacement {
   public:
    virtual ~Replacement() = default;
    // Every byte is written: makes the file durable, closes `fd` and puts the
    // file in its place. Throws IOException naming the call that failed and
    // the reason.
    virtual void commit(int fd) = 0;
    // A write failed or the stream is released unclosed: closes `fd` and
    // removes what was written, leaving the place as it was.
    virtual void abandon(int fd) noexcept = 0;
  };

  // Takes over `fd`. `what` names the stream in causes (a path, "socket").
  // A writing file side with a `replacement` ends through it.
  OFdStream(int fd, Kind kind, bool readable, bool writable, std::string what,
            std::unique_ptr<Replacement> replacement = nullptr);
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
  // The failure that a side keeps once a system call failed on it.
  struct Failure {
    std::string message;  // fixed text: the call that failed; empty while the side works
    std::string cause;    // the stream, the system's reason
    bool peerGone = false;
    explicit operator bool() const { return !message.empty(); }
    [[noreturn]] void raise() const;
    std::exception_ptr exception() const;
  };

  // Adds the bytes of one read(2) to the read buffer, behind those still
  // unread (moved to its front first, the buffer grown by a chunk where they
  // leave less room); false at the end of data. Throws NotConnectedException
  // when the input was closed meanwhile, IOException when the system call
  // fails, std::bad_alloc when the buffer cannot grow (nothing read then).
  // REQUIRES: readMutex_ held.
  bool fill();
  // Throws NotConnectedException after closeInput, the kept failure after a
  // failed read. REQUIRES: readMutex_ held.
  void checkInput() const;
  // Throws NotConnectedException after closeOutput, the kept failure after a
  // failed write. REQUIRES: writeMutex_ held.
  void checkOutput() const;
  // Writes out the buffered bytes. REQUIRES: writeMutex_ held.
  void drain();
  // Writes `size` bytes at `bytes`, all of them, or throws. REQUIRES: writeMutex_ held.
  void writeAll(const tarn::BYTE* bytes, size_t size);
  // Closes the descriptor once every side of it is closed; the close's
  // failure as an exception, or nothing.
  std::exception_ptr closeWhenDone();
  // The failure of `call` with `error`: its message names the call, its cause
  // the stream and the system's reason, then `note`.
  Failure failureOf(const char* call, int error, const char* note = "") const;
  // Keeps the failure of `call` with `error` in `side` and throws it.
  [[noreturn]] void failSystem(Failure& side, const char* call, int error, const char* note = "") const;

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
  Failure readFailure_;                 // guarded by readMutex_
  std::atomic<bool> inputClosed_;       // set once, when closeInput begins
  std::atomic<bool> inputLeft_;         // set once, when no reader can be inside

  std::mutex writeMutex_;
  std::vector<tarn::BYTE> writeBuffer_;       // guarded by writeMutex_
  Failure writeFailure_;                      // guarded by writeMutex_
  std::unique_ptr<Replacement> replacement_;  // guarded by writeMutex_
  std::atomic<bool> outputClosed_;            // set once, with writeMutex_ held, after the last write
};

}  // namespace host
