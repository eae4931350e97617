// The sample graph that the object benchmarks write and read, and the checks
// and clean-up they share.
//
// Node i holds the long i, the label "n" followed by i in seven digits, and a
// reference to a random earlier node (node 0: an empty reference; fixed seed,
// so every graph of one size is the same). A root group holds all nodes in
// order, so the whole graph is one outermost record of count + 1 objects.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "host/host.h"
#include "samples/sample_interfaces.h"

namespace stmbench {

struct Graph {
  std::vector<samples::XSampleNodeRef> nodes;
  std::vector<int> next;  // index of each node's next node, -1 for none
  tarn::XPersistObjectRef root;
};

// A graph of `count` nodes made through `host`, which has the sample module
// loaded.
std::unique_ptr<Graph> makeGraph(const host::Host& host, int count);

// True when `root` holds the graph `g`: values, labels, and each next
// reference the same object as the member it pointed to.
bool sameGraph(const Graph& g, const tarn::XPersistObjectRef& root);

// Clears both chain links of every stream given that has them, so that the
// counted links between neighbours no longer keep them alive.
void unlink(std::initializer_list<tarn::XInterfaceRef> streams);

}  // namespace stmbench
