#include "host/fd_stream.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include "host/system_calls.h"
#include "host/text.h"
#include "tarn/exceptions.h"
#include "tarn/implementation.h"

namespace host {

using tarn::BYTE;
using tarn::INT32;
using tarn::Sequence;
using tarn::XInterfaceRef;

namespace {

// Bytes moved per read(2), and held by a file's writing side before it writes.
constexpr size_t kChunk = size_t{64} * 1024;

// The message is fixed text; the stream (its path, or "socket") and the
// values go into the cause.
template <class E>
[[noreturn]] void fail(const tarn::OUString& message, std::string cause) {
  throw E(message, XInterfaceRef(), std::move(cause));
}

}  // namespace

OFdStream::OFdStream(int fd, Kind kind, bool readable, bool writable, std::string what,
                     std::unique_ptr<Replacement> replacement)
    : fd_(fd),
      kind_(kind),
      readable_(readable),
      writable_(writable),
      what_(std::move(what)),
      inputClosed_(!readable),
      inputLeft_(!readable),
      replacement_(std::move(replacement)),
      outputClosed_(!writable) {}

OFdStream::~OFdStream() {
  if (!outputClosed_.load()) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (replacement_) {
      // Released unclosed: the save did not finish, the old file stays.
      replacement_->abandon(fd_.exchange(-1));
    } else if (!writeFailure_) {
      try {
        drain();
      } catch (const tarn::Exception&) {
        // Nobody is left to tell; closeOutput is how a writer learns of this.
      }
    }
  }
  int fd = fd_.exchange(-1);
  if (fd >= 0) systemCalls().close(fd);
}

bool OFdStream::queryInterface(const tarn::Uik& key, XInterfaceRef& out) {
  return (readable_ && tarn::answerQuery<tarn::XInputStream>(key, out, this)) ||
         (writable_ && tarn::answerQuery<tarn::XOutputStream>(key, out, this)) || OWeakObject::queryInterface(key, out);
}

void OFdStream::Failure::raise() const {
  if (peerGone) fail<tarn::NotConnectedException>(fromUtf8(message), cause);
  fail<tarn::IOException>(fromUtf8(message), cause);
}

std::exception_ptr OFdStream::Failure::exception() const {
  try {
    raise();
  } catch (...) {
    return std::current_exception();
  }
}

OFdStream::Failure OFdStream::failureOf(const char* call, int error, const char* note) const {
  return Failure{std::string(call) + " failed", what_ + ": " + std::strerror(error) + note,
                 error == EPIPE || error == ECONNRESET || error == ENOTCONN};
}

void OFdStream::failSystem(Failure& side, const char* call, int error, const char* note) const {
  side = failureOf(call, error, note);
  side.raise();
}

// ---- Reading side

void OFdStream::checkInput() const {
  if (inputClosed_.load()) fail<tarn::NotConnectedException>(u"the input is closed", what_);
  if (readFailure_) readFailure_.raise();
}

bool OFdStream::fill() {
  if (endOfData_) return false;
  const size_t unread = readEnd_ - readBegin_;
  if (readBegin_ > 0) {
    std::memmove(readBuffer_.data(), readBuffer_.data() + readBegin_, unread);
    readBegin_ = 0;
    readEnd_ = unread;
  }
  if (readBuffer_.size() < unread + kChunk) readBuffer_.resize(std::max(readBuffer_.size(), unread + kChunk));
  for (;;) {
    ssize_t n = systemCalls().read(fd_.load(), readBuffer_.data() + unread, readBuffer_.size() - unread);
    int error = n < 0 ? errno : 0;
    if (error == EINTR) continue;
    // closeInput shuts a socket's reading side down to wake a waiting read.
    checkInput();
    if (n < 0) {
      if (error == EAGAIN || error == EWOULDBLOCK) {
        failSystem(readFailure_, "read", error, " (timed out, or the descriptor does not block)");
      }
      failSystem(readFailure_, "read", error);
    }
    readEnd_ = unread + static_cast<size_t>(n);
    if (n == 0) endOfData_ = true;
    return n > 0;
  }
}

INT32 OFdStream::readBytes(Sequence<BYTE>& data, INT32 count) {
  std::lock_guard<std::mutex> lock(readMutex_);
  checkInput();
  if (count < 0) fail<tarn::BufferSizeExceededException>(u"negative count", what_ + ": " + std::to_string(count));
  // The bytes gather in the read buffer, grown as they arrive (a large count
  // costs nothing until the bytes exist), and leave it only once the result
  // holds them: a failed allocation takes none.
  const auto wanted = static_cast<size_t>(count);
  while (readEnd_ - readBegin_ < wanted && fill()) {
  }
  const size_t take = std::min(wanted, readEnd_ - readBegin_);
  data = Sequence<BYTE>(readBuffer_.data() + readBegin_, static_cast<INT32>(take));
  readBegin_ += take;
  // A buffer grown beyond a chunk for a large read is not kept.
  if (readBegin_ == readEnd_ && readBuffer_.size() > kChunk) {
    std::vector<BYTE>().swap(readBuffer_);
    readBegin_ = readEnd_ = 0;
  }
  return data.getLen();
}

INT32 OFdStream::readSomeBytes(Sequence<BYTE>& data, INT32 maximum) {
  std::lock_guard<std::mutex> lock(readMutex_);
  checkInput();
  if (maximum < 0) fail<tarn::BufferSizeExceededException>(u"negative maximum", what_ + ": " + std::to_string(maximum));
  if (maximum == 0) {
    data = Sequence<BYTE>();
    return 0;
  }
  if (readBegin_ == readEnd_ && !fill()) return 0;
  size_t take = std::min(static_cast<size_t>(maximum), readEnd_ - readBegin_);
  data = Sequence<BYTE>(readBuffer_.data() + readBegin_, static_cast<INT32>(take));
  readBegin_ += take;
  // A buffer grown beyond a chunk for a large read is not kept.
  if (readBegin_ == readEnd_ && readBuffer_.size() > kChunk) {
    std::vector<BYTE>().swap(readBuffer_);
    readBegin_ = readEnd_ = 0;
  }
  return data.getLen();
}

void OFdStream::skipBytes(INT32 count) {
  std::lock_guard<std::mutex> lock(readMutex_);
  checkInput();
  if (count < 0) fail<tarn::BufferSizeExceededException>(u"negative count", what_ + ": " + std::to_string(count));
  size_t left = static_cast<size_t>(count);
  while (left > 0) {
    if (readBegin_ == readEnd_ && !fill()) return;
    size_t take = std::min(left, readEnd_ - readBegin_);
    readBegin_ += take;
    left -= take;
  }
}

INT32 OFdStream::available() {
  std::lock_guard<std::mutex> lock(readMutex_);
  checkInput();
  long long total = static_cast<long long>(readEnd_ - readBegin_);
  int fd = fd_.load();
  if (kind_ == Kind::kSocket) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) total += waiting;
  } else {
    struct stat info {};
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > at) {
      total += info.st_size - at;
    }
  }
  return static_cast<INT32>(std::min<long long>(total, INT_MAX));
}

void OFdStream::closeInput() {
  if (inputClosed_.exchange(true)) return;
  // Wakes a read that waits for a peer; it then sees the closed input.
  // A failure here changes nothing: the side closes all the same.
  if (kind_ == Kind::kSocket) systemCalls().shutdown(fd_.load(), SHUT_RD);
  {
    std::lock_guard<std::mutex> lock(readMutex_);
    std::vector<BYTE>().swap(readBuffer_);
    readBegin_ = readEnd_ = 0;
    inputLeft_.store(true);  // no reader is inside any more, nor will be
  }
  if (std::exception_ptr failure = closeWhenDone()) std::rethrow_exception(failure);
}

// ---- Writing side

void OFdStream::checkOutput() const {
  if (outputClosed_.load()) fail<tarn::NotConnectedException>(u"the output is closed", what_);
  if (writeFailure_) writeFailure_.raise();
}

void OFdStream::writeAll(const BYTE* bytes, size_t size) {
  const SystemCalls& calls = systemCalls();
  const bool socket = kind_ == Kind::kSocket;
  while (size > 0) {
    ssize_t n = socket ? calls.send(fd_.load(), bytes, size, MSG_NOSIGNAL) : calls.write(fd_.load(), bytes, size);
    if (n < 0) {
      int error = errno;
      if (error == EINTR) continue;
      const char* call = socket ? "send" : "write";
      if (error == EAGAIN || error == EWOULDBLOCK) {
        failSystem(writeFailure_, call, error, " (timed out, or the descriptor does not block)");
      }
      failSystem(writeFailure_, call, error);
    }
    // Nothing taken of a non-empty count: the descriptor takes no more.
    if (n == 0) failSystem(writeFailure_, socket ? "send" : "write", ENOSPC);
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

void OFdStream::drain() {
  if (writeBuffer_.empty()) return;
  // Emptied before the write, so that after a failure a later drain() cannot send again what
  // already went out in part.
  std::vector<BYTE> pending;
  pending.swap(writeBuffer_);  // a failed write drops them: the exception reports it
  writeAll(pending.data(), pending.size());
  pending.clear();
  pending.swap(writeBuffer_);  // keeps the capacity
}

void OFdStream::writeBytes(const Sequence<BYTE>& data) {
  std::lock_guard<std::mutex> lock(writeMutex_);
  checkOutput();
  const BYTE* bytes = data.getConstArray();
  size_t size = static_cast<size_t>(data.getLen());
  if (kind_ == Kind::kSocket) {
    writeAll(bytes, size);
    return;
  }
  if (writeBuffer_.size() + size > kChunk) drain();
  if (size >= kChunk) {
    writeAll(bytes, size);
  } else if (size > 0) {
    writeBuffer_.insert(writeBuffer_.end(), bytes, bytes + size);
  }
}

void OFdStream::flush() {
  std::lock_guard<std::mutex> lock(writeMutex_);
  checkOutput();
  drain();
}

void OFdStream::closeOutput() {
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(writeMutex_);
    if (outputClosed_.load()) return;
    try {
      // A failed side reports its failure once more and delivers nothing.
      checkOutput();
      drain();
    } catch (...) {
      failure = std::current_exception();
    }
    if (replacement_) {
      int fd = fd_.exchange(-1);
      if (failure) {
        replacement_->abandon(fd);
      } else {
        try {
          replacement_->commit(fd);
        } catch (...) {
          failure = std::current_exception();
        }
      }
    } else if (kind_ == Kind::kSocket && systemCalls().shutdown(fd_.load(), SHUT_WR) != 0 && errno != ENOTCONN &&
               !failure) {
      // ENOTCONN: the peer has gone already, and with it every reader.
      writeFailure_ = failureOf("shutdown", errno);
      failure = writeFailure_.exception();
    }
    // Set last, once this side no longer uses the descriptor.
    outputClosed_.store(true);
  }
  std::exception_ptr closing = closeWhenDone();
  if (failure) std::rethrow_exception(failure);
  if (closing) std::rethrow_exception(closing);
}

std::exception_ptr OFdStream::closeWhenDone() {
  if (!inputLeft_.load() || !outputClosed_.load()) return nullptr;
  int fd = fd_.exchange(-1);
  // The descriptor is released whatever close returns (EINTR included): never closed twice.
  if (fd < 0 || systemCalls().close(fd) == 0 || errno == EINTR) return nullptr;
  return failureOf("close", errno).exception();
}

}  // namespace host
