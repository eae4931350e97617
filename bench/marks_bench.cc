// Marks: bytes written through data output stream → markable output stream →
// a counting sink while a fixed number of marks is live.
//
// The marks form a rolling window: they lie 64 bytes apart, and each iteration
// creates a mark at the current position, writes 64 bytes (16 writeLong
// calls) and deletes the oldest mark, which hands the 64 bytes before the next
// mark on to the sink. So every write, release, deletion and creation runs
// with the same number of live marks, and the held bytes stay at 64 per mark.
// With 0 marks the stream passes every write straight through.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>

#include "bench/counting_sink.h"
#include "bench/support.h"
#include "data/data_output.h"
#include "markable/markable_output.h"

namespace stmbench {
namespace {

using namespace stm;

constexpr int kLongsPerStep = 16;
constexpr int kBytesPerStep = 4 * kLongsPerStep;

void liveMarks(benchmark::State& state) {
  const auto live = static_cast<int>(state.range(0));
  auto* sink = new CountingSink;
  XOutputStreamRef sinkRef(sink);
  XInterfaceRef markable = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
  XInterfaceRef writer = ODataOutputStream_CreateInstance(XMultiServiceFactoryRef());
  XActiveDataSourceRef(markable, kQuery)->setOutputStream(sinkRef);
  XActiveDataSourceRef(writer, kQuery)->setOutputStream(XOutputStreamRef(markable, kQuery));
  XMarkableStreamRef marks(markable, kQuery);
  XDataOutputStreamRef out(writer, kQuery);

  std::deque<INT32> window;
  for (int i = 0; i < live; ++i) {
    window.push_back(marks->createMark());
    for (int j = 0; j < kLongsPerStep; ++j) out->writeLong(j);
  }
  for (auto _ : state) {
    if (live > 0) window.push_back(marks->createMark());
    for (int j = 0; j < kLongsPerStep; ++j) out->writeLong(j);
    if (live > 0) {
      marks->deleteMark(window.front());
      window.pop_front();
    }
  }
  const int64_t expected = static_cast<int64_t>(state.iterations()) * kBytesPerStep;
  if (sink->bytes != expected)
    state.SkipWithError(
        ("the sink got " + std::to_string(sink->bytes) + " bytes, not " + std::to_string(expected)).c_str());
  setBytes(state, static_cast<int64_t>(state.iterations()) * kBytesPerStep);
  state.counters["held bytes"] = static_cast<double>(live) * kBytesPerStep;
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("Marks/live", liveMarks)->Arg(0)->Arg(1)->Arg(100)->Arg(10000);
  // Cost per byte with many live marks against the cost with one.
  compare("Marks/live", "Marks/live", "1");
  return true;
}();

}  // namespace
}  // namespace stmbench
