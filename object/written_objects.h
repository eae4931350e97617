// WrittenObjects: the objects that an object output stream has written, each
// with the id of its new-object record.
//
// A flat open-addressing table keyed by object identity (the pointer that
// getImplementation returns), with linear probing: a slot holds the key and
// its id together in 12 bytes (the key's bytes unaligned, so that no padding
// is spent), so a lookup touches one place, and the table grows by doubling
// at three quarters full, so an object costs 16 to 32 bytes. The table holds
// a counted reference to every object in it. No locking: its stream
// serialises calls.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

#include "frame/runtime.h"

namespace stm {

class WrittenObjects {
 public:
  WrittenObjects() = default;
  WrittenObjects(const WrittenObjects&) = delete;
  WrittenObjects& operator=(const WrittenObjects&) = delete;
  // Releases every object.
  ~WrittenObjects();

  // The id of the object whose identity is `identity`, or 0 when it is not
  // in the table.
  INT32 find(XInterface* identity) const;
  // Enters `identity` (not in the table yet) with `id` > 0 and acquires it.
  // A failed allocation throws and changes nothing.
  void insert(XInterface* identity, INT32 id);
  // Forgets, and releases, every object whose id is above `id`. Allocates
  // nothing for up to 64 of them; for more, a failed allocation throws and
  // changes nothing.
  void forgetAbove(INT32 id);
  size_t size() const { return count; }

 private:
  size_t slotOf(XInterface* identity) const;
  // Empties slot `hole`, moving later entries of its probe sequence back.
  void eraseAt(size_t hole);
  // Moves every entry into arrays of `newCapacity` slots.
  void rehash(size_t newCapacity);

  struct Slot {
    // Null: the slot is free.
    XInterface* key() const {
      XInterface* k;
      std::memcpy(&k, keyBytes, sizeof keyBytes);
      return k;
    }
    void set(XInterface* key, INT32 i) {
      std::memcpy(keyBytes, &key, sizeof keyBytes);
      id = i;
    }
    unsigned char keyBytes[sizeof(void*)] = {};
    INT32 id = 0;
  };
  static_assert(sizeof(Slot) == sizeof(void*) + sizeof(INT32));
  std::unique_ptr<Slot[]> slots;
  size_t capacity = 0;  // a power of two, or 0
  size_t count = 0;
  int shift = 64;
};

}  // namespace stm
