// plin: OCondition, a manual-reset event.
//
// `set` releases every thread that is waiting at that moment, even one that
// another thread's `reset` beats to the wake-up, and the condition stays set
// until `reset`; `wait` returns at once on a set condition. The condition has
// its own small lock, so it may be set or reset with or without any other mutex
// held.
#pragma once

#include <condition_variable>
#include <mutex>

namespace plin {

class OCondition {
 public:
  OCondition() = default;
  OCondition(const OCondition&) = delete;
  OCondition& operator=(const OCondition&) = delete;

  // Sets the condition and wakes every waiter.
  void set() {
    {
      std::lock_guard<std::mutex> lock(m_);
      if (set_) return;  // nobody can be waiting on a set condition
      set_ = true;
      ++generation_;
    }
    cv_.notify_all();
  }

  // Clears the condition; later waits block until the next `set`.
  void reset() {
    std::lock_guard<std::mutex> lock(m_);
    set_ = false;
  }

  // Blocks until the condition is set. No time-out.
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    const unsigned long long generation = generation_;
    cv_.wait(lock, [&] { return set_ || generation_ != generation; });
  }

  bool check() {
    std::lock_guard<std::mutex> lock(m_);
    return set_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;
  unsigned long long generation_ = 0;  // counts sets, so a waiter notices one it slept through
};

}  // namespace plin
