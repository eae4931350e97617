// What the benchmarks of stm_bench share: allocation counts, the heap's peak,
// a helper thread, and the table of comparisons that the reporter prints.
//
// Every case registers beside its baseline; `compare` names the pair, and at
// the end of a run the reporter prints, for each pair and argument, both
// figures and their ratio, so one run gives the ratio without a second tool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brume/brume.h"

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

// ---- Comparisons

// One row of the ratio table: `ours` and `baseline` are benchmark names
// without their arguments; rows are made for every argument both ran with.
// Both must do the same work per iteration: the ratio is the baseline's time
// over ours, above 1 when ours is faster.
struct Comparison {
  std::string ours;
  std::string baseline;
};
std::vector<Comparison>& comparisons();
inline bool compare(std::string ours, std::string baseline) {
  comparisons().push_back({std::move(ours), std::move(baseline)});
  return true;
}

// ---- A helper thread

// A thread that runs one job at a time on request, kept for a whole benchmark
// so that starting a thread is not timed. An exception of a job is rethrown
// by `wait`.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(m_);
      job_ = std::move(job);
      busy_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return !busy_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || (busy_ && job_); });
      if (stop_) return;
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      std::exception_ptr failure;
      try {
        job();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      failure_ = failure;
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace stmbench
