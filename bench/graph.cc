/*
 * Builds the sample graph through a host's services, compares a graph read back with it, and takes
 * stream chains apart. The index list kept beside the nodes records where each reference should
 * lead, so the comparison can check identity as well as values.
 */
#include "bench/graph.h"

#include <cstdio>
#include <random>

#include "tarn/streams.h"

namespace stmbench {

using samples::XSampleGroupRef;
using samples::XSampleNodeRef;
using tarn::INT32;
using tarn::kQuery;
using tarn::OUString;
using tarn::XPersistObjectRef;

namespace {

// 42 gives "n0000042". Even an int of ten digits fits the 16 bytes.
OUString labelOf(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "n%07d", i);
  return OUString::createFromAscii(text);
}

}  // namespace

std::unique_ptr<Graph> makeGraph(const host::Host& host, int count) {
  auto g = std::make_unique<Graph>();
  std::mt19937 random(1000003);
  tarn::XInterfaceRef group = host.createInstance(OUString(samples::kGroupServiceName));
  XSampleGroupRef members(group, kQuery);
  g->root = XPersistObjectRef(group, kQuery);
  for (int i = 0; i < count; ++i) {
    XSampleNodeRef node(host.createInstance(OUString(samples::kNodeServiceName)), kQuery);
    node->setValue(i);
    node->setLabel(labelOf(i));
    // Taking the remainder by i yields an index from 0 to i - 1, so the target already exists and
    // the references form no cycle.
    int next = i == 0 ? -1 : static_cast<int>(random() % static_cast<unsigned>(i));
    node->setNext(next < 0 ? XPersistObjectRef() : XPersistObjectRef(g->nodes[static_cast<size_t>(next)], kQuery));
    members->addMember(XPersistObjectRef(node, kQuery));
    g->nodes.push_back(node);
    g->next.push_back(next);
  }
  return g;
}

bool sameGraph(const Graph& g, const XPersistObjectRef& root) {
  XSampleGroupRef group(root, kQuery);
  if (!group.is() || group->getCount() != static_cast<INT32>(g.nodes.size())) return false;
  // Members are gathered first because each reference below is compared with another member by
  // position; the equal counts checked above keep those indices in range.
  std::vector<XPersistObjectRef> members;
  for (INT32 i = 0; i < group->getCount(); ++i) members.push_back(group->getMember(i));
  for (size_t i = 0; i < members.size(); ++i) {
    XSampleNodeRef node(members[i], kQuery);
    if (!node.is() || node->getValue() != static_cast<INT32>(i) || !(node->getLabel() == g.nodes[i]->getLabel())) {
      return false;
    }
    XPersistObjectRef next = node->getNext();
    if (g.next[i] < 0 ? next.is() : !(next == members[static_cast<size_t>(g.next[i])])) return false;
  }
  return true;
}

void unlink(std::initializer_list<tarn::XInterfaceRef> streams) {
  for (const tarn::XInterfaceRef& s : streams) {
    tarn::XConnectableRef c(s, kQuery);
    // Streams without chain links are skipped, so callers can pass a mixed list.
    if (!c.is()) continue;
    c->setPredecessor(tarn::XConnectableRef());
    c->setSuccessor(tarn::XConnectableRef());
  }
}

}  // namespace stmbench
