// The runtime names that every part of the library uses, brought into the
// library's namespace `stm`.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "plin/condition.h"
#include "plin/mutex.h"
#include "tarn/exceptions.h"
#include "tarn/idl_class.h"
#include "tarn/implementation.h"
#include "tarn/interface.h"
#include "tarn/oustring.h"
#include "tarn/sequence.h"
#include "tarn/services.h"
#include "tarn/streams.h"
#include "tarn/weak_object.h"

namespace stm {

using namespace tarn;
using plin::OCondition;
using plin::OGuard;
using plin::OMutex;

// Throws exception kind E with an empty message and no context.
template <class E>
[[noreturn]] inline void raise() {
  throw E(OUString(), XInterfaceRef());
}

namespace cause_text {

inline void append(std::string& text, std::string_view part) { text += part; }
inline void append(std::string& text, const char* part) { text += part; }
inline void append(std::string& text, const std::string& part) { text += part; }
// A name from the data or from a caller, quoted and escaped (appendQuoted).
inline void append(std::string& text, const OUString& part) { appendQuoted(text, part); }
inline void append(std::string& text, char part) { text += part; }
template <class Integer>
requires std::is_integral_v<Integer>
void append(std::string& text, Integer part) { text += std::to_string(part); }

}  // namespace cause_text

// Throws exception kind E as raise<E>() does, its message empty, with a cause
// that names what went wrong and the values involved: the parts (text,
// integers, OUStrings, which come quoted) in order, without separators. The
// cause costs nothing until the throw; the kind and the message are those of
// raise<E>(), so callers that test them see no difference.
//   raiseBecause<WrongFormatException>("header length ", h, ", the smallest is ", kSmallest);
template <class E, class... Parts>
[[noreturn]] void raiseBecause(const Parts&... parts) {
  E failure{OUString(), XInterfaceRef()};
  (cause_text::append(failure.Cause, parts), ...);
  throw failure;
}

// IllegalArgumentException for the argument at `position`, with a cause as
// raiseBecause builds it.
template <class... Parts>
[[noreturn]] void raiseIllegalArgumentBecause(INT16 position, const Parts&... parts) {
  IllegalArgumentException failure{OUString(), XInterfaceRef(), position};
  (cause_text::append(failure.Cause, parts), ...);
  throw failure;
}

}  // namespace stm
