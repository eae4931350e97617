// tarn: the helper for implementing queryInterface.
//
// A component class derives from the interfaces it offers and from
// OWeakObject, takes acquire, release and getImplementation from OWeakObject
// with TARN_OWEAKOBJECT_FORWARDS, and answers queryInterface by testing the
// interfaces in its own order before it hands the query on:
//
//   TARN_OWEAKOBJECT_FORWARDS
//   bool queryInterface(const Uik& key, XInterfaceRef& out) override {
//     return answerQuery<XPersistObject, XSampleNode>(key, out, this) ||
//            OWeakObject::queryInterface(key, out);
//   }
#pragma once

#include "tarn/interface.h"

namespace tarn {

// Tests `key` against the Uik of each of Interfaces, in the order given. At
// the first equal key sets `out` to the sub-object of `self` for that
// interface and returns true; otherwise returns false and leaves `out` as it
// was. Each interface must be an unambiguous base of Self.
template <class... Interfaces, class Self>
inline bool answerQuery(const Uik& key, XInterfaceRef& out, Self* self) {
  return ((key == Interfaces::getStaticUik() ? (out = static_cast<XInterface*>(static_cast<Interfaces*>(self)), true)
                                             : false) ||
          ...);
}

}  // namespace tarn
