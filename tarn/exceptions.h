// tarn: the exception family of the component model.
//
//   plin::OBaseException
//     Exception (message, context)
//       IOException
//         NotConnectedException        no neighbour stream, or a pipe side closed
//         BufferSizeExceededException  a buffer cannot take or give the bytes
//         UnexpectedEOFException       the data ends inside a value
//         WrongFormatException         malformed data
//       IllegalArgumentException       a bad argument, with its position
//
// Thrown by value, caught by reference. Exceptions that carry no message have an
// empty message and no context. Beside the message, an exception may carry a
// cause: a text for people that says what went wrong and with which values
// ("header length 9, the smallest is 12"). The message is part of a
// component's contract and callers may compare it: it is fixed text, or
// empty, and never holds a value (a path, a name, a count, a system error);
// every value goes into the cause, which is diagnostics only, and no caller
// should branch on it. Every kind is a std::exception
// whose what() reads "Kind: message (cause)", leaving out what is empty:
// "Kind: message", "Kind (cause)" or "Kind" alone.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "plin/exception.h"
#include "tarn/interface.h"
#include "tarn/oustring.h"

namespace tarn {

class TARN_API Exception : public plin::OBaseException {
 public:
  Exception() = default;
  Exception(const OUString& message, const XInterfaceRef& context) : Message(message), Context(context) {}
  // With a cause: the values that the fixed message leaves out.
  Exception(const OUString& message, const XInterfaceRef& context, std::string cause)
      : Message(message), Context(context), Cause(std::move(cause)) {}
  // Copies share the message and the context and copy the cause; a copy
  // that cannot take the cause's memory has an empty cause.
  Exception(const Exception& other) noexcept
      : OBaseException(other), Message(other.Message), Context(other.Context), Cause(copyOfCause(other)) {}
  Exception& operator=(const Exception& other) noexcept {
    Message = other.Message;
    Context = other.Context;
    Cause = copyOfCause(other);
    return *this;
  }
  ~Exception() override;
  const char* kindName() const override;
  // "Kind: message (cause)" with the message in UTF-8 (an unpaired surrogate
  // as U+FFFD); an empty message and an empty cause are left out with their
  // punctuation. Follows later changes of Message and Cause; every text
  // returned stays valid while the exception lives. Safe to call from
  // several threads at once.
  const char* what() const noexcept override;

  OUString Message;
  XInterfaceRef Context;
  // What went wrong, for people, in UTF-8; empty when the raiser said nothing.
  std::string Cause;

 private:
  static std::string copyOfCause(const Exception& other) noexcept;

  struct Text;
  mutable std::atomic<Text*> text_{nullptr};  // the newest text first
};

// Appends `text` (a name from the data or from a caller) to a cause, quoted
// so that its ends show, its control characters, quotes and backslashes
// written as escapes (\x1F, \", \\), so that no text from outside can end
// the cause early or forge a line. Every cause that names such a text uses
// this.
TARN_API void appendQuoted(std::string& cause, const OUString& text);

class TARN_API IOException : public Exception {
 public:
  using Exception::Exception;
  ~IOException() override;
  const char* kindName() const override;
};

#define TARN_DECLARE_IO_EXCEPTION(Name)      \
  class TARN_API Name : public IOException { \
   public:                                   \
    using IOException::IOException;          \
    ~Name() override;                        \
    const char* kindName() const override;   \
  };

TARN_DECLARE_IO_EXCEPTION(NotConnectedException)
TARN_DECLARE_IO_EXCEPTION(BufferSizeExceededException)
TARN_DECLARE_IO_EXCEPTION(UnexpectedEOFException)
TARN_DECLARE_IO_EXCEPTION(WrongFormatException)

#undef TARN_DECLARE_IO_EXCEPTION

class TARN_API IllegalArgumentException : public Exception {
 public:
  IllegalArgumentException() = default;
  IllegalArgumentException(const OUString& message, const XInterfaceRef& context, INT16 argumentPosition)
      : Exception(message, context), ArgumentPosition(argumentPosition) {}
  IllegalArgumentException(const OUString& message, const XInterfaceRef& context, INT16 argumentPosition,
                           std::string cause)
      : Exception(message, context, std::move(cause)), ArgumentPosition(argumentPosition) {}
  ~IllegalArgumentException() override;
  const char* kindName() const override;

  INT16 ArgumentPosition = 0;
};

}  // namespace tarn
