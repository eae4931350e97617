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

#include "frame/own_class.h"
#include "frame/runtime.h"

namespace stm {

class OMarkSteps;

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
  virtual INT32 stepCreateMark() { raise<NotConnectedException>(); }
  virtual void stepDeleteMark(INT32) { raise<NotConnectedException>(); }
  virtual void stepJumpToMark(INT32) { raise<NotConnectedException>(); }
  virtual void stepJumpToFurthest() { raise<NotConnectedException>(); }
  virtual INT32 stepOffsetToMark(INT32) { raise<NotConnectedException>(); }
  virtual void stepWrite(const BYTE*, INT32) { raise<NotConnectedException>(); }
  virtual bool stepWriteAsOne(const BYTE*, INT32) { return false; }
  virtual bool stepAtFurthest() { return true; }
  virtual void stepAbandonFrom(INT32) {}
  // True when a step since beginSteps handed bytes to the next stream.
  virtual bool stepsCalledOut() { return false; }
};

// Mark steps on a markable output stream of the library's own, made under one
// hold of its mutex: while the lease lives, the stream's mutex is held, so its
// steps follow one another with no call of another thread between them (one
// of the orders that the public calls may take). Each step does exactly what
// the public call of its name does, with the same exceptions and the same
// calls on the next stream, which a release makes with the mutex held as the
// public calls make it. After a step that handed bytes to the next stream
// (calledOut()), the holder ends the lease and looks at its chain again
// before the next step. A lease is only for the library's own steps: it is
// never held across a call into an object or into a foreign stream, nor
// across a write that does not go straight to this stream.
class OMarkSteps {
 public:
  // REQUIRES: `stream` was found by OFastOutput::of(XMarkableStream*).
  explicit OMarkSteps(OFastOutput& stream) : stream(stream) { stream.beginSteps(); }
  ~OMarkSteps() { stream.endSteps(); }
  OMarkSteps(const OMarkSteps&) = delete;
  OMarkSteps& operator=(const OMarkSteps&) = delete;

  // The XMarkableStream operations.
  INT32 createMark() { return stream.stepCreateMark(); }
  void deleteMark(INT32 mark) { stream.stepDeleteMark(mark); }
  void jumpToMark(INT32 mark) { stream.stepJumpToMark(mark); }
  void jumpToFurthest() { stream.stepJumpToFurthest(); }
  INT32 offsetToMark(INT32 mark) { return stream.stepOffsetToMark(mark); }
  // writeBytes with the `count` bytes at `bytes`.
  void writeBytes(const BYTE* bytes, INT32 count) { stream.stepWrite(bytes, count); }
  // OFastOutput::writeAsOne, inside the lease.
  bool writeAsOne(const BYTE* bytes, INT32 count) { return stream.stepWriteAsOne(bytes, count); }
  // True when the write position is the furthest byte written: nothing held
  // lies behind it.
  bool atFurthest() { return stream.stepAtFurthest(); }
  // Forgets what was begun at mark `mark`: that mark and every later one go,
  // and, when the mark still exists, every byte from its position on, the
  // write position returning there. Nothing is handed on. REQUIRES: the
  // write position was at the furthest byte when `mark` was made.
  void abandonFrom(INT32 mark) { stream.stepAbandonFrom(mark); }
  // True when a step of this lease handed bytes to the next stream.
  bool calledOut() { return stream.stepsCalledOut(); }

 private:
  OFastOutput& stream;
};

}  // namespace stm
