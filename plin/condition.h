// plin: OCondition, a manual-reset event.
//
// `set` releases every thread that is waiting at that moment, even one that
// another thread's `reset` beats to the wake-up, and the condition stays set
// until `reset`; `wait` returns at once on a set condition. The condition is
// one atomic word, so it may be set or reset with or without any other mutex
// held, and neither costs more than one atomic operation.
//
// A waiter watches the condition for a short while before it sleeps, and `set`
// calls the operating system only when a thread sleeps on it: between a
// writer and a reader that keep pace, a hand-over then costs no system call.
#pragma once

#include <atomic>
#include <cstdint>

#include "plin/spin.h"

namespace plin {

class OCondition {
 public:
  // Names the state that a `reset` left, for `waitAfter`.
  using Ticket = std::uint32_t;

  OCondition() = default;
  OCondition(const OCondition&) = delete;
  OCondition& operator=(const OCondition&) = delete;

  // Sets the condition and wakes every waiter.
  void set() {
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
      if ((seen & kSet) != 0) return;  // nobody can be waiting on a set condition
      next = ((seen + kOneSet) | kSet) & ~kSleepers;
    } while (!word_.compare_exchange_weak(seen, next, std::memory_order_release, std::memory_order_relaxed));
    if ((seen & kSleepers) != 0) word_.notify_all();
  }

  // Clears the condition; later waits block until the next `set`. The ticket
  // lets a thread that resets under its own lock and waits after releasing it
  // catch every `set` that follows this reset, however other threads reset
  // the condition meanwhile (see waitAfter).
  Ticket reset() {
    std::uint32_t seen = word_.load(std::memory_order_relaxed);
    if ((seen & kSet) != 0) seen = word_.fetch_and(~kSet, std::memory_order_relaxed);
    return seen & kSets;
  }

  // Blocks until the condition is set. No time-out.
  void wait() {
    std::uint32_t seen = word_.load(std::memory_order_acquire);
    if ((seen & kSet) != 0) return;
    waitAfter(seen & kSets);
  }

  // Blocks until the condition is set or has been set since the `reset` that
  // gave the ticket. No time-out.
  void waitAfter(Ticket ticket) {
    auto passed = [ticket](std::uint32_t word) { return (word & kSet) != 0 || (word & kSets) != ticket; };
    if (spinUntil([&] { return passed(word_.load(std::memory_order_acquire)); }, kSpinPauses, kWidestGap)) return;
    std::uint32_t seen = word_.load(std::memory_order_acquire);
    while (!passed(seen)) {
      if ((seen & kSleepers) == 0 &&
          !word_.compare_exchange_weak(seen, seen | kSleepers, std::memory_order_acquire, std::memory_order_acquire)) {
        continue;
      }
      word_.wait(seen | kSleepers, std::memory_order_acquire);
      seen = word_.load(std::memory_order_acquire);
    }
  }

  bool check() const { return (word_.load(std::memory_order_acquire) & kSet) != 0; }

 private:
  // The word: bit 0 the condition, bit 1 "a thread may sleep on the word",
  // the rest a count of sets, so that a waiter notices a set that another
  // thread's reset has already undone. The count wraps; a waiter would miss a
  // set only if exactly 2^30 sets came between two of its looks.
  static constexpr std::uint32_t kSet = 1;
  static constexpr std::uint32_t kSleepers = 2;
  static constexpr std::uint32_t kOneSet = 4;
  static constexpr std::uint32_t kSets = ~(kSet | kSleepers);
  // How long a waiter looks at the word before it sleeps, and how far apart
  // its looks grow, in pauses (see spinUntil). The gaps stay narrow: a set
  // is one write, and a waiter should notice it soon.
  static constexpr int kSpinPauses = 512;
  static constexpr int kWidestGap = 4;

  std::atomic<std::uint32_t> word_{0};
};

}  // namespace plin
