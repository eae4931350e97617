// The internal write entry between the library's own output streams, the
// mirror image of the read side's entry (frame/fast_input.h).
//
// A writing stream whose next stream is one of the library's own byte
// receivers hands its bytes over through OFastOutput instead of a new
// sequence and a virtual writeBytes per value. Each operation does exactly
// what the public calls that it stands for do: the same checks, the same
// calls on the receiver's own neighbours, in the same order and with the
// same bytes, the same exceptions. It spares only the sequence, and takes the
// receiver's mutex once where those calls would take it several times.
//
// The receivers (the pipe and the markable output stream) implement it and
// note their classes with OwnClasses (frame/own_class.h): `of` accepts a
// stream only when the object behind the very pointer a writer would call is
// of one of them. No class of a stream is named here, so the writers need
// none of the receivers' libraries. What a record or a string is stays with
// the object and data streams that own those formats: a receiver knows bytes
// and marks only.
//
// A fast path stands for the public calls step for step. Any call that leaves
// the library (a foreign next stream receiving released bytes, the object
// being written, the service manager) may change the writer's chain, so the
// writer looks at its chain again after every step that may have made one,
// and goes on with the public calls from exactly there when it changed.
#pragma once

#include <cstdint>

#include "frame/own_class.h"
#include "frame/runtime.h"

namespace stm {

class OMarkSteps;

// One step of a run of mark steps (OMarkRun): what the public calls of its
// kind do. Writes take their bytes from the run's bytes. The checks call
// nothing: they let the owner refuse what a record may not do before the
// next call is made (a stream that cannot tell whether its write position
// lies behind the furthest byte, a foreign one, never stops).
struct OMarkStep {
  enum class Kind : uint8_t {
    kStopIfBehind,    // stops the run, `stopped` set, when the write position lies behind the furthest byte
    kCreateMark,      // marks[mark] = createMark()
    kWrite,           // writeBytes of bytes[from, from + count), one call
    kWriteEach,       // writeBytes of each byte of bytes[from, from + count), one call per byte
    kJumpToFurthest,  // jumpToFurthest()
    kDeleteMark,      // deleteMark(marks[mark])
    // A length patched in at a mark: value = offsetToMark(marks[mark]) - from
    // (the run stops there, `stopped` set, when it is negative), then
    // jumpToMark(marks[mark]), writeBytes of the `count` bytes that
    // encode(value) gives, one call, and jumpToFurthest().
    kPatch,
  };
  Kind kind;
  uint8_t mark;
  INT32 from;
  INT32 count;
};

// A step, the members it does not use 0.
constexpr OMarkStep markStep(OMarkStep::Kind kind, uint8_t mark = 0, INT32 from = 0, INT32 count = 0) {
  return OMarkStep{kind, mark, from, count};
}

// A run of mark steps and where it stands. Made by its owner (a writer that
// knows what the steps are for), made step by step by whoever can make the
// next one: the markable stream inside a lease (OMarkSteps::run), or the
// owner through the public calls. Each step is made once, in order; `next`
// and `within` say exactly how far the run has come, also after an
// exception (the step that threw is the one at `next`).
struct OMarkRun {
  static constexpr int kMarks = 4;
  const OMarkStep* steps = nullptr;
  INT32 stepCount = 0;
  const BYTE* bytes = nullptr;
  // Fills `count` bytes at `out` with the encoding of `value`.
  void (*encode)(INT32 value, BYTE* out, INT32 count) = nullptr;
  // The next step to make, and the bytes of a kWriteEach step already
  // written.
  INT32 next = 0;
  INT32 within = 0;
  INT32 marks[kMarks] = {-1, -1, -1, -1};
  // A check stopped the run at `next`, which is left unmade.
  bool stopped = false;

  bool done() const { return stopped || next >= stepCount; }
  // A check's outcome: stops the run when `refused`.
  bool stopWhen(bool refused) {
    stopped = refused;
    return refused;
  }
};

class OFastOutput {
 public:
  // The own classes that offer this entry, by the interface a writer calls:
  // its next stream, and the markable stream that an object stream found.
  using OwnReceivers = OwnClasses<OFastOutput, XOutputStream>;
  using OwnMarkables = OwnClasses<OFastOutput, XMarkableStream>;
  // The internal write entry of `next`, or null when it is foreign.
  static OFastOutput* of(XOutputStream* next) { return OwnReceivers::of(next); }
  // The internal write entry of the markable stream `marks`, or null when it
  // is foreign.
  static OFastOutput* of(XMarkableStream* marks) { return OwnMarkables::of(marks); }

  // writeBytes with a new sequence of the `count` bytes at `bytes`.
  virtual void writeRaw(const BYTE* bytes, INT32 count) = 0;
  // Stands for writeBytes calls that together carry the `count` bytes at
  // `bytes`, made back to back with no other call on this stream between
  // them (one of the orders that such calls may take with other threads).
  // When none of them would call a neighbour and none could fail part way,
  // stores what they would leave and returns true. Otherwise returns false
  // having changed nothing: the caller then makes the calls one by one, and
  // they fail or call out where they would.
  virtual bool writeAsOne(const BYTE* bytes, INT32 count) = 0;

 protected:
  OFastOutput() = default;
  ~OFastOutput() = default;

  // ---- The steps of OMarkSteps, for a stream that offers marks. A stream
  // without marks is never found as a markable stream (`of` with an
  // XMarkableStream), so it never gets a lease; these refuse as if it had
  // no mark.
  friend class OMarkSteps;
  // Takes and gives back the stream's mutex.
  virtual void beginSteps() {}
  virtual void endSteps() {}
  virtual void stepRun(OMarkRun&) { raiseBecause<NotConnectedException>("the stream has no marks"); }
  // beginSteps, stepRun and endSteps at once.
  virtual void stepRunAlone(OMarkRun& run) {
    beginSteps();
    try {
      stepRun(run);
    } catch (...) {
      endSteps();
      throw;
    }
    endSteps();
  }
  virtual bool stepAtFurthest() { return true; }
  virtual bool stepAppendClosed(const BYTE*, INT32, INT32) { return false; }
  virtual bool stepAppendMarked(const BYTE*, INT32, const INT32*, INT32*, INT32) { return false; }
  virtual bool stepCloseQuietly(const OMarkRun&) { return false; }
  virtual void stepAbandonFrom(INT32) {}
};

// Mark steps on a markable output stream of the library's own, made under one
// hold of its mutex: while the lease lives, the stream's mutex is held, so its
// steps follow one another with no call of another thread between them (one
// of the orders that the public calls may take). Each step does exactly what
// the public call of its kind does, with the same exceptions and the same
// calls on the next stream, which a release makes with the mutex held as the
// public calls make it. A lease is only for the library's own steps: it is
// never held across a call into an object or into a foreign stream, nor
// across a write that does not go straight to this stream.
class OMarkSteps {
 public:
  // REQUIRES: `stream` was found by OFastOutput::of(XMarkableStream*).
  explicit OMarkSteps(OFastOutput& stream) : stream(stream) { stream.beginSteps(); }
  ~OMarkSteps() { stream.endSteps(); }
  OMarkSteps(const OMarkSteps&) = delete;
  OMarkSteps& operator=(const OMarkSteps&) = delete;

  // In a lease of `stream` of its own, makes the steps of `steps` from where
  // it stands, in order, until it is done or until a step handed bytes to
  // the next stream: that call left the library and may have changed the
  // chain, so the owner looks at it again before the rest. Writes that
  // follow one another over adjacent bytes are stored in one piece where
  // that is what they leave (OFastOutput::writeAsOne).
  static void runAlone(OFastOutput& stream, OMarkRun& steps) { stream.stepRunAlone(steps); }
  // True when the write position is the furthest byte written: nothing held
  // lies behind it.
  bool atFurthest() { return stream.stepAtFurthest(); }
  // Stands for a run that makes `markCount` marks, writes the `count` bytes
  // at the write position, patches lengths among them and deletes those
  // marks again, when none of its steps can hand anything on: a mark other
  // than the run's own lies at offset 0, the write position is the furthest
  // byte, and the mark ids and the held bytes' room suffice. Then leaves
  // what the run leaves (`markCount` ids used up, `bytes` as they read after
  // the patches appended, the write position after them) and returns true.
  // Otherwise changes nothing and returns false: the owner makes the run.
  bool appendClosed(const BYTE* bytes, INT32 count, INT32 markCount) {
    return stream.stepAppendClosed(bytes, count, markCount);
  }
  // Stands for a run that writes the `count` bytes at the write position,
  // makes a mark where its writes have reached each of the `markCount`
  // `offsets` (ascending, the first 0) and patches lengths among those
  // bytes, when none of its steps can hand anything on: from its first mark
  // on a mark lies at offset 0, the write position is the furthest byte, and
  // the marks and the held bytes' room can be had without failing. Then
  // leaves what the run leaves (the marks made, their ids in `made`, `bytes`
  // as they read after the patches appended, the write position after them)
  // and returns true. Otherwise changes nothing and returns false: the owner
  // makes the run.
  bool appendMarked(const BYTE* bytes, INT32 count, const INT32* offsets, INT32* made, INT32 markCount) {
    return stream.stepAppendMarked(bytes, count, offsets, made, markCount);
  }
  // Makes the whole of `run`, not yet begun, when it is a record's closing
  // run (stop if behind; a patch at its first mark; the deletion of its
  // first and then its second mark) and none of its steps can hand anything
  // on or fail: the write position is the furthest byte, both marks exist,
  // the patched value is not negative, and another mark lies at offset 0
  // and stays. True then, with what the steps leave; otherwise false with
  // nothing changed, and the owner makes the run.
  bool closeQuietly(const OMarkRun& run) { return stream.stepCloseQuietly(run); }
  // Forgets what was begun at mark `mark`: that mark and every later one go,
  // and, when the mark still exists, every byte from its position on, the
  // write position returning there. Nothing is handed on. REQUIRES: the
  // write position was at the furthest byte when `mark` was made.
  void abandonFrom(INT32 mark) { stream.stepAbandonFrom(mark); }

 private:
  OFastOutput& stream;
};

}  // namespace stm
