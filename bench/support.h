// What the benchmarks of stm_bench share: allocation counts, the heap's peak,
// the time per unit of work, a helper thread, and the table of comparisons
// that the reporter prints.
//
// Every case registers beside its baseline; `compare` names the pair, and at
// the end of a run the reporter prints, for each pair and argument, both
// figures and their ratio, so one run gives the ratio without a second tool.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brume/brume.h"
#include "plin/spin.h"

namespace stmbench {

// ---- Allocations

// Calls of the global operator new made by the calling thread so far.
uint64_t threadNewCount();
// Every heap allocation of the calling thread: operator new and the runtime's
// own allocations (brume_realloc of a null block, object allocations).
inline uint64_t threadAllocations() { return threadNewCount() + brume_threadAllocationCount(); }

// Live heap bytes of the whole process (through malloc, which operator new and
// the runtime both use) are tracked only between these two calls. Returns the
// largest number of bytes live at once above the level at the start.
void startHeapPeak();
int64_t stopHeapPeak();
// While tracking: the bytes live now above the level at the start.
int64_t heapLiveNow();

// ---- Time per unit of work

// An iteration is a batch (1024 values, a graph of objects, megabytes through
// a pipe), so Google Benchmark's Time column is per batch. These record the
// work of the whole run as items (or bytes) per second and add the counter
// "time/<unit>", the time per unit (seconds, shown with a prefix: 16.2n is
// 16.2 ns), which lines up with the peers' figures.
inline void setTimePer(benchmark::State& state, const std::string& unit, int64_t units) {
  state.counters["time/" + unit] =
      benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
inline void setItems(benchmark::State& state, const std::string& unit, int64_t units) {
  state.SetItemsProcessed(units);
  setTimePer(state, unit, units);
}
inline void setBytes(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(bytes);
  setTimePer(state, "byte", bytes);
}

// ---- Comparisons

// One row of the ratio table: `ours` and `baseline` are benchmark names
// without their arguments; rows are made for every argument both ran with,
// or, when `baselineArgs` is given, for every argument of ours against the
// baseline run with those arguments. The ratio is our time per unit of work
// (byte, item, or iteration) over the baseline's: below 1 when ours is faster.
// A case is never put beside its own run (a flatness pair at its base size,
// or a filter that selected only our case): such a pair has no row.
struct Comparison {
  std::string ours;
  std::string baseline;
  std::string baselineArgs;
};
std::vector<Comparison>& comparisons();
inline bool compare(std::string ours, std::string baseline, std::string baselineArgs = "") {
  comparisons().push_back({std::move(ours), std::move(baseline), std::move(baselineArgs)});
  return true;
}

// ---- A helper thread

// A thread that runs one job at a time on request, kept for a whole benchmark
// so that starting a thread is not timed. It watches for work by spinning, not
// sleeping, so that a start costs no wake-up by the operating system either.
// An exception of a job is rethrown by `wait`.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    stop_.store(true, std::memory_order_release);
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // REQUIRES: no job is running.
  void start(std::function<void()> job) {
    job_ = std::move(job);
    busy_.store(true, std::memory_order_release);
  }
  void wait() {
    while (busy_.load(std::memory_order_acquire)) plin::pause();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void loop() {
    for (;;) {
      while (!busy_.load(std::memory_order_acquire)) {
        if (stop_.load(std::memory_order_acquire)) return;
        plin::pause();
      }
      try {
        job_();
      } catch (...) {
        failure_ = std::current_exception();
      }
      job_ = nullptr;
      busy_.store(false, std::memory_order_release);
    }
  }

  std::function<void()> job_;   // written by start, then owned by the thread until busy_ clears
  std::exception_ptr failure_;  // likewise, the other way
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace stmbench
