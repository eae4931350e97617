// The internal read entry between the library's own input streams, the
// mirror image of the write side's entry (frame/fast_output.h).
//
// A reading stream whose source is one of the library's own streams reads
// through OFastInput instead of a new sequence and a virtual readBytes per
// value. Each operation does exactly what the readBytes calls that it stands
// for do: the same requests reach the source's own neighbours, in the same
// order and with the same counts, the same bytes are consumed, the same
// exceptions come out, and a read blocks where readBytes would block. Only
// where the delivered bytes go differs, which no neighbour can see.
//
// The sources (the pipe and the markable input stream) implement it and note
// their classes with OwnClasses (frame/own_class.h): `of` accepts a stream
// only when the object behind the very pointer a reader would call is of one
// of them. No class of a stream is named here, so the readers need none of
// the sources' libraries. What a string or a record is stays with the data
// and object streams that own those formats: a source knows bytes and marks
// only.
//
// A fast path stands for the readBytes calls step for step. A call that
// leaves the library (a foreign source's readBytes, the object being read,
// the service manager) may change the reader's chain, so the reader looks at
// its chain again after every call that may have made one. A lease of steps
// (OReadSteps) calls nobody outside the library, ever.
#pragma once

#include "frame/own_class.h"
#include "frame/runtime.h"

namespace stm {

class OReadSteps;

class OFastInput {
 public:
  // The own classes that offer this entry, by the interface a reader calls:
  // its source, and the markable stream that an object stream found.
  using OwnSources = OwnClasses<OFastInput, XInputStream>;
  using OwnMarkables = OwnClasses<OFastInput, XMarkableStream>;
  // The internal read entry of `source`, or null when it is foreign.
  static OFastInput* of(XInputStream* source) { return OwnSources::of(source); }
  // The internal read entry of the markable stream `marks`, or null when it
  // is foreign.
  static OFastInput* of(XMarkableStream* marks) { return OwnMarkables::of(marks); }

  // What readBytes(data, size) with a new sequence of `size` zero bytes
  // does, the bytes delivered going to `out`. True when the read delivered
  // exactly `size` bytes (a source that reports `size` but hands over fewer
  // counts as short, as it does for the data stream's typed reads); the
  // bytes consumed by a short read are consumed all the same.
  // REQUIRES: size > 0.
  virtual bool readWhole(BYTE* out, INT32 size) = 0;
  // readWhole when all `size` bytes are waiting, so that readBytes would
  // hand them out at once without asking a neighbour outside the library:
  // true, the bytes in `out` and consumed. False, with nothing taken,
  // otherwise. Never waits and never calls out. REQUIRES: size > 0.
  virtual bool takeWaiting(BYTE* out, INT32 size) = 0;

 protected:
  OFastInput() = default;
  ~OFastInput() = default;

  // ---- The steps of OReadSteps. The mark steps are for a stream that
  // offers marks; a stream without marks is never found as a markable stream
  // (`of` with an XMarkableStream), so it never gets them.
  friend class OReadSteps;
  virtual void beginSteps() = 0;
  virtual void endSteps() = 0;
  virtual const BYTE* stepPeek(INT32& length) = 0;
  virtual void stepTake(INT32 count) = 0;
  virtual INT32 stepWaiting() = 0;
  virtual INT32 stepCreateMark() { raiseBecause<NotConnectedException>("the stream has no marks"); }
  virtual INT32 stepOffsetToMark(INT32) { raiseBecause<NotConnectedException>("the stream has no marks"); }
  virtual void stepDeleteMark(INT32) { raiseBecause<NotConnectedException>("the stream has no marks"); }
};

// Reading steps on a source of the library's own, made under one hold of its
// mutex (and of its own source's, when it reaches into that): while the lease
// lives, the steps follow one another with no call of another thread between
// them, one of the orders that the readBytes calls they stand for may take.
// A lease never waits and never calls a neighbour outside the library: what
// it cannot do that way, the reader does after it, through the public calls.
// It is only for the library's own code: never held across a call into an
// object, the service manager or a foreign stream.
class OReadSteps {
 public:
  explicit OReadSteps(OFastInput& source) : source(source) { source.beginSteps(); }
  ~OReadSteps() { source.endSteps(); }
  OReadSteps(const OReadSteps&) = delete;
  OReadSteps& operator=(const OReadSteps&) = delete;

  // The next bytes that readBytes calls made now, back to back, would hand
  // out without waiting and without asking a neighbour outside the library:
  // where they begin, and in `length` how many of them lie in one piece
  // (0: none, and the reader makes its next request itself). Reading them
  // consumes nothing.
  const BYTE* peek(INT32& length) { return source.stepPeek(length); }
  // Consumes the first `count` bytes that peek showed, as readBytes calls
  // of those bytes would, back to back. REQUIRES: count <= the length peek
  // gave, and no other step since.
  void take(INT32 count) { source.stepTake(count); }
  // At least as many bytes as peek and take, back to back, would show now,
  // and no more than the source and its own sources hold: a bound for
  // sizing what the reader makes of them, never a promise that they can all
  // be taken. Consumes nothing.
  INT32 waiting() { return source.stepWaiting(); }
  // The XMarkableStream operations, for a markable stream's lease.
  INT32 createMark() { return source.stepCreateMark(); }
  INT32 offsetToMark(INT32 mark) { return source.stepOffsetToMark(mark); }
  void deleteMark(INT32 mark) { source.stepDeleteMark(mark); }

 private:
  OFastInput& source;
};

}  // namespace stm
