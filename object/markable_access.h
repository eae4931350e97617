// How an object stream reaches the markable stream in its chain.
//
// Both object streams walk their chain from their neighbour stream to the
// first stream that offers XMarkableStream, passing through streams that offer
// the chain interface `Hop` (XActiveDataSource downwards on the output side,
// XActiveDataSink upwards on the input side), keep what they found until their
// neighbour stream changes, and offer its mark operations as their own.
//
// A record relies on the markable stream found when it began, without a count
// of its own: a markable stream forgotten while records are under way (the
// object being written or read chained the stream anew) is kept until the
// outermost record ends.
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
    if (!candidate.is()) raiseBecause<NotConnectedException>("the chain ends without a markable stream");
    XMarkableStreamRef markable(candidate, kQuery);
    if (markable.is()) return markable;
    Reference<Hop> hop(candidate, kQuery);
    XInterface* identity = candidate->getImplementation();
    if (!hop.is()) {
      raiseBecause<NotConnectedException>("the chain reaches a stream that is neither markable nor passes on");
    }
    if (std::find(passed.begin(), passed.end(), identity) != passed.end()) {
      raiseBecause<NotConnectedException>("the chain loops back on itself before a markable stream");
    }
    passed.push_back(identity);
    candidate = streamBeyond(hop);
  }
}

// The XMarkableStream operations of an object stream, passed on to the
// markable stream of its chain, and the link to that stream. `StreamRef` is
// the type of the object stream's neighbour stream, where the search starts.
template <class Hop, class StreamRef>
class OMarkableAccess : public XMarkableStream {
 public:
  // createMark and jumpToFurthest find the markable stream first
  // (NotConnectedException while unchained or when there is none); the other
  // three throw NotConnectedException until it has been found. Its exceptions
  // pass through.
  INT32 createMark() override { return connectToMarkable()->createMark(); }
  void deleteMark(INT32 mark) override { requireMarkable()->deleteMark(mark); }
  void jumpToMark(INT32 mark) override { requireMarkable()->jumpToMark(mark); }
  void jumpToFurthest() override { connectToMarkable()->jumpToFurthest(); }
  INT32 offsetToMark(INT32 mark) override { return requireMarkable()->offsetToMark(mark); }

 protected:
  // `neighbour` is the object stream's own neighbour member; it outlives this.
  explicit OMarkableAccess(const StreamRef& neighbour) : neighbour(neighbour) {}
  ~OMarkableAccess() = default;

  // The markable stream, found now unless it was found before.
  // NotConnectedException while unchained or when the chain holds none.
  const XMarkableStreamRef& connectToMarkable() {
    if (!markableStream.is()) markableStream = findMarkableStream<Hop>(neighbour);
    return markableStream;
  }
  // The markable stream found before; NotConnectedException when none was.
  const XMarkableStreamRef& requireMarkable() const {
    if (!markableStream.is()) raiseBecause<NotConnectedException>("no markable stream has been found in the chain yet");
    return markableStream;
  }
  // A record's chain: the markable stream found for it, and how often the
  // stream had been unchained when it began. The record relies on that
  // markable stream without a count: it is kept while records are under way.
  struct RecordChain {
    XMarkableStream* markable;
    unsigned unchained;
  };
  RecordChain recordChain(XMarkableStream* markable) const { return {markable, unchainings}; }
  // True when the stream is no longer on the chain of `chain`: it was
  // unchained since (closed, or an empty stream set), or the markable stream
  // found now is not that chain's (another stream was set, and no mark
  // operation found the same markable stream behind it again). Setting the
  // stream that is already set changes nothing.
  bool chainedAnew(const RecordChain& chain) const {
    return unchainedSince(chain) || chain.markable != markableStream.get();
  }
  // True when the stream was unchained since `chain` began: the markable
  // stream of that chain may have been closed meanwhile, which forgets its
  // marks (and may number new ones with their ids).
  bool unchainedSince(const RecordChain& chain) const { return chain.unchained != unchainings; }
  // NotConnectedException when the stream is chained anew since `chain`.
  void requireSameChain(const RecordChain& chain) const {
    if (chainedAnew(chain))
      raiseBecause<NotConnectedException>("the stream was chained anew in the middle of a record");
  }
  // Called before the neighbour stream is set to `stream`: a different stream
  // forgets the markable stream found, so that records never mix two chains;
  // an empty one unchains the stream. Setting the stream already set changes
  // nothing. While records are under way (`recordsUnderway`), the stream
  // forgotten is kept until forgetKeptMarkables, for the records that began
  // on it.
  void neighbourChanging(const StreamRef& stream, bool recordsUnderway) {
    if (stream == neighbour) return;
    if (recordsUnderway && markableStream.is()) forgotten.push_back(std::move(markableStream));
    markableStream.clear();
    if (!stream.is()) ++unchainings;
  }
  // The outermost record has ended: the markable streams forgotten while it
  // ran are no longer relied on.
  void forgetKeptMarkables() { forgotten.clear(); }

 private:
  const StreamRef& neighbour;
  // Empty until found.
  XMarkableStreamRef markableStream;
  // Forgotten while records were under way; kept until the outermost ends.
  std::vector<XMarkableStreamRef> forgotten;
  // How often the neighbour stream became empty.
  unsigned unchainings = 0;
};

}  // namespace stm
