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

const MarkTable::Entry* MarkTable::find(INT32 id) const {
  if (live_ == 0) return nullptr;
  // The oldest and the newest mark are the ones that streams remove.
  const Entry& oldest = entries_[first_];
  if (oldest.id == id) return &oldest;
  const Entry& newest = entries_.back();
  if (newest.id == id && newest.live) return &newest;
  auto at = std::lower_bound(entries_.begin() + static_cast<std::ptrdiff_t>(first_), entries_.end(), id,
                             [](const Entry& e, INT32 wanted) { return e.id < wanted; });
  if (at == entries_.end() || at->id != id || !at->live) return nullptr;
  return &*at;
}

void MarkTable::startHeap() {
  heap_.clear();
  for (const Entry& e : entries_) {
    if (e.live) heap_.push_back({e.stored, e.id});
  }
  std::make_heap(heap_.begin(), heap_.end(), Later{});
  smallestKnown_ = false;
  ordered_ = false;
}

INT32 MarkTable::create(INT32 position) {
  if (nextId_ > kMaxInt32) raise<BufferSizeExceededException>();
  const INT32 id = static_cast<INT32>(nextId_);
  const INT64 stored = base_ + position;
  // Room first: past this point nothing can fail.
  makeRoom(entries_);
  const bool atEnd = entries_.empty() || entries_.back().id < id;
  const bool staysOrdered = ordered_ && atEnd && (entries_.empty() || entries_.back().stored <= stored);
  if (!staysOrdered) {
    heap_.reserve(std::max(heap_.capacity(), 2 * (live_ + 1) + kSlack + 1));
  }
  if (atEnd) {
    entries_.push_back({id, true, stored});
    if (live_ == 0) first_ = entries_.size() - 1;
  } else {
    // Only after resetIds can an id come that is not above all others.
    if (Entry* old = find(id)) {
      old->live = false;
      --live_;
      ++dead_;
      smallestKnown_ = false;
    }
    auto at = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry& e, INT32 wanted) { return e.id < wanted; });
    entries_.insert(at, Entry{id, true, stored});
    first_ = 0;
    while (!entries_[first_].live) ++first_;
  }
  ++live_;
  if (!staysOrdered) {
    if (ordered_) {
      startHeap();
    } else {
      heap_.push_back({stored, id});
      std::push_heap(heap_.begin(), heap_.end(), Later{});
      if (smallestKnown_ && stored < smallest_) smallest_ = stored;
      if (live_ == 1) {
        smallest_ = stored;
        smallestKnown_ = true;
      }
    }
  }
  ++nextId_;
  return id;
}

std::optional<INT32> MarkTable::positionOf(INT32 id) const {
  const Entry* e = find(id);
  if (e == nullptr) return std::nullopt;
  return static_cast<INT32>(e->stored - base_);
}

bool MarkTable::remove(INT32 id) {
  Entry* e = find(id);
  if (e == nullptr) return false;
  e->live = false;
  --live_;
  ++dead_;
  if (!ordered_ && smallestKnown_ && e->stored == smallest_) smallestKnown_ = false;
  while (!entries_.empty() && !entries_.back().live) {
    entries_.pop_back();
    --dead_;
  }
  if (live_ == 0) {
    // Empty again: start afresh in the ordered mode.
    clear();
    return true;
  }
  while (!entries_[first_].live) ++first_;
  tidy();
  return true;
}

void MarkTable::tidy() {
  if (dead_ > live_ + kSlack) {
    std::erase_if(entries_, [](const Entry& e) { return !e.live; });
    dead_ = 0;
    first_ = 0;
  }
  if (!ordered_ && heap_.size() > 2 * live_ + kSlack) {
    const bool known = smallestKnown_;
    const INT64 smallest = smallest_;
    startHeap();
    smallestKnown_ = known;
    smallest_ = smallest;
  }
}

void MarkTable::clear() {
  entries_.clear();
  heap_.clear();
  first_ = 0;
  live_ = 0;
  dead_ = 0;
  ordered_ = true;
  smallestKnown_ = false;
}

INT32 MarkTable::smallestPosition(INT32 ceiling) const {
  if (live_ == 0) return ceiling;
  if (ordered_) return static_cast<INT32>(std::min<INT64>(ceiling, entries_[first_].stored - base_));
  if (!smallestKnown_) {
    // Stale candidates at the top belong to removed marks.
    for (;;) {
      const Candidate& top = heap_.front();
      const Entry* e = find(top.id);
      if (e != nullptr && e->stored == top.stored) break;
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      heap_.pop_back();
    }
    smallest_ = heap_.front().stored;
    smallestKnown_ = true;
  }
  return static_cast<INT32>(std::min<INT64>(ceiling, smallest_ - base_));
}

}  // namespace stm
