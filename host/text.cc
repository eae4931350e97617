/*
 * Converts between 16-bit strings and UTF-8. Decoding takes one sequence at a time and checks it
 * before anything is appended, so malformed input costs replacement characters, not an exception.
 */
#include "host/text.h"

#include <string>

namespace host {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

std::string toUtf8(const tarn::OUString& s) { return s.toUtf8(); }

tarn::OUString fromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int trail = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    char32_t c = trail == 0 ? lead : trail == 1 ? (lead & 0x1F) : trail == 2 ? (lead & 0x0F) : (lead & 0x07);
    // Checked before the trail bytes are read, so a sequence cut off by the end of the text is
    // malformed.
    bool ok = trail >= 0 && i + static_cast<size_t>(trail) < text.size();
    for (int k = 1; ok && k <= trail; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((next & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are malformed too.
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (ok && (c < kSmallest[trail] || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF)) ok = false;
    if (!ok) {
      out += static_cast<char16_t>(kReplacement);
      // Only the lead byte is skipped: the overlong C0 80 gives two replacements, as 80 is then
      // tried as a lead.
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction, giving the pair D83D DE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += static_cast<size_t>(trail) + 1;
  }
  return tarn::OUString(std::u16string_view(out));
}

}  // namespace host
