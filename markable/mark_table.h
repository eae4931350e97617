// MarkTable: the live marks of a markable stream and the numbering of new ones.
//
// A mark is an id and a position in its stream's buffer. Ids are handed out
// 0, 1, 2, ... and never twice until `resetIds`; once every 32-bit signed id
// has been handed out, `create` fails instead of wrapping. The smallest mark
// position is answered in constant time, lookups and removals in logarithmic
// time, and moving every mark down when the front of the buffer goes costs
// O(1) whatever the number of marks: positions are kept relative to a running
// base that `shiftDown` advances.
//
// No locking: the owning stream calls it with its own mutex held.
#pragma once

#include <map>
#include <optional>
#include <set>

#include "frame/runtime.h"

namespace stm {

class MarkTable {
 public:
  // `firstId` is the id that the first `create` hands out.
  explicit MarkTable(INT32 firstId = 0) : nextId_(firstId) {}
  MarkTable(const MarkTable&) = delete;
  MarkTable& operator=(const MarkTable&) = delete;

  // Adds a mark at `position` and returns its id. Throws
  // BufferSizeExceededException, changing nothing, once the ids are used up
  // (the id 2^31-1 has been handed out).
  INT32 create(INT32 position);
  // The position of mark `id`, or nothing when there is no such mark.
  std::optional<INT32> positionOf(INT32 id) const;
  // Removes mark `id`; false when there is no such mark.
  bool remove(INT32 id);
  // Removes every mark; the numbering goes on.
  void clear();
  // The next `create` hands out 0 again.
  void resetIds() { nextId_ = 0; }

  bool empty() const { return byId_.empty(); }
  // The smaller of `ceiling` and every mark position.
  INT32 smallestPosition(INT32 ceiling) const;
  // Every mark position goes down by `count`.
  // REQUIRES: 0 <= count <= smallestPosition(count).
  void shiftDown(INT32 count) { base_ += count; }

 private:
  // Positions are stored as base_ + buffer position, so a shift only moves
  // base_. 64 bits: base_ grows by every byte that ever leaves the buffer.
  using Positions = std::multiset<INT64>;

  INT64 nextId_;
  INT64 base_ = 0;
  Positions positions_;
  std::map<INT32, Positions::iterator> byId_;
};

}  // namespace stm
