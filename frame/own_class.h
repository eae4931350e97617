// How the library's own streams recognise one another.
//
// A stream talks to a neighbour through an internal entry (frame/fast_input.h,
// frame/fast_output.h) instead of the neighbour's public interface only when
// the neighbour is an object of one of the library's own classes. Recognition
// is by the object behind the very pointer the stream would call, never by an
// interface (which a foreign object may offer as well) and never by what the
// object says of itself (getImplementation is the object's own word): the
// pointer's table of virtual functions must be the one that an own class, in
// this image, gives that interface's sub-object. The table is read, not
// followed, so any object can be asked, one built without run-time type
// information too; a foreign class of the same name in another image has a
// table of its own.
//
// Each own class notes its table once, while its image is being loaded,
// before any object of the image exists (OwnClasses::Note, an object at
// namespace scope in the class's own source file). Nothing is stored after
// that, so recognising is a few loads, free of races whichever threads make
// and use the streams, and no construction writes shared memory.
#pragma once

#include <cstddef>
#include <type_traits>

#include "frame/runtime.h"

namespace stm {

// The own classes whose `Public` sub-object leads to an internal `Entry`.
template <class Entry, class Public>
class OwnClasses {
  struct Noted;

 public:
  // The entry of the own object behind `candidate`; null for null and for
  // any object of another class.
  static Entry* of(Public* candidate) {
    if (candidate == nullptr) return nullptr;
    const void* const table = tableOf(candidate);
    for (const Noted* noted = first(); noted != nullptr; noted = noted->next) {
      if (noted->table == table) {
        return reinterpret_cast<Entry*>(reinterpret_cast<char*>(candidate) + noted->offset);
      }
    }
    return nullptr;
  }

  // Notes class `Ours` (final, deriving from Entry and Public, constructible
  // from an empty service manager). Define exactly one object of it, at
  // namespace scope in the class's source file: it is made while the image
  // loads, and reads the table off an object made only for that.
  template <class Ours>
  class Note {
   public:
    Note() {
      static_assert(std::is_final_v<Ours>, "a class derived from Ours would share its tables");
      Ours sample{XMultiServiceFactoryRef()};
      Public* const asPublic = &sample;
      Entry* const asEntry = &sample;
      noted.table = tableOf(asPublic);
      noted.offset = reinterpret_cast<char*>(asEntry) - reinterpret_cast<char*>(asPublic);
      noted.next = first();
      first() = &noted;
    }
    Note(const Note&) = delete;
    Note& operator=(const Note&) = delete;

   private:
    Noted noted;
  };

 private:
  struct Noted {
    const void* table = nullptr;
    std::ptrdiff_t offset = 0;
    const Noted* next = nullptr;
  };
  // Written only while the image loads; a constant-initialised pointer, so
  // reading it needs no guard.
  static const Noted*& first() {
    static const Noted* head = nullptr;
    return head;
  }
  static const void* tableOf(const Public* object) { return *reinterpret_cast<const void* const*>(object); }
};

}  // namespace stm
