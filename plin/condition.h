// plin: OCondition, a manual-reset event.
//
// `set` releases every thread that is waiting at that moment, even one that
// another thread's `reset` beats to the wake-up, and the condition stays set
// until `reset`; `wait` returns at once on a set condition. The condition has
// its own small lock, so it may be set or reset with or without any other mutex
// held.
//
// A waiter watches the condition for a short while before it sleeps, and `set`
// calls the operating system only when a thread sleeps on it: between a
// writer and a reader that keep pace, a hand-over then costs no system call.
#pragma once

#include <atomic>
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
      generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      if (sleepers_ == 0) return;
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
    if (set_) return;
    const unsigned long long generation = generation_.load(std::memory_order_relaxed);
    lock.unlock();
    // A set while we watch shows as a new generation (a set condition that is
    // reset again still counts, as it does for a sleeper).
    for (int i = 0; i < kWatches; ++i) {
      pause();
      if (generation_.load(std::memory_order_acquire) != generation) return;
    }
    lock.lock();
    ++sleepers_;
    cv_.wait(lock, [&] { return set_ || generation_.load(std::memory_order_relaxed) != generation; });
    --sleepers_;
  }

  bool check() {
    std::lock_guard<std::mutex> lock(m_);
    return set_;
  }

 private:
  // Looks at the condition before sleeping, each a pause apart.
  static constexpr int kWatches = 256;

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by m_
  // Counts sets, so a waiter notices one it slept through. Changed only with
  // m_ held; read without it while a waiter watches.
  std::atomic<unsigned long long> generation_{0};
  int sleepers_ = 0;  // threads inside cv_.wait; guarded by m_
};

}  // namespace plin
