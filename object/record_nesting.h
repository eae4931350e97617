// How deep object records may nest inside object data.
//
// A record nested in an object's data is written by a writeObject inside that
// object's write and read by a readObject inside its read, so the depth of
// nesting is a depth of the call stack. Data from outside can nest as deep as
// its size allows; bounded here, too deep a record is refused with
// WrongFormatException instead of exhausting the stack. Writer and reader
// share the bound, so nothing written is refused when read back.
//
// The records inside an outermost record rely on what it holds, without
// counts of their own; it lets go of that as the last thing its call does.
#pragma once

#include "tarn/types.h"

namespace stm {

// Records nest at most this deep, the outermost record being level 1.
inline constexpr tarn::INT32 kMaxRecordNesting = 1000;

// Counts one level of nesting for a scope, also when it is left by an exception.
class NestingLevel {
 public:
  explicit NestingLevel(tarn::INT32& depth) : counter(depth) { ++counter; }
  ~NestingLevel() { --counter; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;

 private:
  tarn::INT32& counter;
};

// The outermost record's hold on what the records inside it rely on. Made
// before the record's NestingLevel, it is left after everything else in the
// record's call: when that call is the stream's outermost record, it then
// calls `stream.outermostRecordEnded()`, which lets go of it all (and may
// let the stream itself go).
template <class Stream>
class OutermostRecord {
 public:
  explicit OutermostRecord(Stream& stream) : stream(stream), outermost(stream.nesting == 0) {}
  ~OutermostRecord() {
    if (outermost) stream.outermostRecordEnded();
  }
  OutermostRecord(const OutermostRecord&) = delete;
  OutermostRecord& operator=(const OutermostRecord&) = delete;

 private:
  Stream& stream;
  const bool outermost;
};

}  // namespace stm
