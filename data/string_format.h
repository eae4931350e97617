// The string format: how the data streams write a string.
//
// A header gives the number of text bytes that follow, then come the text
// bytes. A text of fewer than kLongHeaderLength bytes has a 2-byte header
// holding that number; a longer one has the 2-byte escape kLongHeaderEscape
// followed by the number as a 32-bit value. Both are big-endian.
//
// Each 16-bit unit becomes one to three bytes: 0x0001..0x007F one byte
// 0xxxxxxx; 0x0000 and 0x0080..0x07FF two bytes 110xxxxx 10xxxxxx (so a text
// never holds a zero byte); 0x0800..0xFFFF three bytes 1110xxxx 10xxxxxx
// 10xxxxxx. A reader takes the lead byte's form for the character's length.
//
// Header-only and free of the streams, so that any reader of the format (the
// library, a tool) states it from here.
#pragma once

#include <string_view>

#include "tarn/types.h"

namespace stm {

// The smallest text length that needs the long header, and its escape.
inline constexpr tarn::INT32 kLongHeaderLength = 0xFFFF;
inline constexpr uint16_t kLongHeaderEscape = 0xFFFF;
inline constexpr tarn::INT32 kShortHeaderSize = 2;
inline constexpr tarn::INT32 kLongHeaderSize = 6;

// The largest units of the one- and two-byte forms.
inline constexpr tarn::Char kLastOneByteUnit = 0x007F;
inline constexpr tarn::Char kLastTwoByteUnit = 0x07FF;
// The longest form of one unit.
inline constexpr int kMaxUnitBytes = 3;

// The header size for a text of `encodedLength` bytes: 2 or 6.
inline constexpr tarn::INT32 utfHeaderSize(tarn::INT64 encodedLength) {
  return encodedLength < kLongHeaderLength ? kShortHeaderSize : kLongHeaderSize;
}

// The number of bytes that `unit` takes: 1, 2 or 3.
inline constexpr int utfUnitLength(tarn::Char unit) {
  if (unit != 0 && unit <= kLastOneByteUnit) return 1;
  return unit <= kLastTwoByteUnit ? 2 : 3;
}

// The number of bytes that `text` takes, header excluded. Counted in 64 bits,
// so it never overflows for any string.
inline tarn::INT64 utfEncodedLength(std::u16string_view text) {
  tarn::INT64 n = 0;
  for (tarn::Char c : text) n += utfUnitLength(c);
  return n;
}

// Writes the bytes of `unit` to `out` and returns their count.
inline int encodeUtfUnit(tarn::Char unit, tarn::BYTE out[kMaxUnitBytes]) {
  switch (utfUnitLength(unit)) {
    case 1:
      out[0] = static_cast<tarn::BYTE>(unit);
      return 1;
    case 2:
      out[0] = static_cast<tarn::BYTE>(0xC0 | (unit >> 6));
      out[1] = static_cast<tarn::BYTE>(0x80 | (unit & 0x3F));
      return 2;
    default:
      out[0] = static_cast<tarn::BYTE>(0xE0 | (unit >> 12));
      out[1] = static_cast<tarn::BYTE>(0x80 | ((unit >> 6) & 0x3F));
      out[2] = static_cast<tarn::BYTE>(0x80 | (unit & 0x3F));
      return 3;
  }
}

// The length of the character that `lead` begins: 1, 2 or 3, or 0 for a byte
// that cannot begin one (10xxxxxx, 1111xxxx). Over-long forms and a lone 00
// are accepted.
inline constexpr int utfCharacterLength(tarn::BYTE lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  return 0;
}

// True for the bytes 10xxxxxx that continue a character.
inline constexpr bool isFollowingByte(tarn::BYTE b) { return (b & 0xC0) == 0x80; }

// The unit of the `length`-byte character at `bytes`.
// REQUIRES: length == utfCharacterLength(bytes[0]) > 0.
inline constexpr tarn::Char decodeUtfUnit(const tarn::BYTE* bytes, int length) {
  switch (length) {
    case 1:
      return bytes[0];
    case 2:
      return static_cast<tarn::Char>(((bytes[0] & 0x1F) << 6) | (bytes[1] & 0x3F));
    default:
      return static_cast<tarn::Char>(((bytes[0] & 0x0F) << 12) | ((bytes[1] & 0x3F) << 6) | (bytes[2] & 0x3F));
  }
}

}  // namespace stm
