// plin: the asymmetric fence, and the names of threads that the mutex's bias
// needs.
//
// An asymmetric fence lets a path that runs often order a store before a later
// load with no more than a compiler barrier, while a path that runs seldom
// pays for both sides: heavyFence() returns only after every other running
// thread of the process has passed a full memory barrier, so each of them
// behaves as if its compiler barrier (lightFence) had been a full fence at the
// point where the barrier came. On Linux the heavy side is
// membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED); the process registers for it
// once, at the first asymmetricFenceReady().
//
// Where the kernel refuses it (a kernel older than 4.14, a seccomp filter that
// denies membarrier) asymmetricFenceReady() is false, and users keep to their
// ordinary protocol with a full fence on the often-run path. The environment
// variable PLIN_ASYMMETRIC_FENCE=off refuses it as the kernel would, so that
// tests can run that protocol on any machine. Under ThreadSanitizer, which
// cannot model a fence that one thread raises in another, it is refused too.
#pragma once

#include <atomic>
#include <cstdint>

#include "plin/api.h"

namespace plin {

#if defined(__SANITIZE_THREAD__)
#define PLIN_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLIN_UNDER_TSAN 1
#endif
#endif

// False under ThreadSanitizer: the fence is then never asked for.
#if defined(PLIN_UNDER_TSAN)
inline constexpr bool kAsymmetricFenceBuilt = false;
#else
inline constexpr bool kAsymmetricFenceBuilt = true;
#endif

// Whether heavyFence() works in this process; the first call registers the
// process with the kernel (once, for every thread), later calls read the
// answer. The answer never changes.
PLIN_API bool asymmetricFenceReady();

// The often-run side: orders the caller's memory accesses before it against
// those after it, given that a heavyFence() may come at any point. Costs no
// instruction.
inline void lightFence() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// The seldom-run side (see above). REQUIRES: asymmetricFenceReady().
PLIN_API void heavyFence();

// How many heavyFence() calls this process has made; for tests.
PLIN_API uint64_t heavyFences();

namespace detail {
// The calling thread's name for OMutex's bias: 0 until nameThisThread() gives
// it one, then a number that no other thread of the process ever has, not
// even after this one ends. Only this word lives in thread-local storage, in
// the initial-exec model: eight bytes fit the space that the loader keeps for
// libraries loaded later by dlopen, and reading it costs one instruction.
extern PLIN_API constinit thread_local uint64_t tThreadName __attribute__((tls_model("initial-exec")));
// The first name is kFirstThreadName; smaller values are free for the states
// that OMutex keeps beside names.
inline constexpr uint64_t kFirstThreadName = 16;
// Names the calling thread if it has no name yet, and returns its name.
PLIN_API uint64_t nameThisThread();
}  // namespace detail

}  // namespace plin
