// The runtime names that every part of the library uses, brought into the
// library's namespace `stm`.
#pragma once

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

}  // namespace stm
