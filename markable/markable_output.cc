#include "markable/markable_output.h"

#include <new>

namespace stm {

namespace {

[[noreturn]] void raiseNotChained() { raiseBecause<NotConnectedException>("no output stream is set"); }

}  // namespace

// The implementation name lacks the "comp" segment that the other six have, on
// purpose: hosts look the stream up by exactly this name.
STM_DEFINE_SERVICE(OMarkableOutputStream, u"com.brix.quill.extensions.stm.MarkableOutputStream",
                   u"com.brix.quill.io.MarkableOutputStream", XOutputStream, XActiveDataSource, XMarkableStream,
                   XConnectable, XServiceInfo)

// Holds the mutex for a scope and, on every exit, publishes passingThrough()
// for the lock-free path of writeBytes, so that path never looks at the marks
// or the buffer themselves.
class SCOPED_CAPABILITY OMarkableOutputStream::Locked {
 public:
  explicit Locked(OMarkableOutputStream& stream) ACQUIRE(stream.mutex) : stream(stream) { stream.mutex.acquire(); }
  ~Locked() RELEASE() {
    stream.publishPassingThrough();
    stream.mutex.release();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  OMarkableOutputStream& stream;
};

namespace {
// The library's own writers reach the stream as their next stream and as the
// markable stream of an object stream's chain.
const OFastOutput::OwnReceivers::Note<OMarkableOutputStream> kAsReceiver;
const OFastOutput::OwnMarkables::Note<OMarkableOutputStream> kAsMarkable;
}  // namespace

OMarkableOutputStream::OMarkableOutputStream(const XMultiServiceFactoryRef& serviceManager)
    : OServiceObject(serviceManager, OMarkableOutputStream_serviceClass) {}

// Held bytes are dropped, never handed on.
OMarkableOutputStream::~OMarkableOutputStream() = default;

bool OMarkableOutputStream::queryInterface(const Uik& key, XInterfaceRef& out) {
  return answerQuery<XOutputStream, XMarkableStream, XActiveDataSource, XConnectable, XServiceInfo>(key, out, this) ||
         OWeakObject::queryInterface(key, out);
}

void OMarkableOutputStream::writeBytes(const Sequence<BYTE>& data) {
  if (!chained.load(std::memory_order_acquire)) raiseNotChained();
  if (passingThroughSeen.load(std::memory_order_acquire)) {
    nextStream->writeBytes(data);
    return;
  }
  Locked locked(*this);
  if (passingThrough()) {
    // The last mark went while this call waited for the mutex.
    nextStream->writeBytes(data);
    return;
  }
  storeAndRelease(data.getConstArray(), data.getLen());
}

void OMarkableOutputStream::closeOutput() {
  if (!chained.load(std::memory_order_acquire)) raiseNotChained();
  // Clearing the links may drop the last other reference to this object.
  XInterfaceRef keepAlive(static_cast<OWeakObject*>(this));
  Locked locked(*this);
  marks.clear();
  position = held.getSize();
  checkMarksAndFlush();
  // The next stream may have unchained this one from inside the release.
  if (!nextStream.is()) raiseNotChained();
  // A release without memory for its sequence left bytes held; the next
  // stream is not closed before them.
  if (held.getSize() > 0) throw std::bad_alloc();
  nextStream->closeOutput();
  setOutputStream(XOutputStreamRef());
  setPredecessor(XConnectableRef());
  setSuccessor(XConnectableRef());
}

INT32 OMarkableOutputStream::createMark() {
  Locked locked(*this);
  return marks.create(position);
}

void OMarkableOutputStream::deleteMark(INT32 mark) {
  Locked locked(*this);
  deleteMarkLocked(mark);
}

void OMarkableOutputStream::jumpToMark(INT32 mark) {
  Locked locked(*this);
  jumpToMarkLocked(mark);
}

void OMarkableOutputStream::jumpToFurthest() {
  Locked locked(*this);
  jumpToFurthestLocked();
}

INT32 OMarkableOutputStream::offsetToMark(INT32 mark) {
  Locked locked(*this);
  return offsetToMarkLocked(mark);
}

void OMarkableOutputStream::setOutputStream(const XOutputStreamRef& stream) {
  if (!(stream == nextStream)) {
    nextStream = stream;
    setSuccessor(XConnectableRef(nextStream, kQuery));
  }
  chained.store(nextStream.is(), std::memory_order_release);
}

void OMarkableOutputStream::release(INT32 n) {
  // Nothing changes before the next stream has taken the bytes: if it throws,
  // they stay held and positions stay where they are. Without memory for
  // their sequence they stay held too, and go with the next release: the
  // call that released has done all it does besides.
  Sequence<BYTE> bytes;
  try {
    bytes = held.front(n);
  } catch (const std::bad_alloc&) {
    return;
  }
  calledOut = true;
  nextStream->writeBytes(bytes);
  held.forgetFromStart(n);
  position -= n;
  marks.shiftDown(n);
}

void OMarkableOutputStream::forward(const BYTE* bytes, INT32 count) {
  nextStream->writeBytes(Sequence<BYTE>(bytes, count));
}

void OMarkableOutputStream::storeLocked(const BYTE* bytes, INT32 count) {
  held.writeAt(position, bytes, count);
  position += count;
}

void OMarkableOutputStream::storeAndRelease(const BYTE* bytes, INT32 count) {
  const INT32 before = position;
  const bool appends = position == held.getSize();
  storeLocked(bytes, count);
  try {
    checkMarksAndFlush();
  } catch (...) {
    // The next stream refused the release, which changed nothing. Bytes
    // added at the end are taken back, so that the call has had no effect;
    // bytes written over held ones stay, what they replaced being gone.
    if (appends) {
      held.forgetFromEnd(count);
      position = before;
    }
    throw;
  }
}

void OMarkableOutputStream::writeRaw(const BYTE* bytes, INT32 count) {
  if (!chained.load(std::memory_order_acquire)) raiseNotChained();
  if (passingThroughSeen.load(std::memory_order_acquire)) {
    forward(bytes, count);
    return;
  }
  Locked locked(*this);
  if (passingThrough()) {
    forward(bytes, count);
    return;
  }
  storeAndRelease(bytes, count);
}

bool OMarkableOutputStream::writeAsOne(const BYTE* bytes, INT32 count) {
  Locked locked(*this);
  return writeAsOneLocked(bytes, count);
}

bool OMarkableOutputStream::writeAsOneLocked(const BYTE* bytes, INT32 count) {
  // A mark at offset 0 keeps every release of the separate writes empty, so
  // storing them in one piece leaves the same bytes and positions and calls
  // nobody. Unchained, the first of them would fail.
  if (!quietLocked()) return false;
  try {
    storeLocked(bytes, count);
  } catch (const BufferSizeExceededException&) {
    return false;  // nothing was stored: the separate writes store what fits
  }
  return true;
}

void OMarkableOutputStream::deleteMarkLocked(INT32 mark) {
  const std::optional<INT32> at = marks.positionOf(mark);
  if (!at) raiseUnknownMark(mark);
  marks.remove(mark);
  try {
    checkMarksAndFlush();
  } catch (...) {
    // The next stream refused the release, which changed nothing: with the
    // mark back the call has had no effect, and can be made again.
    marks.restore(mark, *at);
    throw;
  }
}

void OMarkableOutputStream::jumpToFurthestLocked() {
  position = held.getSize();
  checkMarksAndFlush();
}

void OMarkableOutputStream::writeLocked(const BYTE* bytes, INT32 count) {
  if (!chained.load(std::memory_order_acquire)) raiseNotChained();
  if (passingThrough()) {
    calledOut = true;
    publishPassingThrough();
    mutex.release();
    try {
      forward(bytes, count);
    } catch (...) {
      mutex.acquire();
      throw;
    }
    mutex.acquire();
    return;
  }
  storeAndRelease(bytes, count);
}

void OMarkableOutputStream::beginSteps() { mutex.acquire(); }

void OMarkableOutputStream::stepRunAlone(OMarkRun& run) {
  Locked locked(*this);
  stepRun(run);
}

void OMarkableOutputStream::endSteps() {
  publishPassingThrough();
  mutex.release();
}

namespace {

bool isWrite(const OMarkStep& step) {
  return step.kind == OMarkStep::Kind::kWrite || step.kind == OMarkStep::Kind::kWriteEach;
}

}  // namespace

bool OMarkableOutputStream::quietLocked() const {
  return chained.load(std::memory_order_relaxed) && !marks.empty() && marks.smallestPosition(kMaxInt32) == 0;
}

void OMarkableOutputStream::stepRun(OMarkRun& run) {
  using Kind = OMarkStep::Kind;
  // Where the run stands, kept in `run` on every way out (an exception
  // included): the step at `next` is the one not yet made.
  struct Progress {
    OMarkRun& run;
    INT32 next;
    ~Progress() { run.next = next; }
  } at{run, run.next};
  const OMarkStep* const steps = run.steps;
  const INT32 count = run.stepCount;
  // While a mark lies at offset 0, no write and no jumpToFurthest can hand
  // anything on, and the stream stays chained: they are stores and moves
  // alone, and writes over adjacent bytes are one store. Otherwise a step
  // that may call the next stream ends the run after it (calledOut).
  bool quiet = quietLocked();
  calledOut = false;
  while (at.next < count) {
    const OMarkStep& step = steps[at.next];
    switch (step.kind) {
      case Kind::kStopIfBehind:
        if (run.stopWhen(position != held.getSize())) return;
        break;
      case Kind::kCreateMark:
        run.marks[step.mark] = marks.create(position);
        if (!quiet) quiet = quietLocked();
        break;
      case Kind::kWrite:
      case Kind::kWriteEach: {
        if (quiet && run.within == 0) {
          INT32 last = at.next;
          INT32 end = step.from + step.count;
          while (last + 1 < count && isWrite(steps[last + 1]) && steps[last + 1].from == end) {
            ++last;
            end += steps[last].count;
          }
          try {
            storeLocked(run.bytes + step.from, end - step.from);
            at.next = last;
            break;
          } catch (const BufferSizeExceededException&) {
            // Nothing was stored: the writes one by one store what fits.
          }
        }
        if (step.kind == Kind::kWrite) {
          writeLocked(run.bytes + step.from, step.count);
        } else {
          writeLocked(run.bytes + step.from + run.within, 1);
          if (++run.within < step.count) {
            if (calledOut) return;
            continue;  // the same step, at its next byte
          }
          run.within = 0;
        }
        if (calledOut) {
          ++at.next;
          return;
        }
        break;
      }
      case Kind::kJumpToFurthest:
        if (quiet) {
          position = held.getSize();
          break;
        }
        jumpToFurthestLocked();
        if (calledOut) {
          ++at.next;
          return;
        }
        break;
      case Kind::kDeleteMark:
        deleteMarkLocked(run.marks[step.mark]);
        if (calledOut) {
          ++at.next;
          return;
        }
        quiet = quietLocked();
        break;
      case Kind::kPatch: {
        const INT32 markAt = marks.markPosition(run.marks[step.mark]);
        const INT32 value = position - markAt - step.from;
        if (run.stopWhen(value < 0)) return;
        BYTE bytes[sizeof(INT32)];
        // A patched length is 2 or 4 bytes.
        const INT32 size = std::clamp<INT32>(step.count, 0, sizeof bytes);
        run.encode(value, bytes, size);
        position = markAt;
        if (quiet) {
          storeLocked(bytes, size);
          position = held.getSize();
          break;
        }
        // A release of the write has called out; jumpToFurthest is a mark
        // step on this stream whatever the chain is now.
        writeLocked(bytes, size);
        jumpToFurthestLocked();
        if (calledOut) {
          ++at.next;
          return;
        }
        break;
      }
    }
    ++at.next;
  }
}

bool OMarkableOutputStream::stepAppendClosed(const BYTE* bytes, INT32 count, INT32 markCount) {
  // While a mark lies at offset 0, the run's writes and patches are stores,
  // and deleting its own marks releases nothing.
  if (!quietLocked() || position != held.getSize() || !marks.idsLeft(markCount) || !held.roomFor(count)) return false;
  marks.passIds(markCount);
  held.appendInPlace(bytes, count);
  position += count;
  return true;
}

bool OMarkableOutputStream::stepAppendMarked(const BYTE* bytes, INT32 count, const INT32* offsets, INT32* made,
                                             INT32 markCount) {
  // Quiet from the first mark on, which the first step makes: there is a
  // mark at offset 0 already, or that mark is made at offset 0.
  const bool quietFromFirst =
      quietLocked() || (chained.load(std::memory_order_relaxed) && position == 0 && offsets[0] == 0);
  if (!quietFromFirst || position != held.getSize() || !held.roomFor(count) ||
      !marks.createsInPlace(markCount, position)) {
    return false;
  }
  for (INT32 i = 0; i < markCount; ++i) made[i] = marks.create(position + offsets[i]);
  held.appendInPlace(bytes, count);
  position += count;
  return true;
}

bool OMarkableOutputStream::stepCloseQuietly(const OMarkRun& run) {
  using Kind = OMarkStep::Kind;
  const OMarkStep* const steps = run.steps;
  if (run.next != 0 || run.within != 0 || run.stepCount != 4 || steps[0].kind != Kind::kStopIfBehind ||
      steps[1].kind != Kind::kPatch || steps[2].kind != Kind::kDeleteMark || steps[2].mark != steps[1].mark ||
      steps[3].kind != Kind::kDeleteMark) {
    return false;
  }
  const INT32 patched = run.marks[steps[2].mark];
  const INT32 other = run.marks[steps[3].mark];
  // With another mark at offset 0 staying, the patch is a store and neither
  // deletion releases anything.
  if (!chained.load(std::memory_order_relaxed) || position != held.getSize() ||
      !marks.otherMarkAtStart(patched, other)) {
    return false;
  }
  const std::optional<INT32> at = marks.positionOf(patched);
  if (!at || !marks.positionOf(other)) return false;
  const INT32 value = position - *at - steps[1].from;
  BYTE bytes[sizeof(INT32)];
  const INT32 size = std::clamp<INT32>(steps[1].count, 0, sizeof bytes);
  // Not negative: the patched bytes lie among those held.
  if (value < 0 || *at + size > held.getSize()) return false;
  run.encode(value, bytes, size);
  held.writeAt(*at, bytes, size);
  marks.remove(patched);
  marks.remove(other);
  return true;
}

void OMarkableOutputStream::stepAbandonFrom(INT32 mark) {
  const std::optional<INT32> start = marks.positionOf(mark);
  marks.removeFrom(mark);
  if (!start) return;
  held.forgetFromEnd(held.getSize() - *start);
  position = *start;
}

void OMarkableOutputStream::publishPassingThrough() {
  passingThroughSeen.store(passingThrough(), std::memory_order_release);
}

}  // namespace stm
