// The readable tree of an object stream, for `stmtool dump` and `stmtool demo`.
//
// The input is a sequence of object records. Each top-level record must be
// whole and valid; the first that is not ends the dump with a one-line fault
// naming its offset. An object's data has a layout that only the object knows,
// so it is scanned: wherever a plausible, fully valid record starts (H >= 12, a
// valid name inside H, H + L inside the enclosing data, and the reader's own
// rules: id >= 0, L >= 0, L = 0 for id 0) a nested record is shown, and every
// other byte is shown in hex runs. The scan costs a bounded amount of work per
// byte, whatever the lengths in the data claim.
//
// The input is read one top-level record at a time: memory holds the record
// being shown (never more than the bytes actually present, whatever its
// lengths say) and the offset and name of up to kMaxRememberedObjects objects
// for the back references that follow.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>

#include "tools/hex.h"

namespace stmtool {

// Records nested deeper than this are shown as bytes, so that a hostile input
// cannot exhaust the stack.
inline constexpr int kMaxRecordDepth = 200;
// New-object records remembered for the back references shown after them.
inline constexpr size_t kMaxRememberedObjects = size_t{1} << 20;

// Appends up to `count` further bytes of the input to `bytes`, fewer only at
// its end; returns the number appended.
using ByteSupply = std::function<size_t(Bytes& bytes, size_t count)>;

// Prints the records of `data` to `out`. Returns true when `data` consists of
// whole, valid records. Otherwise the records before the faulty one are
// printed (and its header, when that could be read), `fault` describes the
// fault with its offset, and the result is false.
bool dumpRecords(std::span<const uint8_t> data, std::ostream& out, std::string& fault);
// Likewise for the bytes that `supply` delivers, read as they are needed.
bool dumpRecords(const ByteSupply& supply, std::ostream& out, std::string& fault);

}  // namespace stmtool
