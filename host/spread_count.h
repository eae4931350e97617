// SpreadCount: a reference count for an object that many threads acquire and
// release at once.
//
// Gathered (as made), it is one atomic count. Spread, each thread counts on a
// cache line of its own (the line of its slot, host/grace.h), so that counting
// moves no cache line between cores, and a hold keeps the count above zero;
// gather() adds the lines up into the one count again and ends the hold, so
// that the count can reach zero (and the object go) only while gathered. A
// thread that counts while another gathers lands on the one count.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "host/api.h"

namespace host {

class HOST_API SpreadCount {
 public:
  SpreadCount();
  ~SpreadCount();
  SpreadCount(const SpreadCount&) = delete;
  SpreadCount& operator=(const SpreadCount&) = delete;

  void acquire();
  // True when this release took the count to zero.
  bool release();

  // Spreads the count and holds it above zero until gather(); does nothing
  // when the count was spread before. REQUIRES: no other thread uses the
  // count yet.
  void spread();
  // Gathers the count and ends the hold; true when that took the count to
  // zero. Does nothing and returns false when the count is not spread.
  bool gather();

  // The count now; exact only while no other thread changes it.
  int64_t value() const;

 private:
  // A line's count is at least kDead from the moment gather() took it.
  static constexpr int64_t kDead = int64_t{1} << 62;
  // Held while spread; larger than any count of real references.
  static constexpr int64_t kHold = int64_t{1} << 40;
  static constexpr uint32_t kLines = 64;
  struct alignas(64) Line {
    std::atomic<int64_t> count{0};
  };
  static bool dead(int64_t count) { return count >= kDead / 2; }
  Line& mine() const;

  std::atomic<bool> spread_{false};
  std::atomic<int64_t> gathered_{0};
  std::unique_ptr<Line[]> lines_;  // made by spread()
};

}  // namespace host
