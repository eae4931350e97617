// plin: OMutex and OGuard.
//
// OMutex is a plain, non-recursive mutex. OGuard holds one for a scope and
// releases it on every exit, an exception included. A mutex is released by
// the thread that acquired it.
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
//
// The bias. Most of the library's mutexes are only ever taken by one thread
// (a chain of streams that one thread reads or writes), and there a locked
// instruction per acquire and per release is most of what the mutex costs.
// So a mutex that one thread has taken kRunToBias times in a row, each time
// free at once, is biased toward that thread (its owner): from then on the
// owner enters and leaves with plain stores into `inside_` and never touches
// the lock word. The first other thread that acquires the mutex takes the lock
// word as ever, revokes the bias for good and waits for the owner to leave;
// from then on the mutex is the ordinary one, the owner included. A mutex is
// biased at most once, and a revocation costs one heavy fence (plin/fence.h).
// Where the kernel refuses that fence the mutex is never biased; under
// ThreadSanitizer, which cannot model the fence, neither, so TSan checks the
// ordinary protocol only.
//
// Why the owner and a revoker are never inside at once. The owner stores
// inside_ = 1, passes a compiler barrier (lightFence) and loads biasedTo_; it
// is inside when that load still names it, and else stores inside_ = 0 and
// takes the lock word. A revoker, holding the lock word, stores biasedTo_ =
// kDraining, calls heavyFence() and then loads inside_, and waits until it
// reads 0. heavyFence() makes the owner's compiler barrier a full fence at
// some point P of the owner's run, and the revoker's store is visible to every
// thread before P and its load of inside_ comes after P:
//   - if P lies after the owner's store of 1, the revoker reads that 1 (or a
//     later store) and waits for the owner's store of 0;
//   - if P lies before it, the owner's load of biasedTo_ comes after P too and
//     reads kDraining, and the owner steps out without touching anything that
//     the mutex guards.
// The owner's store of 0 is a release and the revoker's read of it an
// acquire, so whatever the owner did inside happens before the revoker's
// section. Earlier holders of the lock word reach the owner through the word
// as ever: the bias is set by a holder of the word, before its release.
// Leaving, the owner stores inside_ = 0, passes the compiler barrier and
// loads biasedTo_; when that no longer names it, a revoker may sleep on
// inside_, and it wakes it. By the same argument a revoker that read 1 and
// sleeps is always woken: the point P then lies before the owner's load.
#pragma once

#include <atomic>
#include <cstdint>

#include "plin/fence.h"
#include "plin/spin.h"
#include "plin/thread_safety.h"

namespace plin {

class CAPABILITY("mutex") OMutex {
 public:
  OMutex() = default;
  OMutex(const OMutex&) = delete;
  OMutex& operator=(const OMutex&) = delete;

  // acquire and release are inlined whole wherever they are called, their
  // rare paths being calls: a call of their own would cost the biased mutex
  // as much as its stores do.
  [[gnu::always_inline]] void acquire() ACQUIRE() {
    if (enterBiased()) return;
    int expected = kFree;
    const bool atOnce =
        state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
    if (!atOnce) [[unlikely]]
      acquireSlow();
    if (biasedTo_.load(std::memory_order_relaxed) != kNever) [[unlikely]]
      tookTheWord(atOnce);
  }
  [[gnu::always_inline]] void release() RELEASE() {
    if (heldByBias_) {
      leaveBiased();
      return;
    }
    releaseWord();
  }
  // Acquires the mutex when that needs no wait; false when another thread
  // holds it, also when its bias toward another thread is revoked now and
  // that thread is still inside.
  bool tryToAcquire() TRY_ACQUIRE(true) {
    // heldByBias_ is the owner's own while the mutex is biased toward it.
    if (biasedTo_.load(std::memory_order_relaxed) == detail::tThreadName && heldByBias_) return false;
    if (enterBiased()) return true;
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      return false;
    }
    const uint64_t bias = biasedTo_.load(std::memory_order_relaxed);
    if (bias == kNever) return true;
    if (bias == kNobody) {
      countTowardBias(true);
      return true;
    }
    revoke(bias);
    if (inside_.load(std::memory_order_acquire) == 0) {
      biasedTo_.store(kNever, std::memory_order_relaxed);
      return true;
    }
    releaseWord();  // the next holder of the word waits for the owner
    return false;
  }

  // Acquires the mutex the owner's way (see the bias below): true only for
  // the thread that the mutex is biased toward, which then holds it having
  // made no locked instruction and no call; false, holding nothing, for
  // every other thread and once a revocation began. For a short section
  // whose fall-back path takes the mutex with acquire, so that the section
  // itself calls nobody.
  [[gnu::always_inline]] bool tryToAcquireBiased() TRY_ACQUIRE(true) { return enterBiased(); }
  // Releases the mutex that tryToAcquireBiased acquired: release, known to
  // be the owner's way out.
  [[gnu::always_inline]] void releaseBiased() RELEASE() { leaveBiased(); }

  // Lets std::unique_lock and std::lock_guard hold an OMutex.
  void lock() ACQUIRE() { acquire(); }
  void unlock() RELEASE() { release(); }

  // Whether the mutex is biased toward a thread now; for tests.
  bool biased() const { return biasedTo_.load(std::memory_order_relaxed) >= detail::kFirstThreadName; }
  // Uncontended acquisitions in a row by one thread after which the mutex is
  // biased toward it.
  static constexpr uint32_t kRunToBias = 16;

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

  // What biasedTo_ holds besides an owner's name (detail::tThreadName):
  // not biased yet, acquisitions are counted; never biased again, the
  // ordinary mutex; revoked, and the owner may still be inside.
  static constexpr uint64_t kNobody = 1;
  static constexpr uint64_t kNever = 2;
  static constexpr uint64_t kDraining = 3;
  static_assert(kDraining < detail::kFirstThreadName);

  [[gnu::noinline]] void acquireSlow() {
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

  [[gnu::always_inline]] void releaseWord() {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) state_.notify_one();
  }

  // The owner's way in (see the top of the file); false for every other
  // thread, and for the owner once a revocation began.
  [[gnu::always_inline]] bool enterBiased() {
    if constexpr (!kAsymmetricFenceBuilt) return false;
    const uint64_t me = detail::tThreadName;  // 0, never an owner, for a thread without a name
    if (biasedTo_.load(std::memory_order_relaxed) != me) [[likely]]
      return false;
    inside_.store(1, std::memory_order_relaxed);
    lightFence();
    if (biasedTo_.load(std::memory_order_acquire) == me) [[likely]] {
      heldByBias_ = true;
      return true;
    }
    leftWhileRevoked();
    return false;
  }

  [[gnu::always_inline]] void leaveBiased() {
    heldByBias_ = false;
    inside_.store(0, std::memory_order_release);
    lightFence();
    if (biasedTo_.load(std::memory_order_relaxed) < detail::kFirstThreadName) [[unlikely]]
      wakeTheRevoker();
  }

  [[gnu::noinline]] void leftWhileRevoked() {
    inside_.store(0, std::memory_order_release);
    wakeTheRevoker();
  }

  // The revoker may sleep on inside_; its wait registers before it looks at
  // the word again, and the fence keeps this thread's store of 0 before its
  // look at whether anyone registered.
  [[gnu::noinline]] void wakeTheRevoker() {
#if !defined(PLIN_UNDER_TSAN)  // never called there, and TSan does not take fences
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    inside_.notify_all();
  }

  // After the lock word was taken while the mutex was not known to be for
  // ever ordinary: counts toward the bias, or revokes it.
  [[gnu::noinline]] void tookTheWord(bool atOnce) {
    const uint64_t bias = biasedTo_.load(std::memory_order_relaxed);
    if (bias == kNever) return;
    if (bias == kNobody) {
      countTowardBias(atOnce);
      return;
    }
    revoke(bias);
    if (!spinUntil([&] { return inside_.load(std::memory_order_acquire) == 0; }, kSpinPauses, kWidestGap)) {
      while (inside_.load(std::memory_order_acquire) != 0) inside_.wait(1, std::memory_order_acquire);
    }
    biasedTo_.store(kNever, std::memory_order_relaxed);
  }

  // With the word held and the mutex biased toward another thread (or
  // revoked already, kDraining): tells the owner, for good. The one heavy
  // fence of this mutex; what remains is to wait for the owner's inside_ = 0.
  void revoke(uint64_t bias) {
    if (bias == kDraining) return;
    biasedTo_.store(kDraining, std::memory_order_seq_cst);
    heavyFence();
  }

  // With the word held and the mutex not biased yet.
  void countTowardBias(bool atOnce) {
    if (!atOnce) {
      run_ = 0;  // a thread waited: not a mutex of one thread
      return;
    }
    const uint64_t me = detail::tThreadName;
    if (me == 0 || me != candidate_) {
      candidate_ = detail::nameThisThread();
      run_ = 1;
      return;
    }
    if (++run_ < kRunToBias) return;
    biasedTo_.store(asymmetricFenceReady() ? me : kNever, std::memory_order_relaxed);
  }

  // The lock word, and what only a holder of the word touches: the thread
  // that took the word at once the last times, and how many times in a row.
  std::atomic<int> state_{kFree};
  uint32_t run_ = 0;
  uint64_t candidate_ = 0;
  // The bias on a line of its own (two, as some processors fetch lines in
  // pairs): an owner writes it in every section, and threads that take turns
  // at the word should not move it, nor it the word.
  static constexpr size_t kApart = 128;
  [[maybe_unused]] char apartFromTheWord[kApart - sizeof(std::atomic<int>) - sizeof(uint32_t) - sizeof(uint64_t)]{};
  // The owner's name, or kNobody, kNever or kDraining; written by a holder of
  // the word.
  std::atomic<uint64_t> biasedTo_{kAsymmetricFenceBuilt ? kNobody : kNever};
  // 1 while the owner is inside, or on its way in; written by the owner only.
  std::atomic<int> inside_{0};
  // Whether the holder entered as the owner; touched by the holder only.
  bool heldByBias_ = false;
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
