#include "allocfail/every_allocation.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "brume/brume.h"
#include "support/test_heap.h"
#include "tarn/exceptions.h"
#include "tarn/sequence.h"

namespace allocfail {

namespace {

// More allocations than any workload here makes: a run that goes on past
// them has gone wrong.
constexpr uint64_t kMostPoints = 100000;

enum class Kind { kBadAlloc, kBufferSize, kNotConnected, kOther };

Kind kindOf(const std::exception_ptr& failure, std::string& what) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    what = "std::bad_alloc";
    return Kind::kBadAlloc;
  } catch (const tarn::BufferSizeExceededException& e) {
    what = e.what();
    return Kind::kBufferSize;
  } catch (const tarn::NotConnectedException& e) {
    what = e.what();
    return Kind::kNotConnected;
  } catch (const std::exception& e) {
    what = e.what();
    return Kind::kOther;
  } catch (...) {
    what = "an exception of no known type";
    return Kind::kOther;
  }
}

std::exception_ptr attempt(const Step& step) {
  try {
    step.call();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

struct Run {
  bool failureReached = false;
  bool checked = true;  // the run came to an outcome or a refusal
  uint64_t allocations = 0;
};

// One run with the `n`th allocation failing (none for 0). Fills `reference`
// when it is empty.
Run runOnce(const char* name, const MakeScript& make, uint64_t n, bool andLater, Unfailed& reference,
            bool fillReference, Tally& tally) {
  Run run;
  std::unique_ptr<Script> script = make();
  // Every run from the same start: blocks that the pool kept from an earlier
  // run would spare allocations that this one then does not try.
  emptySequencePool();
  std::vector<std::string> progress;
  bool refused = false;
  bool stepFailed = false;
  {
    stm::test::TakePart part;
    if (n > 0) stm::test::failNthAllocation(n, andLater);
    for (size_t k = 0; k < script->steps.size(); ++k) {
      const Step& step = script->steps[k];
      if (fillReference) progress.push_back(script->progress());
      const std::exception_ptr failure = attempt(step);
      if (!failure) continue;
      stm::test::stopFailing();
      stepFailed = true;
      std::string what;
      const Kind kind = kindOf(failure, what);
      if (!stm::test::allocationFailed()) {
        ADD_FAILURE() << name << ", allocation " << n << ": step " << step.name << " threw " << what
                      << " with no allocation failed";
        run.checked = false;
        break;
      }
      // With every later allocation failing too, the buffer's exception
      // itself may find no memory.
      const bool expected =
          kind == Kind::kBadAlloc ? !step.onlyBuffer || andLater : kind == Kind::kBufferSize && step.growsBuffer;
      if (!expected) {
        ADD_FAILURE() << name << ", allocation " << n << ": step " << step.name << " threw " << what;
        run.checked = false;
        break;
      }
      if (kind == Kind::kBufferSize) ++tally.buffer;
      if (std::getenv("STM_ALLOCFAIL_TRACE") != nullptr) {
        std::printf("[allocfail] %s, allocation %llu: step %zu (%s) threw %s\n", name,
                    static_cast<unsigned long long>(n), k, step.name, what.c_str());
      }
      // Nothing fails any more: the step made again either works, the
      // failed call having had no effect, or is refused.
      const std::exception_ptr again = attempt(step);
      if (again) {
        if (kindOf(again, what) == Kind::kNotConnected) {
          ++tally.refused;
          script->checkRefusal(k, reference);
          refused = true;
        } else {
          ADD_FAILURE() << name << ", allocation " << n << ": step " << step.name
                        << " made again after the failure threw " << what;
          run.checked = false;
        }
        break;
      }
    }
    stm::test::stopFailing();
    run.failureReached = stm::test::allocationFailed();
    run.allocations = stm::test::allocationsCounted();
  }
  if (run.checked && !refused) {
    if (fillReference) progress.push_back(script->progress());
    const std::string outcome = script->outcome();
    if (fillReference) {
      reference.progress = std::move(progress);
      reference.outcome = outcome;
    } else {
      EXPECT_EQ(outcome, reference.outcome) << name << ", allocation " << n << " failing";
      if (run.failureReached && !stepFailed) ++tally.swallowed;
    }
  }
  return run;
}

}  // namespace

void emptySequencePool() {
  tarn::detail::SequenceBlockPool* pool = tarn::detail::tSequencePool;
  if (pool == nullptr || pool->closed) return;
  while (pool->count > 0) brume_free(pool->blocks[--pool->count]);
}

int64_t heldBlocks() {
  emptySequencePool();
  return stm::test::liveBlocks();
}

Tally everyAllocation(const char* name, const MakeScript& make) {
  Tally tally;
  Unfailed reference;
  // The first run makes what the process keeps for good (class
  // descriptions, cached names); the second is the reference.
  runOnce(name, make, 0, false, reference, true, tally);
  const int64_t start = heldBlocks();
  runOnce(name, make, 0, false, reference, true, tally);
  EXPECT_EQ(heldBlocks(), start) << name << " leaks without any failure";
  // The nth allocation alone, then the nth and every later one until the
  // step fails.
  for (const bool andLater : {false, true}) {
    Tally mode;
    for (uint64_t n = 1; n <= kMostPoints && !::testing::Test::HasFailure(); ++n) {
      int64_t before = heldBlocks();
      Run run = runOnce(name, make, n, andLater, reference, false, mode);
      if (heldBlocks() != before) {
        // A failure path may make what the process keeps the first time it
        // runs; a leak leaks again.
        before = heldBlocks();
        run = runOnce(name, make, n, andLater, reference, false, mode);
        EXPECT_EQ(heldBlocks(), before) << name << ", allocation " << n << (andLater ? " and later" : "")
                                        << " failing: blocks leaked";
      }
      if (!run.failureReached) {
        mode.points = n - 1;
        break;
      }
    }
    EXPECT_GT(mode.points, 0u) << name;
    std::printf(
        "[allocfail] %s, %s: %llu points (%llu refused afterwards, %llu as BufferSizeExceededException, %llu "
        "swallowed)\n",
        name, andLater ? "from the nth on" : "the nth alone", static_cast<unsigned long long>(mode.points),
        static_cast<unsigned long long>(mode.refused), static_cast<unsigned long long>(mode.buffer),
        static_cast<unsigned long long>(mode.swallowed));
    if (!andLater) tally = mode;
  }
  return tally;
}

}  // namespace allocfail
