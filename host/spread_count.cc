/*
 * Counts references in gathered_, or, once spread, on the line of the calling thread's slot. A
 * line may go negative when one thread acquires and another releases; only the sum over the lines
 * and gathered_ counts.
 */
#include "host/spread_count.h"

#include "host/grace.h"

namespace host {

SpreadCount::SpreadCount() = default;
SpreadCount::~SpreadCount() = default;

SpreadCount::Line& SpreadCount::mine() const { return lines_[grace::threadSlot() % kLines]; }

void SpreadCount::acquire() {
  // spread_ only saves the look at a line while gathered: a line that
  // gather() took already sends the count on to gathered_.
  if (spread_.load(std::memory_order_relaxed) && !dead(mine().count.fetch_add(1, std::memory_order_relaxed))) return;
  gathered_.fetch_add(1, std::memory_order_relaxed);
}

bool SpreadCount::release() {
  if (spread_.load(std::memory_order_relaxed) && !dead(mine().count.fetch_sub(1, std::memory_order_release))) {
    return false;
  }
  return gathered_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

void SpreadCount::spread() {
  if (lines_ != nullptr) return;
  lines_ = std::make_unique<Line[]>(kLines);
  gathered_.fetch_add(kHold, std::memory_order_relaxed);
  spread_.store(true, std::memory_order_release);
}

bool SpreadCount::gather() {
  if (!spread_.exchange(false, std::memory_order_acq_rel)) return false;
  int64_t sum = 0;
  // One exchange both takes a line's count and marks it dead, so a racing change is either in the
  // sum or sees the dead line and goes to gathered_.
  for (uint32_t i = 0; i < kLines; ++i) sum += lines_[i].count.exchange(kDead, std::memory_order_acq_rel);
  gathered_.fetch_add(sum, std::memory_order_acq_rel);
  // With kHold + 3 in gathered_ and lines summing to -3, the subtraction finds exactly kHold: no
  // reference is left.
  return gathered_.fetch_sub(kHold, std::memory_order_acq_rel) == kHold;
}

int64_t SpreadCount::value() const {
  int64_t count = gathered_.load(std::memory_order_relaxed);
  if (!spread_.load(std::memory_order_relaxed)) return count;
  count -= kHold;
  for (uint32_t i = 0; i < kLines; ++i) {
    const int64_t line = lines_[i].count.load(std::memory_order_relaxed);
    if (!dead(line)) count += line;
  }
  return count;
}

}  // namespace host
