#include "object/object_table.h"

#include <algorithm>

namespace stm {

void ObjectTable::store(INT32 id, const XPersistObjectRef& object) {
  ++stores_;
  entryCount_ = std::max(entryCount_, INT64{id} + 1);
  const size_t index = static_cast<size_t>(id);
  if (index < dense_.size()) {
    dense_[index] = object;
    return;
  }
  // The dense array may grow to twice the number of objects stored (or to
  // the minimum), so that ids in the order 1, 2, 3, ... always land in it.
  if (index >= std::max(kDenseMinimum, 2 * stores_)) {
    sparse_[id] = object;
    return;
  }
  dense_.resize(index + 1);
  // Entries that the map held below the new end move into the array.
  auto end = sparse_.upper_bound(id);
  for (auto it = sparse_.begin(); it != end; ++it) dense_[static_cast<size_t>(it->first)] = std::move(it->second);
  sparse_.erase(sparse_.begin(), end);
  dense_[index] = object;
}

XPersistObjectRef ObjectTable::at(INT32 id) const {
  const size_t index = static_cast<size_t>(id);
  if (index < dense_.size()) return dense_[index];
  auto found = sparse_.find(id);
  return found == sparse_.end() ? XPersistObjectRef() : found->second;
}

}  // namespace stm
