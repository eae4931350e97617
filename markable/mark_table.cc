#include "markable/mark_table.h"

#include <algorithm>

namespace stm {

namespace {

// Orders the heap so that the smallest stored position is at its front.
struct Later {
  template <class C>
  bool operator()(const C& a, const C& b) const {
    return a.stored > b.stored;
  }
};

// Grows `v` geometrically when it is full, so that one more element fits.
template <class V>
void makeRoom(V& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<size_t>(16, 2 * v.capacity()));
}

}  // namespace

void raiseUnknownMark(INT32 id) { raiseIllegalArgumentBecause(0, "mark ", id, " does not exist"); }

const MarkTable::Entry* MarkTable::findAnywhere(INT32 id) const {
  if (liveCount == 0) return nullptr;
  // The oldest and the newest mark are the ones that streams remove.
  const Entry& oldest = entries[first];
  // No check for live is needed: while marks exist, `first` is the index of a live entry.
  if (oldest.id == id) return &oldest;
  const Entry& newest = entries.back();
  if (newest.id == id && newest.live) return &newest;

  auto at = std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end(), id,
                             [](const Entry& e, INT32 wanted) { return e.id < wanted; });
  if (at == entries.end() || at->id != id || !at->live) return nullptr;
  return &*at;
}

void MarkTable::startHeap() {
  heap.clear();
  for (const Entry& e : entries) {
    if (e.live) heap.push_back({e.stored, e.id});
  }
  std::make_heap(heap.begin(), heap.end(), Later{});
  smallestKnown = false;
  ordered = false;
}

INT32 MarkTable::createAnywhere(INT32 position) {
  if (nextId > kMaxInt32) raiseBecause<BufferSizeExceededException>("every mark id up to 2147483647 is used");
  const INT32 id = static_cast<INT32>(nextId);
  const INT64 stored = base + position;
  // Room first: past this point nothing can fail.
  makeRoom(entries);
  const bool atEnd = entries.empty() || entries.back().id < id;
  // If the last entry is stored at 50, a new mark at 30 ends the ordered mode, while one at 50
  // keeps it.
  const bool staysOrdered = ordered && atEnd && (entries.empty() || entries.back().stored <= stored);
  if (!staysOrdered) {
    // Reserved while the table is still unchanged, so a failed allocation here leaves it as it
    // was.
    heap.reserve(std::max(heap.capacity(), 2 * (liveCount + 1) + kSlack + 1));
  }
  if (atEnd) {
    entries.push_back({id, true, stored});
    if (liveCount == 0) first = entries.size() - 1;
  } else {
    // Only after resetIds can an id come that is not above all others.
    if (Entry* old = find(id)) {
      old->live = false;
      --liveCount;
      ++deadCount;
      smallestKnown = false;
    }
    auto at = std::lower_bound(entries.begin(), entries.end(), id,
                               [](const Entry& e, INT32 wanted) { return e.id < wanted; });
    // The search stops in front of a dead entry with the same id, so later searches meet the live
    // one first.
    entries.insert(at, Entry{id, true, stored});
    first = 0;
    while (!entries[first].live) ++first;
  }
  ++liveCount;
  if (!staysOrdered) {
    // The new entry is already in the array, so startHeap() picks it up; only an existing heap
    // needs the push.
    if (ordered) {
      startHeap();
    } else {
      heap.push_back({stored, id});
      std::push_heap(heap.begin(), heap.end(), Later{});
      if (smallestKnown && stored < smallest) smallest = stored;
      if (liveCount == 1) {
        smallest = stored;
        smallestKnown = true;
      }
    }
  }
  ++nextId;
  return id;
}

bool MarkTable::removeAnywhere(INT32 id) {
  Entry* e = find(id);
  if (e == nullptr) return false;
  e->live = false;
  --liveCount;
  ++deadCount;
  // Removing a mark further up leaves the known smallest right. Another mark may share the
  // position, in which case it is merely found again.
  if (!ordered && smallestKnown && e->stored == smallest) smallestKnown = false;
  while (!entries.empty() && !entries.back().live) {
    entries.pop_back();
    --deadCount;
  }
  if (liveCount == 0) {
    // Empty again: start afresh in the ordered mode.
    clear();
    return true;
  }
  while (!entries[first].live) ++first;
  tidy();
  return true;
}

void MarkTable::restore(INT32 id, INT32 position) noexcept {
  const INT64 stored = base + position;
  auto at =
      std::lower_bound(entries.begin(), entries.end(), id, [](const Entry& e, INT32 wanted) { return e.id < wanted; });
  if (at != entries.end() && at->id == id) {
    // Still there as a dead entry.
    at->live = true;
    --deadCount;
  } else {
    // The removal shortened the array, so the entry fits without growing it.
    entries.insert(at, Entry{id, true, stored});
  }
  ++liveCount;
  first = 0;
  while (!entries[first].live) ++first;
  // The heap is rebuilt from the live marks; it held at least as many.
  if (!ordered) startHeap();
}

void MarkTable::removeFrom(INT32 id) {
  // Ids ascend, so the marks to remove are all at the end: with ids 0 to 4, removing from 2 leaves
  // 0 and 1.
  while (!entries.empty() && entries.back().id >= id) {
    if (entries.back().live) {
      --liveCount;
    } else {
      --deadCount;
    }
    entries.pop_back();
  }
  if (liveCount == 0) {
    clear();
    return;
  }
  smallestKnown = false;
  while (!entries[first].live) ++first;
  tidy();
}

void MarkTable::tidy() {
  // With 10 live marks the sweep starts at 43 dead entries, so its cost is spread over many
  // removals.
  if (deadCount > liveCount + kSlack) {
    std::erase_if(entries, [](const Entry& e) { return !e.live; });
    deadCount = 0;
    first = 0;
  }
  if (!ordered && heap.size() > 2 * liveCount + kSlack) {
    // startHeap() forgets the smallest, but a rebuild changes no live mark, so the known value is
    // put back.
    const bool known = smallestKnown;
    const INT64 knownSmallest = smallest;
    startHeap();
    smallestKnown = known;
    smallest = knownSmallest;
  }
}

// nextId and base stay as they are, and the arrays keep their capacity for the next marks.
void MarkTable::clear() {
  entries.clear();
  heap.clear();
  first = 0;
  liveCount = 0;
  deadCount = 0;
  ordered = true;
  smallestKnown = false;
}

// Needs at least one live mark, whose candidate ends the search before the heap runs empty. Though
// const, it drops stale candidates and stores the result, so even this query needs the owner's
// mutex.
INT32 MarkTable::smallestFromHeap(INT32 ceiling) const {
  if (!smallestKnown) {
    // Stale candidates at the top belong to removed marks.
    for (;;) {
      const Candidate& top = heap.front();
      const Entry* e = find(top.id);
      // Comparing positions also rejects a candidate whose id was handed out again elsewhere after
      // resetIds().
      if (e != nullptr && e->stored == top.stored) break;
      std::pop_heap(heap.begin(), heap.end(), Later{});
      heap.pop_back();
    }
    smallest = heap.front().stored;
    smallestKnown = true;
  }
  // With base 100 and smallest 130 the mark is at 30; a ceiling of 20 would win.
  return static_cast<INT32>(std::min<INT64>(ceiling, smallest - base));
}

}  // namespace stm
