// Object graphs: the sample component's nodes and groups, written through
// object output → markable output → pipe and read back through pipe →
// markable input → object input, objects created by the host's service
// manager from the sample module.
//
// The graph is bench/graph.h's. Figures are per object (nodes and the group).
// Timing leaves out making and dropping the streams and putting the encoded
// graph into the pipe for a read; the graph read back is checked once per
// size, untimed.
//
// The baseline, for scale, is a hand-written serializer of the same graph:
// walking the nodes through their interfaces, ids by identity in a hash map,
// ids and values into a std::vector; its reader decodes into plain structs and
// creates no objects.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/counting_sink.h"
#include "bench/graph.h"
#include "bench/support.h"
#include "host/host.h"
#include "markable/markable_input.h"
#include "markable/markable_output.h"
#include "object/object_input.h"
#include "object/object_output.h"
#include "pipe/pipe.h"
#include "samples/sample_interfaces.h"

namespace stmbench {
namespace {

using namespace stm;
using samples::XSampleGroup;
using samples::XSampleGroupRef;
using samples::XSampleNodeRef;

// The host and the graphs made with it; graphs go before the host that holds
// their module.
struct World {
  host::Host host;
  std::map<int, std::unique_ptr<Graph>> graphs;
  World() { host.loadModule(STM_SAMPLES_MODULE_PATH); }
  ~World() { graphs.clear(); }
};

World& world() {
  static World w;
  return w;
}

XMultiServiceFactoryRef serviceManager() { return world().host.serviceFactory(); }

const Graph& graphOf(int count) {
  std::unique_ptr<Graph>& slot = world().graphs[count];
  if (!slot) slot = makeGraph(world().host, count);
  return *slot;
}

// Writes the graph through a new object output and markable output stream
// into `sink`.
void writeGraph(const Graph& g, const XOutputStreamRef& sink) {
  XInterfaceRef objects = OObjectOutputStream_CreateInstance(serviceManager());
  XInterfaceRef markable = OMarkableOutputStream_CreateInstance(serviceManager());
  XActiveDataSourceRef(markable, kQuery)->setOutputStream(sink);
  XActiveDataSourceRef(objects, kQuery)->setOutputStream(XOutputStreamRef(markable, kQuery));
  XObjectOutputStreamRef(objects, kQuery)->writeObject(g.root);
  unlink({objects, markable, XInterfaceRef(sink, kQuery)});
}

struct PipeEnds {
  XInterfaceRef pipe = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
  XInputStreamRef in{pipe, kQuery};
  XOutputStreamRef out{pipe, kQuery};
};

void perObject(benchmark::State& state, int count, int64_t recordBytes) {
  const int64_t objects = count + 1;
  setItems(state, "object", static_cast<int64_t>(state.iterations()) * objects);
  state.counters["bytes/object"] = static_cast<double>(recordBytes) / static_cast<double>(objects);
}

void stmWrite(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const Graph& g = graphOf(count);
  PipeEnds pipe;
  int64_t recordBytes = 0;
  for (auto _ : state) {
    writeGraph(g, pipe.out);
    state.PauseTiming();
    recordBytes = pipe.in->available();
    pipe.in->skipBytes(static_cast<INT32>(recordBytes));
    state.ResumeTiming();
  }
  perObject(state, count, recordBytes);
}

void stmRead(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const Graph& g = graphOf(count);
  PipeEnds pipe;
  writeGraph(g, pipe.out);
  Sequence<BYTE> encoded;
  pipe.in->readBytes(encoded, pipe.in->available());
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    pipe.out->writeBytes(encoded);
    XInterfaceRef markable = OMarkableInputStream_CreateInstance(serviceManager());
    XInterfaceRef objects = OObjectInputStream_CreateInstance(serviceManager());
    XActiveDataSinkRef(markable, kQuery)->setInputStream(pipe.in);
    XActiveDataSinkRef(objects, kQuery)->setInputStream(XInputStreamRef(markable, kQuery));
    XObjectInputStreamRef reader(objects, kQuery);
    state.ResumeTiming();
    XPersistObjectRef root = reader->readObject();
    state.PauseTiming();
    if (!checked) {
      if (!sameGraph(g, root)) state.SkipWithError("the graph read back differs");
      checked = true;
    }
    reader.clear();
    unlink({markable, objects, pipe.pipe});
    objects.clear();
    markable.clear();
    root.clear();
    state.ResumeTiming();
  }
  perObject(state, count, encoded.getLen());
}

// Peak heap of one write into a sink that keeps nothing, beside the size of
// the outermost record: nothing waits in a pipe, so the peak is the write's
// own. It is made of the markable stream's buffer (a power of two at least as
// large as the record), the sequence in which the whole record is handed on
// (the record's size), and the table of objects written; "kept after" is what
// is still live when writeObject returns (the table and the emptied buffer).
void stmWritePeak(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const Graph& g = graphOf(count);
  int64_t peak = 0;
  int64_t kept = 0;
  int64_t record = 0;
  for (auto _ : state) {
    auto* sink = new CountingSink;
    XOutputStreamRef sinkRef(sink);
    startHeapPeak();
    {
      XInterfaceRef objects = OObjectOutputStream_CreateInstance(serviceManager());
      XInterfaceRef markable = OMarkableOutputStream_CreateInstance(serviceManager());
      XActiveDataSourceRef(markable, kQuery)->setOutputStream(sinkRef);
      XActiveDataSourceRef(objects, kQuery)->setOutputStream(XOutputStreamRef(markable, kQuery));
      XObjectOutputStreamRef(objects, kQuery)->writeObject(g.root);
      kept = heapLiveNow();
      unlink({objects, markable});
    }
    peak = stopHeapPeak();
    record = sink->bytes;
  }
  const auto r = static_cast<double>(record);
  state.counters["record bytes"] = r;
  state.counters["peak/record"] = static_cast<double>(peak) / r;
  state.counters["kept after/record"] = static_cast<double>(kept) / r;
}

// ---- The hand-written serializer

void putBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  size_t at = out.size();
  out.resize(at + 4);
  out[at] = static_cast<uint8_t>(v >> 24);
  out[at + 1] = static_cast<uint8_t>(v >> 16);
  out[at + 2] = static_cast<uint8_t>(v >> 8);
  out[at + 3] = static_cast<uint8_t>(v);
}

uint32_t getBigEndian32(const uint8_t* in, size_t& at) {
  uint32_t v = (uint32_t{in[at]} << 24) | (uint32_t{in[at + 1]} << 16) | (uint32_t{in[at + 2]} << 8) | in[at + 3];
  at += 4;
  return v;
}

// Per node: id, value, label length and its ASCII bytes, id of next (-1 for
// none); ids count from 1 in the order first seen, 0 for the group.
void handEncode(const Graph& g, std::vector<uint8_t>& out) {
  out.clear();
  std::unordered_map<XInterface*, int32_t> ids;
  XSampleGroupRef group(g.root, kQuery);
  const INT32 members = group->getCount();
  putBigEndian32(out, static_cast<uint32_t>(members));
  for (INT32 i = 0; i < members; ++i) {
    XSampleNodeRef node(group->getMember(i), kQuery);
    auto [slot, fresh] = ids.emplace(node->getImplementation(), static_cast<int32_t>(ids.size() + 1));
    (void)fresh;
    putBigEndian32(out, static_cast<uint32_t>(slot->second));
    putBigEndian32(out, static_cast<uint32_t>(node->getValue()));
    OUString label = node->getLabel();
    out.push_back(static_cast<uint8_t>(label.getLength()));
    for (Char c : label.view()) out.push_back(static_cast<uint8_t>(c));
    XPersistObjectRef next = node->getNext();
    int32_t nextId = -1;
    if (next.is()) nextId = ids.at(next->getImplementation());
    putBigEndian32(out, static_cast<uint32_t>(nextId));
  }
}

struct NodeData {
  int32_t value;
  std::u16string label;
  int32_t next;  // index, -1 for none
};

void handDecode(const std::vector<uint8_t>& in, std::vector<NodeData>& nodes) {
  nodes.clear();
  size_t at = 0;
  const uint32_t members = getBigEndian32(in.data(), at);
  for (uint32_t i = 0; i < members; ++i) {
    NodeData node;
    getBigEndian32(in.data(), at);  // id: the index plus one
    node.value = static_cast<int32_t>(getBigEndian32(in.data(), at));
    size_t length = in[at++];
    node.label.assign(in.begin() + static_cast<std::ptrdiff_t>(at),
                      in.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    int32_t id = static_cast<int32_t>(getBigEndian32(in.data(), at));
    node.next = id < 0 ? -1 : id - 1;
    nodes.push_back(std::move(node));
  }
}

void handWrite(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const Graph& g = graphOf(count);
  std::vector<uint8_t> out;
  for (auto _ : state) {
    handEncode(g, out);
    benchmark::DoNotOptimize(out.data());
  }
  perObject(state, count, static_cast<int64_t>(out.size()));
}

void handRead(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const Graph& g = graphOf(count);
  std::vector<uint8_t> in;
  handEncode(g, in);
  std::vector<NodeData> nodes;
  for (auto _ : state) {
    handDecode(in, nodes);
    benchmark::DoNotOptimize(nodes.data());
  }
  bool right = nodes.size() == g.nodes.size();
  for (size_t i = 0; right && i < nodes.size(); ++i)
    right = nodes[i].value == static_cast<int32_t>(i) && nodes[i].next == g.next[i];
  if (!right) state.SkipWithError("decoded another graph");
  perObject(state, count, static_cast<int64_t>(in.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
}

const bool kRegistered = [] {
  benchmark::RegisterBenchmark("Objects/write/stm", stmWrite)->Apply(sizes);
  benchmark::RegisterBenchmark("Objects/write/hand", handWrite)->Apply(sizes);
  benchmark::RegisterBenchmark("Objects/read/stm", stmRead)->Apply(sizes);
  benchmark::RegisterBenchmark("Objects/read/hand", handRead)->Apply(sizes);
  benchmark::RegisterBenchmark("Objects/writePeak/stm", stmWritePeak)->Apply(sizes)->Iterations(1);
  compare("Objects/write/stm", "Objects/write/hand");
  compare("Objects/read/stm", "Objects/read/hand");
  // Flatness: the cost per object at each size against the cost at 1,000.
  compare("Objects/write/stm", "Objects/write/stm", "1000");
  compare("Objects/read/stm", "Objects/read/stm", "1000");
  return true;
}();

}  // namespace
}  // namespace stmbench
