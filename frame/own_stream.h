// How the library's own write-side streams recognise one another.
//
// A stream may talk to its neighbour through an internal C++ interface instead
// of a sequence and a virtual call per value, but only when the neighbour is
// one of the library's own objects. Recognition is by the object behind the
// very pointer the stream would call, never by an interface (which a foreign
// object may offer as well) and never by what the object says of itself
// (getImplementation is the object's own word): the pointer's table of
// virtual functions must be the one that the constructor of class `Ours`, in
// this image, gave that interface's sub-object. The table is read, not
// followed, so this holds for any object, one built without run-time type
// information too; a foreign class of the same name in another image has a
// table of its own.
#pragma once

#include <atomic>

namespace stm {

template <class Ours, class Interface>
class OwnStream {
 public:
  // Called by every constructor of `Ours` (a final class) with its
  // sub-object: remembers that sub-object's table.
  static void note(Interface* subObject) { table().store(tableOf(subObject), std::memory_order_relaxed); }
  // The object of class `Ours` that `candidate` points into, or nullptr.
  static Ours* recognise(Interface* candidate) {
    if (candidate == nullptr) return nullptr;
    const void* known = table().load(std::memory_order_relaxed);
    if (known == nullptr || tableOf(candidate) != known) return nullptr;
    return static_cast<Ours*>(candidate);
  }

 private:
  static const void* tableOf(const Interface* subObject) { return *reinterpret_cast<const void* const*>(subObject); }
  static std::atomic<const void*>& table() {
    static std::atomic<const void*> known{nullptr};
    return known;
  }
};

// The object of class `Ours` that `candidate` points into, or nullptr.
template <class Ours, class Interface>
Ours* ownStream(Interface* candidate) {
  return OwnStream<Ours, Interface>::recognise(candidate);
}

}  // namespace stm
