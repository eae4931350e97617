// The search of an object stream for the markable stream in its chain.
//
// Both object streams walk their chain from their neighbour stream to the
// first stream that offers XMarkableStream, passing through streams that offer
// the chain interface `Hop` (XActiveDataSource downwards on the output side,
// XActiveDataSink upwards on the input side).
#pragma once

#include <algorithm>
#include <vector>

#include "frame/runtime.h"

namespace stm {

inline XOutputStreamRef streamBeyond(const XActiveDataSourceRef& source) { return source->getOutputStream(); }
inline XInputStreamRef streamBeyond(const XActiveDataSinkRef& sink) { return sink->getInputStream(); }

// The first XMarkableStream from `candidate` on. Throws NotConnectedException
// at the end of the chain, at a stream that offers neither XMarkableStream nor
// `Hop`, and at a chain that loops back on itself (which would otherwise be
// walked for ever).
template <class Hop, class StreamRef>
XMarkableStreamRef findMarkableStream(StreamRef candidate) {
  std::vector<XInterface*> passed;
  for (;;) {
    if (!candidate.is()) raise<NotConnectedException>();
    XMarkableStreamRef markable(candidate, kQuery);
    if (markable.is()) return markable;
    Reference<Hop> hop(candidate, kQuery);
    XInterface* identity = candidate->getImplementation();
    if (!hop.is() || std::find(passed.begin(), passed.end(), identity) != passed.end()) {
      raise<NotConnectedException>();
    }
    passed.push_back(identity);
    candidate = streamBeyond(hop);
  }
}

}  // namespace stm
