// The value tokens of `stmtool encode` and `stmtool decode`.
//
// A token is TYPE:VALUE. `encode` parses tokens into values; `decode` prints
// each value it reads as a token that `encode` accepts and that stands for the
// same bytes (booleans excepted: a byte 02 reads as bool:2, which encodes as
// 01). Every parse failure is a UsageError naming the token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/hex.h"

namespace stmtool {

enum class ValueType { kBool, kByte, kChar, kShort, kLong, kHyper, kFloat, kDouble, kUtf, kBytes };

// One value to write. Only the member that `type` names is meaningful:
// `integer` for bool to hyper (char as its code unit), `single`/`twofold` for
// float/double, `text` for utf, `bytes` for bytes.
struct Value {
  ValueType type = ValueType::kBool;
  int64_t integer = 0;
  float single = 0;
  double twofold = 0;
  std::u16string text;
  Bytes bytes;
};

// Parses an encode token: bool:N byte:N char:XXXX short:N long:N hyper:N
// float:X double:X utf:TEXT utf16:HEX bytes:HEX.
Value parseValueToken(std::string_view token);

// One value to read: its type and, for bytes:N, the count.
struct ReadRequest {
  ValueType type = ValueType::kBool;
  int32_t count = 0;
};

// Parses a decode type: bool byte char short long hyper float double utf
// (also utf16) bytes:N.
ReadRequest parseReadRequest(std::string_view word);

// Tokens as decode prints them.
std::string formatFloat(float value);                // shortest decimal that reads back; NaN as 0x + bit image
std::string formatDouble(double value);              // likewise, 16 hex digits for NaN
std::string formatUnits(std::u16string_view units);  // four hex digits per unit
std::string formatUnit(char16_t unit);               // four hex digits

// The UTF-16 units of UTF-8 `text`; refuses malformed UTF-8 (over-long forms,
// encoded surrogates, code points beyond U+10FFFF, cut sequences).
std::u16string utf16FromUtf8(std::string_view text, std::string_view token);

// `text` for a one-line message: control characters, and with `escapeHigh`
// every byte from 0x80 up, as \xNN.
std::string shown(std::string_view text, bool escapeHigh = false);

// `units` as UTF-8 for a terminal: quotes, backslashes and control characters
// escaped, an unpaired surrogate as \uXXXX.
std::string displayText(std::u16string_view units);

}  // namespace stmtool
