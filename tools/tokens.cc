/*
 * Converts between command-line words and typed values, and makes text fit for the terminal.
 * parseValueToken splits a TYPE:VALUE word at its colon and gives the value part to the parser for
 * that type, together with the whole token so that a refusal can quote it; parseReadRequest
 * handles words that name a type to read. Input found bad here ends in a UsageError, so a returned
 * value is already within its type's range. The format functions go the other way, and the display
 * functions escape what a terminal should not receive raw. No state is kept between calls.
 */
#include "tools/tokens.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tarn/oustring.h"
#include "tools/cli.h"

namespace stmtool {
namespace {

// `text` between single quotes. (Built by appending: GCC 12 at -O3 warns
// falsely about the operator+ of a literal and a temporary string.)
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.append(1, '\'').append(text).append(1, '\'');
  return out;
}

struct IntegerType {
  const char* name;
  int64_t min;
  int64_t max;
  int bits;  // width of the bit image that unsigned hex may spell
};

// A bool takes any byte value, not just 0 and 1. The `bits` member matters only for types with a
// negative `min`, since the others have no separate bit image.
constexpr IntegerType kBoolType{"bool", 0, 255, 8};
constexpr IntegerType kByteType{"byte", 0, 255, 8};
constexpr IntegerType kShortType{"short", INT16_MIN, INT16_MAX, 16};
constexpr IntegerType kLongType{"long", INT32_MIN, INT32_MAX, 32};
constexpr IntegerType kHyperType{"hyper", INT64_MIN, INT64_MAX, 64};
constexpr IntegerType kCountType{"count", 0, INT32_MAX, 31};

// Never returns, so callers need no code after it. Set `escapeHigh` when the token may not be
// valid UTF-8; otherwise its high bytes go into the message as they are.
[[noreturn]] void refuse(std::string_view token, const std::string& why, bool escapeHigh = false) {
  throw UsageError(quoted(shown(token, escapeHigh)) + ": " + why);
}

bool startsWithHexPrefix(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

std::string hexString(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string describeRange(const IntegerType& type) {
  // Shifting a 64-bit value by 64 is undefined, so the 64-bit image is spelled out. For short the
  // result is 0xffff.
  uint64_t image = type.bits == 64 ? UINT64_MAX : (uint64_t{1} << type.bits) - 1;
  std::string s = std::to_string(type.min) + " to " + std::to_string(type.max);
  if (type.min < 0) s += ", or 0x0 to " + hexString(image) + " as a bit image";
  return s;
}

// Decimal or 0x hex, with an optional sign. Unsigned hex of a signed type is
// its two's-complement bit image: short:0xfffe is -2.
int64_t parseInteger(std::string_view text, const IntegerType& type, std::string_view token) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool hex = startsWithHexPrefix(s);
  if (hex) s.remove_prefix(2);
  // Catches an empty value as well as a bare "-" or "0x".
  if (s.empty()) refuse(token, "a " + std::string(type.name) + " value needs digits");
  uint64_t magnitude = 0;
  // Overflow is only noted in the loop, so that a bad digit further on is still reported as such
  // rather than as a range error.
  bool overflow = false;
  for (char c : s) {
    int digit = hex ? hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) refuse(token, quoted(shown(text)) + " is not a " + (hex ? "hex" : "decimal") + " integer");
    uint64_t base = hex ? 16 : 10;
    // Tested before multiplying, because afterwards the wrapped value would look valid. For
    // 18446744073709551616 the last digit is 6 and the limit is 1844674407370955160; the magnitude
    // so far ends in 161, so it overflows.
    if (magnitude > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) overflow = true;
    magnitude = magnitude * base + static_cast<uint64_t>(digit);
  }
  std::string outOfRange = shown(text) + " is out of range for " + type.name + " (" + describeRange(type) + ")";
  if (overflow) refuse(token, outOfRange);
  // Only hex without a minus sign is a bit image: short:0xfffe and short:+0xfffe are both -2,
  // while short:-0x2 is -2 by ordinary negation.
  if (hex && !negative && type.min < 0) {
    uint64_t image = type.bits == 64 ? UINT64_MAX : (uint64_t{1} << type.bits) - 1;
    if (magnitude > image) refuse(token, outOfRange);
    if (type.bits == 64) return static_cast<int64_t>(magnitude);
    int64_t v = static_cast<int64_t>(magnitude);
    // For short, 0xfffe is 65534, above 32767, so 65536 is subtracted to give -2; 0x7fff stays
    // 32767.
    return v > type.max ? v - (int64_t{1} << type.bits) : v;
  }
  if (negative) {
    if (magnitude > uint64_t{1} << 63) refuse(token, outOfRange);
    // 2^63 does not fit in int64_t, so the lowest hyper value cannot be reached by negating a
    // positive one and is returned directly.
    int64_t v = magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    if (v < type.min) refuse(token, outOfRange);
    return v;
  }
  if (magnitude > static_cast<uint64_t>(type.max)) refuse(token, outOfRange);
  return static_cast<int64_t>(magnitude);
}

// The bit image of `digits` hex digits after "0x", or a decimal through
// from_chars. A decimal that overflows to infinity or underflows to zero is
// refused rather than rounded silently.
template <class F, class Bits>
F parseFloating(std::string_view text, std::string_view token, const char* typeName) {
  constexpr size_t kDigits = sizeof(Bits) * 2;
  if (startsWithHexPrefix(text)) {
    std::string_view digits = text.substr(2);
    // The full width is required so that a shortened image is not silently padded with zeros: a
    // float needs 8 digits, as in 0x3f800000 for 1, and a double 16.
    if (digits.size() != kDigits) {
      refuse(token, std::string("a ") + typeName + " bit image has exactly " + std::to_string(kDigits) +
                        " hex digits after 0x");
    }
    Bits image = 0;
    for (char c : digits) {
      int d = hexDigitValue(c);
      if (d < 0) refuse(token, quoted(shown(text)) + " is not a hex bit image");
      image = static_cast<Bits>(image << 4 | static_cast<Bits>(d));
    }
    return std::bit_cast<F>(image);
  }
  std::string_view s = text;
  // from_chars accepts a leading minus but no plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  F value{};
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be consumed. On a range error from_chars still moves `end` past the
  // number, so 1e999 gets the range message below and 1e999x this one.
  if (s.empty() || end != s.data() + s.size() || error == std::errc::invalid_argument) {
    refuse(token, quoted(shown(text)) + " is not a decimal number, inf, nan or 0x bit image");
  }
  if (error == std::errc::result_out_of_range) refuse(token, shown(text) + " is out of range for " + typeName);
  return value;
}

Bytes parseHexArgument(std::string_view hex, std::string_view token) {
  // Checked ahead of parseHex so that the message can name the offending character.
  for (char c : hex) {
    if (hexDigitValue(c) < 0) refuse(token, quoted(std::string(1, c)) + " is not a hex digit");
  }
  return parseHex(hex, quoted(shown(token)));
}

// Units are taken exactly as spelled, with no pairing check, so an unpaired surrogate can be given
// here though the utf type refuses it.
std::u16string parseUnits(std::string_view hex, std::string_view token) {
  if (hex.size() % 4 != 0) refuse(token, "utf16 needs four hex digits per 16-bit unit");
  std::u16string units;
  for (size_t i = 0; i < hex.size(); i += 4) {
    unsigned unit = 0;
    for (size_t k = i; k < i + 4; ++k) {
      int d = hexDigitValue(hex[k]);
      if (d < 0) refuse(token, quoted(std::string(1, hex[k])) + " is not a hex digit");
      unit = unit << 4 | static_cast<unsigned>(d);
    }
    units += static_cast<char16_t>(unit);
  }
  return units;
}

// The digits are hex with or without the prefix: char:41 and char:0x41 both give the letter A.
char16_t parseUnit(std::string_view text, std::string_view token) {
  std::string_view s = startsWithHexPrefix(text) ? text.substr(2) : text;
  if (s.empty() || s.size() > 4) refuse(token, "a char is one 16-bit unit: one to four hex digits");
  unsigned unit = 0;
  for (char c : s) {
    int d = hexDigitValue(c);
    if (d < 0) refuse(token, quoted(shown(text)) + " is not a hex code unit");
    unit = unit << 4 | static_cast<unsigned>(d);
  }
  return static_cast<char16_t>(unit);
}

// The shortest decimal that reads back as `value`; NaN as 0x and the bit
// image of Bits, two hex digits per byte.
template <class Bits, class F>
std::string formatFloating(F value) {
  // Decimal text would lose a NaN's sign and payload. The padded image has the exact width that
  // parseFloating asks for, for example 0x7fc00000 for a float.
  if (std::isnan(value)) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llx", static_cast<int>(sizeof(Bits) * 2),
                  static_cast<unsigned long long>(std::bit_cast<Bits>(value)));
    return buf;
  }
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

}  // namespace

std::string shown(std::string_view text, bool escapeHigh) {
  std::string s;
  for (char c : text) {
    // Plain char may be signed; without the cast a high byte would compare as less than 0x20 and
    // be escaped even when `escapeHigh` is off.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || (escapeHigh && u >= 0x80)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      s += buf;
    } else {
      s += c;
    }
  }
  return s;
}

Value parseValueToken(std::string_view token) {
  // Only the first colon separates, so utf:a:b is the text "a:b".
  size_t colon = token.find(':');
  if (colon == std::string_view::npos) {
    throw UsageError(quoted(shown(token)) + " is not a value token (TYPE:VALUE)");
  }
  std::string_view type = token.substr(0, colon);
  std::string_view text = token.substr(colon + 1);
  Value v;
  if (type == "bool") {
    v.type = ValueType::kBool;
    if (text == "true" || text == "false") {
      v.integer = text == "true" ? 1 : 0;
    } else {
      v.integer = parseInteger(text, kBoolType, token);
    }
  } else if (type == "byte") {
    v.type = ValueType::kByte;
    v.integer = parseInteger(text, kByteType, token);
  } else if (type == "char") {
    v.type = ValueType::kChar;
    v.integer = parseUnit(text, token);
  } else if (type == "short") {
    v.type = ValueType::kShort;
    v.integer = parseInteger(text, kShortType, token);
  } else if (type == "long") {
    v.type = ValueType::kLong;
    v.integer = parseInteger(text, kLongType, token);
  } else if (type == "hyper") {
    v.type = ValueType::kHyper;
    v.integer = parseInteger(text, kHyperType, token);
  } else if (type == "float") {
    v.type = ValueType::kFloat;
    v.single = parseFloating<float, uint32_t>(text, token, "float");
  } else if (type == "double") {
    v.type = ValueType::kDouble;
    v.twofold = parseFloating<double, uint64_t>(text, token, "double");
  } else if (type == "utf") {
    v.type = ValueType::kUtf;
    v.text = utf16FromUtf8(text, token);
  } else if (type == "utf16") {
    v.type = ValueType::kUtf;
    v.text = parseUnits(text, token);
  } else if (type == "bytes") {
    v.type = ValueType::kBytes;
    v.bytes = parseHexArgument(text, token);
  } else {
    throw UsageError("unknown value type '" + shown(type) + "' in '" + shown(token) + "'");
  }
  return v;
}

ReadRequest parseReadRequest(std::string_view word) {
  struct Name {
    std::string_view name;
    ValueType type;
  };
  static constexpr Name kNames[] = {
      {"bool", ValueType::kBool},   {"byte", ValueType::kByte},     {"char", ValueType::kChar},
      {"short", ValueType::kShort}, {"long", ValueType::kLong},     {"hyper", ValueType::kHyper},
      {"float", ValueType::kFloat}, {"double", ValueType::kDouble}, {"utf", ValueType::kUtf},
      {"utf16", ValueType::kUtf},
  };
  // These types need no count, so it is set to 0. Both utf and utf16 ask for the same type, as
  // they differ only in how a value is spelled.
  for (const Name& n : kNames) {
    if (word == n.name) return ReadRequest{n.type, 0};
  }
  // With a start of 0, substr just shortens the piece when the word has fewer than 6 characters;
  // it does not throw.
  if (word.substr(0, 6) == "bytes:") {
    // kCountType ends at INT32_MAX, so the cast loses nothing. Zero and hex counts are accepted:
    // bytes:0x10 asks for 16.
    return ReadRequest{ValueType::kBytes, static_cast<int32_t>(parseInteger(word.substr(6), kCountType, word))};
  }
  if (word == "bytes") throw UsageError("'bytes' needs a count: bytes:N");
  throw UsageError("unknown value type '" + shown(word) + "'");
}

std::string formatFloat(float value) { return formatFloating<uint32_t>(value); }

std::string formatDouble(double value) { return formatFloating<uint64_t>(value); }

std::string formatUnit(char16_t unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(unit));
  return buf;
}

std::string formatUnits(std::u16string_view units) {
  std::string s;
  s.reserve(units.size() * 4);
  for (char16_t u : units) s += formatUnit(u);
  return s;
}

// Decodes strictly: each character must be complete, in its shortest form and not a surrogate, or
// the token is refused.
std::u16string utf16FromUtf8(std::string_view text, std::string_view token) {
  std::u16string units;
  size_t i = 0;
  auto bad = [&](size_t at) {
    char buf[80];
    // The position is counted from 1. The token is then quoted with its high bytes escaped, since
    // it is known not to be valid UTF-8.
    std::snprintf(buf, sizeof buf, "the text is not valid UTF-8 (byte 0x%02x at position %zu)",
                  static_cast<unsigned char>(text[at]), at + 1);
    refuse(token, buf, true);
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      units += static_cast<char16_t>(c);
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t cp = 0;
    uint32_t least = 0;
    // 0xc0 and 0xc1 could only begin overlong forms, bytes above 0xf4 would go past 0x10ffff, and
    // 0x80 to 0xbf only continue a character, so all of these are refused as a first byte.
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2, cp = c & 0x1f, least = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3, cp = c & 0x0f, least = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4, cp = c & 0x07, least = 0x10000;
    } else {
      bad(i);
    }
    // Must come before the loop, which reads up to `length` bytes without a check of its own.
    if (i + length > text.size()) bad(i);
    for (size_t k = 1; k < length; ++k) {
      unsigned char b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xc0) != 0x80) bad(i + k);
      cp = cp << 6 | (b & 0x3f);
    }
    // Catches what the first byte alone cannot: e0 80 80 is overlong, ed a0 80 is the surrogate
    // 0xd800, and f4 90 80 80 is 0x110000.
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) bad(i);
    if (cp >= 0x10000) {
      // For 0x1f600 the remainder is 0xf600; its upper bits 0x3d give 0xd83d and its low ten bits
      // 0x200 give 0xde00.
      cp -= 0x10000;
      units += static_cast<char16_t>(0xd800 + (cp >> 10));
      units += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
    } else {
      units += static_cast<char16_t>(cp);
    }
    i += length;
  }
  return units;
}

std::string displayText(std::u16string_view units) {
  std::string out;
  // Units shown as they are go out in runs, through the runtime's UTF-8; a
  // run never holds an unpaired surrogate, since those are escaped.
  size_t runStart = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    std::string escape;
    // A proper pair stays in the current run; the extra step keeps its second half from being
    // taken for an unpaired one.
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
      ++i;
      continue;
    }
    // Unpaired surrogates have no UTF-8 form, and 0x80 to 0x9f are control characters.
    if ((u >= 0xd800 && u <= 0xdfff) || (u >= 0x80 && u < 0xa0)) {
      escape = "\\u" + formatUnit(static_cast<char16_t>(u));
    } else if (u < 0x20 || u == 0x7f) {
      escape = shown(std::string(1, static_cast<char>(u)));
    } else if (u == '"' || u == '\\') {
      escape = {'\\', static_cast<char>(u)};
    } else {
      continue;
    }
    // Writes the run that ends just before this unit, then the escape, and starts the next run
    // after it. The order keeps the output in step with the input.
    out += tarn::OUString(units.substr(runStart, i - runStart)).toUtf8();
    out += escape;
    runStart = i + 1;
  }
  // The last run has no escape after it to flush it; it may be empty.
  out += tarn::OUString(units.substr(runStart)).toUtf8();
  return out;
}

}  // namespace stmtool
