#include "object/object_table.h"

#include <algorithm>

namespace stm {

void ObjectTable::store(INT32 id, const XPersistObjectRef& object) {
  ++storeCount;
  length = std::max(length, INT64{id} + 1);
  const size_t index = static_cast<size_t>(id);
  if (index < dense.size()) {
    dense[index] = object;
    return;
  }
  // The next id, with no larger one stored: it appends (ids in the order 1,
  // 2, 3, ... always come this way).
  if (index == dense.size() && sparse.empty()) {
    dense.push_back(object);
    return;
  }
  // The dense array may grow to twice the number of objects stored (or to
  // the minimum), so that ids in the order 1, 2, 3, ... always land in it.
  if (index >= std::max(kDenseMinimum, 2 * storeCount)) {
    sparse[id] = object;
    return;
  }
  dense.resize(index + 1);
  // Entries that the map held below the new end move into the array.
  auto end = sparse.upper_bound(id);
  for (auto it = sparse.begin(); it != end; ++it) dense[static_cast<size_t>(it->first)] = std::move(it->second);
  sparse.erase(sparse.begin(), end);
  dense[index] = object;
}

XPersistObjectRef ObjectTable::at(INT32 id) const {
  const size_t index = static_cast<size_t>(id);
  if (index < dense.size()) return dense[index];
  auto found = sparse.find(id);
  return found == sparse.end() ? XPersistObjectRef() : found->second;
}

}  // namespace stm
