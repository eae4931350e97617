// MarkTable: the live marks of a markable stream and the numbering of new ones.
//
// A mark is an id and a position in its stream's buffer. Ids are handed out
// 0, 1, 2, ... and never twice until `resetIds`; once every 32-bit signed id
// has been handed out, `create` fails instead of wrapping. Lookups and
// removals take logarithmic time (constant for the oldest and the newest
// mark), and moving every mark down when the front of the buffer goes costs
// O(1) whatever the number of marks: positions are kept relative to a running
// base that `shiftDown` advances. The smallest mark position is answered in
// constant time while marks are made at positions that never go down, the
// way streams make them (the oldest live mark is then the smallest); after a
// mark made further back, a heap of positions answers it in amortised
// logarithmic time until the table is empty again. The table lives in flat
// arrays, so that making and removing marks allocates nothing once they have
// grown.
//
// No locking: the owning stream calls it with its own mutex held.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "frame/runtime.h"

namespace stm {

// The markable streams' error for a mark id that the stream does not hold:
// IllegalArgumentException, argument 0, empty message, the id in its cause.
[[noreturn]] void raiseUnknownMark(INT32 id);

class MarkTable {
 public:
  // `firstId` is the id that the first `create` hands out.
  explicit MarkTable(INT32 firstId = 0) : nextId(firstId) {}
  MarkTable(const MarkTable&) = delete;
  MarkTable& operator=(const MarkTable&) = delete;

  // Adds a mark at `position` and returns its id. Throws
  // BufferSizeExceededException, changing nothing, once the ids are used up
  // (the id 2^31-1 has been handed out); a failed allocation also changes
  // nothing.
  INT32 create(INT32 position) {
    // Streams make marks at positions that never go down: then the mark goes
    // at the end and the table stays ordered.
    const INT64 stored = base + position;
    if (ordered && nextId <= kMaxInt32 && entries.size() < entries.capacity() &&
        (entries.empty() || (entries.back().id < nextId && entries.back().stored <= stored))) [[likely]] {
      const auto id = static_cast<INT32>(nextId++);
      entries.push_back({id, true, stored});
      if (liveCount++ == 0) first = entries.size() - 1;
      return id;
    }
    return createAnywhere(position);
  }
  // The position of mark `id`, or nothing when there is no such mark.
  std::optional<INT32> positionOf(INT32 id) const {
    const Entry* e = find(id);
    if (e == nullptr) return std::nullopt;
    return static_cast<INT32>(e->stored - base);
  }
  // The position of mark `id`; raiseUnknownMark when there is no such mark.
  INT32 markPosition(INT32 id) const {
    const Entry* e = find(id);
    if (e == nullptr) raiseUnknownMark(id);
    return static_cast<INT32>(e->stored - base);
  }
  // Removes mark `id`; false when there is no such mark.
  bool remove(INT32 id) {
    // The newest of several marks, in the ordered mode: the way nested
    // records give theirs back.
    if (ordered && liveCount > 1 && entries.back().id == id && entries.back().live) [[likely]] {
      entries.pop_back();
      --liveCount;
      while (!entries.back().live) {
        entries.pop_back();
        --deadCount;
      }
      return true;
    }
    return removeAnywhere(id);
  }
  // Puts mark `id` back at `position` after `remove(id)`, with no other
  // change of the table between them: the table is as before the removal.
  // Allocates nothing, so it cannot fail.
  void restore(INT32 id, INT32 position) noexcept;
  // Removes every mark; the numbering goes on.
  void clear();
  // Removes every mark whose id is `id` or above.
  void removeFrom(INT32 id);
  // True when `count` more marks can be made before the ids run out.
  bool idsLeft(INT32 count) const { return nextId + count - 1 <= kMaxInt32; }
  // True when `count` marks at `position` or after it, made in order, are
  // each made the quick way of `create`: they cannot fail and allocate
  // nothing.
  bool createsInPlace(INT32 count, INT32 position) const {
    return ordered && idsLeft(count) && entries.size() + static_cast<size_t>(count) <= entries.capacity() &&
           (entries.empty() || (entries.back().id < nextId && entries.back().stored <= base + position));
  }
  // True when a mark other than `a` and `b` is known to lie at position 0:
  // the oldest mark, while the table is ordered (false otherwise, also when
  // there might be one).
  bool otherMarkAtStart(INT32 a, INT32 b) const {
    if (!ordered || liveCount == 0) return false;
    const Entry& oldest = entries[first];
    return oldest.stored == base && oldest.id != a && oldest.id != b;
  }
  // Uses up the next `count` ids, as `count` marks made and removed again
  // would. REQUIRES: idsLeft(count).
  void passIds(INT32 count) { nextId += count; }
  // The next `create` hands out 0 again. A mark still live under an id that
  // is handed out again is forgotten then.
  void resetIds() { nextId = 0; }

  bool empty() const { return liveCount == 0; }
  // The smaller of `ceiling` and every mark position.
  INT32 smallestPosition(INT32 ceiling) const {
    if (liveCount == 0) return ceiling;
    if (ordered) return static_cast<INT32>(std::min<INT64>(ceiling, entries[first].stored - base));
    return smallestFromHeap(ceiling);
  }
  // Every mark position goes down by `count`.
  // REQUIRES: 0 <= count <= smallestPosition(count).
  void shiftDown(INT32 count) { base += count; }

 private:
  // Positions are stored as base + buffer position, so a shift only moves
  // base. 64 bits: base grows by every byte that ever leaves the buffer.
  struct Entry {
    INT32 id;
    bool live;
    INT64 stored;
  };
  // An element of the heap of smallest positions; it stands for a live mark
  // only while that mark's entry is live with the same stored position.
  struct Candidate {
    INT64 stored;
    INT32 id;
  };
  // Dead entries and stale candidates that may pile up before a clean-up.
  static constexpr size_t kSlack = 32;

  // create and remove in every case.
  INT32 createAnywhere(INT32 position);
  bool removeAnywhere(INT32 id);
  // smallestPosition outside the ordered mode.
  INT32 smallestFromHeap(INT32 ceiling) const;
  const Entry* find(INT32 id) const {
    // The newest two: a nested record's own marks.
    const size_t n = entries.size();
    if (n >= 2) {
      if (entries[n - 1].id == id && entries[n - 1].live) return &entries[n - 1];
      if (entries[n - 2].id == id && entries[n - 2].live) return &entries[n - 2];
    }
    return findAnywhere(id);
  }
  Entry* find(INT32 id) { return const_cast<Entry*>(static_cast<const MarkTable*>(this)->find(id)); }
  const Entry* findAnywhere(INT32 id) const;
  // Leaves the ordered mode: fills the heap with every live mark.
  void startHeap();
  // Drops dead entries and stale candidates once they outnumber the live
  // marks, so that the arrays stay in proportion to them.
  void tidy();

  INT64 nextId;
  INT64 base = 0;
  // Every mark, in ascending order of id; removed marks stay as dead entries
  // until `tidy` (those at either end go at once).
  std::vector<Entry> entries;
  size_t first = 0;  // index of the first live entry, when there is one
  size_t liveCount = 0;
  size_t deadCount = 0;
  // Ordered mode: the entries' stored positions never go down along the
  // array, so the first live entry holds the smallest. Left when a mark is
  // made below the last one, entered again when the table is empty.
  bool ordered = true;
  // Outside the ordered mode: a min-heap on stored positions holding a
  // candidate for every live mark, and stale ones for removed marks, dropped
  // when they come to the top.
  mutable std::vector<Candidate> heap;
  // The smallest stored position of the live marks, while known.
  mutable INT64 smallest = 0;
  mutable bool smallestKnown = false;
};

}  // namespace stm
