// Hex text in and out, and whole-input reading, for stmtool.
//
// Hex output is lowercase. Hex input ignores white space and accepts either
// letter case; anything else is a UsageError that names the character and its
// position, as is an odd number of digits.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stmtool {

using Bytes = std::vector<uint8_t>;

// "0012ff": two digits per byte, nothing between them.
std::string toHex(std::span<const uint8_t> bytes);
// "00 12 ff": two digits per byte, one space between bytes.
std::string toSpacedHex(std::span<const uint8_t> bytes);

// The value of hex digit `c`, or -1.
int hexDigitValue(char c);

// The bytes that hex `text` spells. `source` names the text in messages, for
// example "standard input". Throws UsageError.
Bytes parseHex(std::string_view text, std::string_view source);

// Everything that `in` delivers, as raw bytes.
Bytes readAll(std::istream& in);

// A classic hex dump: per line the decimal offset, 16 bytes in hex and their
// printable ASCII; `indent` spaces before each line.
void printHexDump(std::ostream& out, std::span<const uint8_t> bytes, int indent);

}  // namespace stmtool

namespace stmtool {

// The bytes of an input: raw as they come when `raw`, else the hex text that
// `in` holds (white space ignored). `source` names the input in messages.
Bytes readInput(std::istream& in, bool raw, std::string_view source);

}  // namespace stmtool
