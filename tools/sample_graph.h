// The graph of sample objects that `stmtool demo` and `stmtool save` write:
// a group of the nodes alpha (value 1), beta (2) and gamma (3), in that
// order; alpha's next is beta and beta's next is alpha, so beta is shared (a
// member and alpha's next) and the two form a cycle; gamma has no next.
#pragma once

#include <string>
#include <vector>

#include "samples/sample_interfaces.h"
#include "tools/tool_host.h"

namespace stmtool {

struct SampleGraph {
  samples::XSampleGroupRef group;
  std::vector<samples::XSampleNodeRef> nodes;  // alpha, beta, gamma: the group's members
};

// A new graph, every object created through `host`'s service manager.
// Throws Failure when the sample services are missing.
SampleGraph makeSampleGraph(ToolHost& host);

// Clears the next of every node among the members of `group` (an empty group
// reference included), so that the node cycles are freed before the host
// unloads their module.
void untie(const samples::XSampleGroupRef& group);

// "group with 1 member", "group with 3 members": a group's size in words.
std::string groupSize(tarn::INT32 count);

}  // namespace stmtool
