// Runs a scripted workload once for every allocation it makes, that
// allocation failing (support/test_heap.h): the first, the second, and so on
// until a run completes without reaching the failure.
//
// A workload is a Script: a fixture made fresh for every run, outside the
// failures, and a list of steps, each one public call (or a few that belong
// together) on the streams. Every run checks:
// - the failure reaches the caller of the step as std::bad_alloc, or as
//   BufferSizeExceededException where the step says that a buffer's growth
//   may fail inside it; and never as anything else, nor as nothing when the
//   workload's results then differ;
// - the stream is as before the call: the step is made again, with nothing
//   failing any more, and the workload goes on to the same outcome as the run
//   without failures; or it refuses: made again, the step throws
//   NotConnectedException, and the script's checkRefusal looks at what the
//   streams refuse and at what they produced (a whole prefix of the outcome);
// - nothing leaks: the process holds as many blocks after the run as before.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace allocfail {

struct Step {
  const char* name;
  std::function<void()> call;
  // A buffer of the streams may fail to grow inside this call: the failure
  // may reach the caller as BufferSizeExceededException.
  bool growsBuffer = false;
  // A buffer's growth is the only allocation of the library in this call:
  // every failure in it must be BufferSizeExceededException.
  bool onlyBuffer = false;
};

// What the run without failures produced, for the runs that fail to compare
// with.
struct Unfailed {
  // progress() before each step, and after the last.
  std::vector<std::string> progress;
  std::string outcome;
};

class Script {
 public:
  virtual ~Script() = default;
  std::vector<Step> steps;
  // A short account of what the steps produced so far (for example how many
  // bytes the sink holds), taken between steps of the run without failures.
  virtual std::string progress() { return {}; }
  // Everything the steps produced, taken after the last step with nothing
  // failing.
  virtual std::string outcome() = 0;
  // Step `step` refused after a failure: checks, with nothing failing, that
  // the streams refuse what they should and that what they produced is what
  // the run without failures had produced before that step.
  virtual void checkRefusal(size_t step, const Unfailed& reference) {
    ADD_FAILURE() << "step " << steps[step].name << " refused where nothing refuses";
    (void)reference;
  }
};

using MakeScript = std::function<std::unique_ptr<Script>()>;

// The points tried: the number of allocations of the run that completed.
struct Tally {
  uint64_t points = 0;
  uint64_t refused = 0;    // runs whose failed step refused afterwards
  uint64_t buffer = 0;     // failures that came as BufferSizeExceededException
  uint64_t swallowed = 0;  // failures that no step saw, the outcome unchanged
};

// Runs `make`'s script for every allocation it makes, failing: the nth
// alone, and then the nth and every later one until a step fails (so that
// what runs on the failure's way out finds no memory either). `name` names
// the workload in failures and in the lines that report the tallies; the
// tally returned is that of the first mode.
Tally everyAllocation(const char* name, const MakeScript& make);

// Gives the blocks that the calling thread's pool of sequence blocks keeps
// back to the heap.
void emptySequencePool();
// Blocks the process holds, that pool emptied first.
int64_t heldBlocks();

}  // namespace allocfail
