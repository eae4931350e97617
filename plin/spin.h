// plin: the one way the runtime waits a moment on the CPU before it asks the
// operating system to put a thread to sleep.
//
// `pause` tells the processor that the thread is waiting in a loop, which
// saves power and leaves the core to its sibling. `spinUntil` looks at a
// condition for a bounded number of pauses, each look further apart than the
// last, so that a thread watching a cache line that another thread is busy
// writing lets that thread work before it looks again.
#pragma once

namespace plin {

// A hint to the processor inside a wait loop; no effect on memory.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Looks at `done()` again and again, pausing before each look, and returns
// true as soon as it holds; false once `pauses` pauses have passed without.
// The pauses between two looks double from 1 up to `widest`: a thread that
// holds what the spinner waits for gets a longer and longer turn, during which
// the spinner does not pull the cache line it watches away from it.
template <typename Done>
bool spinUntil(Done&& done, int pauses, int widest) {
  int gap = 1;
  for (int spent = 0; spent < pauses; spent += gap) {
    for (int p = 0; p < gap; ++p) pause();
    if (done()) return true;
    if (gap < widest) gap *= 2;
  }
  return false;
}

}  // namespace plin
