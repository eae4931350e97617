// Scaling: the same work on 1, 2, 4 and 8 threads at once, every thread with
// chains and a graph of its own, all through ONE host that the whole process
// shares, as a program that loads documents on several threads uses it. The
// ScalingOwnHost/ families repeat each case with a host per thread, for
// comparison: there the threads share nothing of the host.
//
// Every stream is created by its service name through the host, from the
// library's module; the graph's nodes come from the sample module
// (bench/graph.h, 10,000 nodes and their group). The cases:
// - readGraph: the encoded graph into the thread's pipe, a markable input and
//   an object input stream created and chained to it, the graph read, the
//   chain and the graph read dropped. Items are objects.
// - writeGraph: an object output and a markable output stream created and
//   chained to the thread's pipe, the graph written, the chain dropped and
//   the pipe emptied. Items are objects.
// - createChain: the five services object output, markable output, pipe,
//   markable input and object input created by name, chained in that order,
//   unlinked and dropped. Items are chains.
// - readLong: 1024 writeLong into the thread's data output → pipe, then 1024
//   readLong from pipe → data input. Items are values, each written and read.
//
// items_per_second is the total of all threads over wall-clock time;
// per_thread is one thread's share of it. The efficiency at T threads,
// per_thread at T over per_thread at 1, is printed at the end of a run.
// STM_BENCH_PIN=<first cpu> pins thread i to cpu first + i.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/graph.h"
#include "host/host.h"
#include "tarn/exceptions.h"
#include "tarn/streams.h"

namespace stmbench {
namespace {

using namespace tarn;

constexpr int kGraphNodes = 10000;
constexpr int kValueBatch = 1024;

constexpr const char16_t* kPipe = u"com.brix.quill.io.Pipe";
constexpr const char16_t* kDataOutput = u"com.brix.quill.io.DataOutputStream";
constexpr const char16_t* kDataInput = u"com.brix.quill.io.DataInputStream";
constexpr const char16_t* kMarkableOutput = u"com.brix.quill.io.MarkableOutputStream";
constexpr const char16_t* kMarkableInput = u"com.brix.quill.io.MarkableInputStream";
constexpr const char16_t* kObjectOutput = u"com.brix.quill.io.ObjectOutputStream";
constexpr const char16_t* kObjectInput = u"com.brix.quill.io.ObjectInputStream";

enum class Hosts { kShared, kPerThread };

// A host with the library's and the sample module loaded.
struct LoadedHost {
  host::Host host;
  LoadedHost() {
    host.loadModule(STM_MODULE_PATH);
    host.loadModule(STM_SAMPLES_MODULE_PATH);
  }
};

const host::Host& sharedHost() {
  static LoadedHost shared;
  return shared.host;
}

// The host of one benchmark thread: the shared one, or one of its own that
// lives as long as this object. Declared before everything made through it.
class ThreadHost {
 public:
  explicit ThreadHost(Hosts hosts) {
    if (hosts == Hosts::kPerThread) own_ = std::make_unique<LoadedHost>();
  }
  const host::Host& get() const { return own_ ? own_->host : sharedHost(); }

  // A new object of the service; throws when the host does not know it.
  XInterfaceRef make(const char16_t* service) const {
    XInterfaceRef object = get().createInstance(OUString(service));
    if (!object.is()) throw Exception(OUString(u"no such service"), XInterfaceRef());
    return object;
  }

 private:
  std::unique_ptr<LoadedHost> own_;
};

void pinThread(const benchmark::State& state) {
  const char* first = std::getenv("STM_BENCH_PIN");
  if (first == nullptr) return;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(std::atoi(first) + state.thread_index(), &cpus);
  pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
}

void report(benchmark::State& state, int64_t itemsPerIteration) {
  const auto items = static_cast<int64_t>(state.iterations()) * itemsPerIteration;
  state.SetItemsProcessed(items);
  state.counters["per_thread"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kAvgThreadsRate);
}

struct PipeEnds {
  explicit PipeEnds(const ThreadHost& host) : pipe(host.make(kPipe)) {}
  XInterfaceRef pipe;
  XInputStreamRef in{pipe, kQuery};
  XOutputStreamRef out{pipe, kQuery};
};

void writeGraph(const ThreadHost& host, const Graph& g, const XOutputStreamRef& sink) {
  XInterfaceRef objects = host.make(kObjectOutput);
  XInterfaceRef markable = host.make(kMarkableOutput);
  XActiveDataSourceRef(markable, kQuery)->setOutputStream(sink);
  XActiveDataSourceRef(objects, kQuery)->setOutputStream(XOutputStreamRef(markable, kQuery));
  XObjectOutputStreamRef(objects, kQuery)->writeObject(g.root);
  unlink({objects, markable, XInterfaceRef(sink, kQuery)});
}

XPersistObjectRef readGraph(const ThreadHost& host, const XInputStreamRef& source) {
  XInterfaceRef markable = host.make(kMarkableInput);
  XInterfaceRef objects = host.make(kObjectInput);
  XActiveDataSinkRef(markable, kQuery)->setInputStream(source);
  XActiveDataSinkRef(objects, kQuery)->setInputStream(XInputStreamRef(markable, kQuery));
  XPersistObjectRef root = XObjectInputStreamRef(objects, kQuery)->readObject();
  unlink({markable, objects, XInterfaceRef(source, kQuery)});
  return root;
}

void scalingReadGraph(benchmark::State& state, Hosts hosts) {
  pinThread(state);
  ThreadHost host(hosts);
  std::unique_ptr<Graph> g = makeGraph(host.get(), kGraphNodes);
  PipeEnds pipe(host);
  writeGraph(host, *g, pipe.out);
  Sequence<BYTE> encoded;
  pipe.in->readBytes(encoded, pipe.in->available());
  pipe.out->writeBytes(encoded);
  if (!sameGraph(*g, readGraph(host, pipe.in))) state.SkipWithError("the graph read back differs");
  for (auto _ : state) {
    pipe.out->writeBytes(encoded);
    benchmark::DoNotOptimize(readGraph(host, pipe.in).get());
  }
  report(state, kGraphNodes + 1);
}

void scalingWriteGraph(benchmark::State& state, Hosts hosts) {
  pinThread(state);
  ThreadHost host(hosts);
  std::unique_ptr<Graph> g = makeGraph(host.get(), kGraphNodes);
  PipeEnds pipe(host);
  for (auto _ : state) {
    writeGraph(host, *g, pipe.out);
    pipe.in->skipBytes(pipe.in->available());
  }
  report(state, kGraphNodes + 1);
}

void scalingCreateChain(benchmark::State& state, Hosts hosts) {
  pinThread(state);
  ThreadHost host(hosts);
  for (auto _ : state) {
    XInterfaceRef objectOutput = host.make(kObjectOutput);
    XInterfaceRef markableOutput = host.make(kMarkableOutput);
    XInterfaceRef pipe = host.make(kPipe);
    XInterfaceRef markableInput = host.make(kMarkableInput);
    XInterfaceRef objectInput = host.make(kObjectInput);
    XActiveDataSourceRef(objectOutput, kQuery)->setOutputStream(XOutputStreamRef(markableOutput, kQuery));
    XActiveDataSourceRef(markableOutput, kQuery)->setOutputStream(XOutputStreamRef(pipe, kQuery));
    XActiveDataSinkRef(markableInput, kQuery)->setInputStream(XInputStreamRef(pipe, kQuery));
    XActiveDataSinkRef(objectInput, kQuery)->setInputStream(XInputStreamRef(markableInput, kQuery));
    unlink({objectOutput, markableOutput, pipe, markableInput, objectInput});
  }
  report(state, 1);
}

void scalingReadLong(benchmark::State& state, Hosts hosts) {
  pinThread(state);
  ThreadHost host(hosts);
  PipeEnds pipe(host);
  XInterfaceRef output = host.make(kDataOutput);
  XInterfaceRef input = host.make(kDataInput);
  XActiveDataSourceRef(output, kQuery)->setOutputStream(pipe.out);
  XActiveDataSinkRef(input, kQuery)->setInputStream(pipe.in);
  XDataOutputStreamRef writer(output, kQuery);
  XDataInputStreamRef reader(input, kQuery);
  INT32 wrong = 0;
  for (auto _ : state) {
    for (INT32 i = 0; i < kValueBatch; ++i) writer->writeLong(i);
    for (INT32 i = 0; i < kValueBatch; ++i) wrong |= reader->readLong() ^ i;
  }
  if (wrong != 0) state.SkipWithError("other values read back");
  writer.clear();
  reader.clear();
  unlink({output, input, pipe.pipe});
  report(state, kValueBatch);
}

void threads(benchmark::internal::Benchmark* b) { b->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime(); }

const bool kRegistered = [] {
  for (auto [family, hosts] :
       {std::pair{"Scaling/", Hosts::kShared}, std::pair{"ScalingOwnHost/", Hosts::kPerThread}}) {
    const std::string prefix = family;
    benchmark::RegisterBenchmark((prefix + "readGraph").c_str(), scalingReadGraph, hosts)
        ->Apply(threads)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "writeGraph").c_str(), scalingWriteGraph, hosts)
        ->Apply(threads)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "createChain").c_str(), scalingCreateChain, hosts)->Apply(threads);
    benchmark::RegisterBenchmark((prefix + "readLong").c_str(), scalingReadLong, hosts)->Apply(threads);
  }
  return true;
}();

}  // namespace
}  // namespace stmbench
