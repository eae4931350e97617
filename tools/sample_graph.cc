/*
 * Builds the small object graph that the tool writes, and takes its cycles apart again. Nodes are
 * created through the host, filled in and added to the group, then linked to one another. Because
 * the links form a cycle of references, a caller has to pass the group to untie before the module
 * is unloaded.
 */
#include "tools/sample_graph.h"

namespace stmtool {

using namespace tarn;
using samples::XSampleGroup;
using samples::XSampleGroupRef;
using samples::XSampleNode;
using samples::XSampleNodeRef;

SampleGraph makeSampleGraph(ToolHost& host) {
  struct NodeValues {
    INT32 value;
    const char16_t* label;
  };
  SampleGraph graph;
  graph.group = host.create<XSampleGroup>(samples::kGroupServiceName, "XSampleGroup");
  for (NodeValues values : {NodeValues{1, u"alpha"}, NodeValues{2, u"beta"}, NodeValues{3, u"gamma"}}) {
    XSampleNodeRef node = host.create<XSampleNode>(samples::kNodeServiceName, "XSampleNode");
    node->setValue(values.value);
    node->setLabel(OUString(values.label));
    graph.group->addMember(XPersistObjectRef(node, kQuery));
    graph.nodes.push_back(node);
  }
  // The links wait until the loop is over because each needs its target to exist. Nodes 0 and 1
  // now hold each other.
  graph.nodes[0]->setNext(XPersistObjectRef(graph.nodes[1], kQuery));
  graph.nodes[1]->setNext(XPersistObjectRef(graph.nodes[0], kQuery));
  return graph;
}

void untie(const XSampleGroupRef& group) {
  if (!group.is()) return;
  for (INT32 i = 0; i < group->getCount(); ++i) {
    // A member that is not a sample node gives an empty reference from the query and is skipped.
    if (XSampleNodeRef node(group->getMember(i), kQuery); node.is()) node->setNext(XPersistObjectRef());
  }
}

std::string groupSize(tarn::INT32 count) {
  return "group with " + std::to_string(count) + (count == 1 ? " member" : " members");
}

}  // namespace stmtool
