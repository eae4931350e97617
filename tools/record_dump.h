// The readable tree of an object stream, for `stmtool dump` and `stmtool demo`.
//
// The input is a sequence of object records. Each top-level record must be
// whole and valid; the first that is not ends the dump with a one-line fault
// naming its offset. An object's data has a layout that only the object knows,
// so it is scanned: wherever a plausible, fully valid record starts (H >= 12, a
// valid name inside H, H + L inside the enclosing data, and the reader's own
// rules: id >= 0, L >= 0, L = 0 for id 0) a nested record is shown, and every
// other byte is shown in hex runs. Nothing is allocated by a length read from
// the input: lengths are only compared with the bytes actually present.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>

namespace stmtool {

// Records nested deeper than this are shown as bytes, so that a hostile input
// cannot exhaust the stack.
inline constexpr int kMaxRecordDepth = 200;

// Prints the records of `data` to `out`. Returns true when `data` consists of
// whole, valid records. Otherwise the records before the faulty one are
// printed (and its header, when that could be read), `fault` describes the
// fault with its offset, and the result is false.
bool dumpRecords(std::span<const uint8_t> data, std::ostream& out, std::string& fault);

}  // namespace stmtool
