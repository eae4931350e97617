// plin: OMutex and OGuard.
//
// OMutex is a plain, non-recursive mutex. OGuard holds one for a scope and
// releases it on every exit, an exception included.
//
// Most sections that the library guards are short (a queue append, a size
// check), so `acquire` first spins for a short while, reading the state
// without writing it so that the holder keeps its cache line, before it lets
// the operating system put the thread to sleep: a sleep and the wake-up that
// ends it cost far more than such a section. Not every section is short: the
// markable input stream holds its mutex across a read from its source, which
// may block for as long as the source has nothing to give. The spin is bounded
// for that reason; a thread that finds the mutex held that long sleeps after
// its spins and costs nothing while it waits. `release` calls the operating
// system only when a thread may be asleep on the mutex.
#pragma once

#include <atomic>

#include "plin/spin.h"
#include "plin/thread_safety.h"

namespace plin {

class CAPABILITY("mutex") OMutex {
 public:
  OMutex() = default;
  OMutex(const OMutex&) = delete;
  OMutex& operator=(const OMutex&) = delete;

  void acquire() ACQUIRE() {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    acquireSlow();
  }
  void release() RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) state_.notify_one();
  }
  bool tryToAcquire() TRY_ACQUIRE(true) {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  // Lets std::unique_lock and std::lock_guard hold an OMutex.
  void lock() ACQUIRE() { acquire(); }
  void unlock() RELEASE() { release(); }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;              // held, nobody asleep on it
  static constexpr int kHeldWithSleepers = 2;  // held, a thread may be asleep on it
  // How long a waiter looks at the state before it sleeps, and how far apart
  // its looks grow, in pauses (see spinUntil). The wide gaps give the holder
  // of a busy mutex runs of sections undisturbed: two threads that take turns
  // at a mutex many times a microsecond then move its cache lines far less.
  static constexpr int kSpinPauses = 2048;
  static constexpr int kWidestGap = 256;

  void acquireSlow() {
    // Looks at the state without writing it, so that the holder keeps its
    // cache line, and takes the mutex when it is seen free.
    bool won = false;
    spinUntil(
        [&] {
          int seen = state_.load(std::memory_order_relaxed);
          if (seen == kFree) {
            won = state_.compare_exchange_weak(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
            return won;
          }
          return seen == kHeldWithSleepers;  // others sleep already: join them rather than compete
        },
        kSpinPauses, kWidestGap);
    if (won) return;
    // From here on the state says that someone may sleep, so that the holder's
    // release wakes one; a thread that wins the mutex this way keeps the mark,
    // which costs at most one needless wake-up.
    while (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
      state_.wait(kHeldWithSleepers, std::memory_order_relaxed);
    }
  }

  std::atomic<int> state_{kFree};
};

class SCOPED_CAPABILITY OGuard {
 public:
  explicit OGuard(OMutex& m) ACQUIRE(m) : m_(m) { m_.acquire(); }
  ~OGuard() RELEASE() { m_.release(); }
  OGuard(const OGuard&) = delete;
  OGuard& operator=(const OGuard&) = delete;

 private:
  OMutex& m_;
};

}  // namespace plin
