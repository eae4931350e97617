// host::ClosingChain: the owner of an output chain, held by its head, that
// closes the chain when it goes out of scope. closeOutput is what delivers a
// chain's bytes: the markable output stream passes nothing on at flush, so a
// document written through object output -> markable output -> file and only
// flushed leaves an empty file. Holding the chain in a ClosingChain makes the
// close happen on every way out of the scope:
//
//   - close() closes it at once and throws what closeOutput throws: the way
//     to learn that the bytes were delivered (or, with FileMode::kReplace,
//     that the file was replaced);
//   - leaving the scope normally without close() closes it too, and a failure
//     goes to the handler given (by default a line on standard error), never
//     out of the destructor;
//   - leaving the scope by an exception abandons the chain instead: every
//     stream of it is unchained without a close, nothing more is delivered,
//     and the streams go with their last reference (a FileMode::kReplace
//     file keeps its old contents; a plain file gets what its own stream
//     held). A write that failed halfway must not be completed by a close.
//
// Not thread-safe: one owner, used by the thread that writes the chain.
#pragma once

#include <exception>
#include <functional>
#include <utility>

#include "host/api.h"
#include "tarn/streams.h"

namespace host {

// What a ClosingChain does with a failed close that it cannot throw. Must
// not throw.
using CloseFailureHandler = std::function<void(const std::exception& failure)>;

// Writes "stm: closing an output chain failed: WHAT" to standard error.
HOST_API void reportCloseFailure(const std::exception& failure);

// Unchains every stream of the chain that begins at `head` (following
// XActiveDataSource::getOutputStream and setting an empty stream on each),
// closing none. Failures of the streams are ignored: this is the way out
// after one.
HOST_API void abandonOutputChain(const tarn::XOutputStreamRef& head) noexcept;

template <class Stream = tarn::XOutputStream>
class ClosingChain {
 public:
  explicit ClosingChain(tarn::Reference<Stream> head, CloseFailureHandler onFailure = reportCloseFailure)
      : head_(std::move(head)), onFailure_(std::move(onFailure)) {}
  ~ClosingChain() {
    if (!head_.is()) return;
    if (std::uncaught_exceptions() > exceptionsAtStart_) {
      abandon();
      return;
    }
    try {
      close();
    } catch (const std::exception& failure) {
      if (onFailure_) onFailure_(failure);
    }
  }
  ClosingChain(const ClosingChain&) = delete;
  ClosingChain& operator=(const ClosingChain&) = delete;

  Stream* operator->() const { return head_.get(); }
  const tarn::Reference<Stream>& head() const { return head_; }

  // closeOutput on the head. Throws what it throws, after abandoning the
  // chain so that none of it stays held. Afterwards the owner holds
  // nothing: close again does nothing.
  void close() {
    tarn::Reference<Stream> head = std::exchange(head_, tarn::Reference<Stream>());
    if (!head.is()) return;
    try {
      head->closeOutput();
    } catch (...) {
      abandonOutputChain(head);
      throw;
    }
  }

  // abandonOutputChain on the head, which the owner then lets go.
  void abandon() noexcept {
    abandonOutputChain(head_);
    head_.clear();
  }

 private:
  tarn::Reference<Stream> head_;
  CloseFailureHandler onFailure_;
  const int exceptionsAtStart_ = std::uncaught_exceptions();
};

}  // namespace host
