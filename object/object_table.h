// ObjectTable: the objects that an object input stream has read, by id.
//
// It behaves as a growable array indexed by id: storing at id makes the table
// at least id + 1 entries long, and every entry that nothing was stored at is
// empty. Ids come from untrusted data, so the storage does not follow the
// largest id: ids below a bound that grows with the number of objects stored
// live in a dense array (a back reference is one array access), larger ones in
// an ordered map. Memory is thus proportional to the objects stored.
#pragma once

#include <map>
#include <vector>

#include "frame/runtime.h"

namespace stm {

class ObjectTable {
 public:
  // The number of entries: one more than the largest id stored, 0 at first.
  INT64 entryCount() const { return length; }

  // REQUIRES: id >= 0.
  void store(INT32 id, const XPersistObjectRef& object);
  // The object stored at `id`, or an empty reference when none was.
  // REQUIRES: 0 <= id < entryCount().
  XPersistObjectRef at(INT32 id) const;

 private:
  // Ids below this always go to the dense array.
  static constexpr size_t kDenseMinimum = 1024;

  std::vector<XPersistObjectRef> dense;
  std::map<INT32, XPersistObjectRef> sparse;
  INT64 length = 0;
  size_t storeCount = 0;
};

}  // namespace stm
