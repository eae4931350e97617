#include "markable/mark_table.h"

#include <algorithm>

namespace stm {

INT32 MarkTable::create(INT32 position) {
  if (nextId_ > kMaxInt32) raise<BufferSizeExceededException>();
  INT32 id = static_cast<INT32>(nextId_);
  // Insert the position first: if the second insertion fails, undo the first.
  Positions::iterator at = positions_.insert(base_ + position);
  try {
    byId_.emplace(id, at);
  } catch (...) {
    positions_.erase(at);
    throw;
  }
  ++nextId_;
  return id;
}

std::optional<INT32> MarkTable::positionOf(INT32 id) const {
  auto found = byId_.find(id);
  if (found == byId_.end()) return std::nullopt;
  return static_cast<INT32>(*found->second - base_);
}

bool MarkTable::remove(INT32 id) {
  auto found = byId_.find(id);
  if (found == byId_.end()) return false;
  positions_.erase(found->second);
  byId_.erase(found);
  return true;
}

void MarkTable::clear() {
  byId_.clear();
  positions_.clear();
}

INT32 MarkTable::smallestPosition(INT32 ceiling) const {
  if (positions_.empty()) return ceiling;
  return static_cast<INT32>(std::min<INT64>(ceiling, *positions_.begin() - base_));
}

}  // namespace stm
