// The two decoders of a string's text: the whole-text one that reads waiting
// bytes at once and the incremental one fed in pieces of any size must take,
// yield and refuse exactly what the incremental one fed one byte at a time,
// as the byte reads feed it, does.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "data/utf_decoder.h"

namespace stm {
namespace {

struct Decoded {
  INT32 taken = 0;
  std::u16string units;
  bool refused = false;
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

Decoded whole(const std::vector<BYTE>& bytes) {
  std::vector<Char> out(bytes.size());
  Decoded d;
  INT32 units = 0;
  d.taken = decodeWholeText(bytes.data(), static_cast<INT32>(bytes.size()), out.data(), units, d.refused);
  d.units.assign(out.data(), static_cast<size_t>(units));
  return d;
}

// Fed in pieces of at most `piece` bytes (0: all at once); `step` varies
// the pieces' sizes.
Decoded incremental(const std::vector<BYTE>& bytes, INT32 piece, INT32 step = 0) {
  UtfDecoder decoder(static_cast<INT32>(bytes.size()));
  Decoded d;
  for (INT32 round = 0; decoder.wantsMore(); ++round) {
    const INT32 left = static_cast<INT32>(bytes.size()) - d.taken;
    const INT32 size = piece == 0 ? left : std::min(left, 1 + (piece + round * step) % piece);
    d.taken += decoder.feed(bytes.data() + d.taken, size);
  }
  d.refused = decoder.refused();
  d.units = std::u16string(decoder.result().view());
  return d;
}

TEST(UtfDecoding, WholeTextDecoderAgreesWithTheByteByByteOne) {
  // Bytes drawn mostly from the forms the format knows, so that valid runs,
  // cut characters and bad following bytes all come up; and text mostly of
  // one-byte characters, so that long runs of them meet every other form at
  // every offset.
  const BYTE kinds[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC2, 0xDF, 0xE0, 0xE2, 0xEF, 0xF0, 0xFF, 0xA9, 0x82};
  std::mt19937 random(20261221);
  for (int round = 0; round < 40000; ++round) {
    const bool mostlyAscii = round % 2 == 1;
    std::vector<BYTE> bytes(1 + random() % 80);
    for (BYTE& b : bytes)
      b = mostlyAscii && random() % 8 != 0 ? 0x20 + random() % 0x60 : kinds[random() % std::size(kinds)];
    SCOPED_TRACE(testing::PrintToString(bytes));
    const Decoded expected = incremental(bytes, 1);
    EXPECT_EQ(incremental(bytes, 0), expected);
    // Pieces that cut characters anywhere.
    EXPECT_EQ(incremental(bytes, 2), expected);
    EXPECT_EQ(incremental(bytes, 5, 3), expected);
    EXPECT_EQ(whole(bytes), expected);
  }
}

TEST(UtfDecoding, WholeTextDecoderCases) {
  struct Case {
    std::vector<BYTE> bytes;
    Decoded expected;
  };
  const Case cases[] = {
      // one-, two- and three-byte units, a lone zero and an over-long form
      {{0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC}, {6, u"A\u00E9\u20AC", false}},
      {{0x00, 0xC0, 0x80}, {3, std::u16string(2, u'\0'), false}},
      // a byte that begins no character: taken, nothing after it
      {{0x41, 0x80, 0x41}, {2, u"A", true}},
      {{0xF0}, {1, u"", true}},
      // a character cut by the end of the text: only its lead is taken
      {{0x41, 0xE2, 0x82}, {2, u"A", true}},
      // a bad following byte: the whole character is taken
      {{0xC3, 0x41}, {2, u"", true}},
      {{0xE2, 0x41, 0x82, 0x41}, {3, u"", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(whole(c.bytes), c.expected);
    EXPECT_EQ(incremental(c.bytes, 1), c.expected);
  }
}

TEST(UtfDecoding, SameAsciiTextComparesUnitByUnit) {
  const BYTE ascii[] = {'n', '0', '1'};
  const BYTE high[] = {'n', 0xC3};
  EXPECT_TRUE(sameAsciiText(ascii, 3, OUString(u"n01")));
  EXPECT_FALSE(sameAsciiText(ascii, 3, OUString(u"n02")));
  EXPECT_FALSE(sameAsciiText(ascii, 2, OUString(u"n01")));
  EXPECT_FALSE(sameAsciiText(high, 2, OUString(u"n\u00C3")));
}

}  // namespace
}  // namespace stm
