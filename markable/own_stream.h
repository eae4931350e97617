// How the library's own write-side streams recognise one another.
//
// A stream may talk to its neighbour through an internal C++ interface instead
// of a sequence and a virtual call per value, but only when the neighbour is
// one of the library's own objects. Recognition is by the object behind the
// very pointer the stream would call, never by an interface (which a foreign
// object may offer as well) and never by what the object says of itself
// (getImplementation is the object's own word): the pointer must be a
// sub-object of an object whose most-derived class is exactly `Ours`, as this
// image defines it. A foreign class of the same name in another image has its
// own type information and is not taken for ours.
#pragma once

#include <typeinfo>

namespace stm {

// The object of class `Ours` that `candidate` points into, or nullptr.
template <class Ours, class Interface>
Ours* ownStream(Interface* candidate) {
  if (candidate == nullptr) return nullptr;
  Ours* ours = dynamic_cast<Ours*>(candidate);
  if (ours == nullptr || &typeid(*ours) != &typeid(Ours)) return nullptr;
  return ours;
}

}  // namespace stm
