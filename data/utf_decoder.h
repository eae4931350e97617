// UtfDecoder: the text of one string (data/string_format.h), decoded from its
// bytes as they are read, one or many at a time.
//
// It takes exactly the bytes that the data input stream's byte-by-byte read
// consumes: a byte that cannot begin a character, a character that would end
// beyond the header's length (only its first byte taken) or one whose
// following bytes are not 10xxxxxx (all of them taken, also for a three-byte
// character whose first following byte is wrong) stops it, refused. The
// units live on the stack while the text is short, so that the result string
// is then the only allocation; beyond that on the heap, growing with the units
// that arrive, never to the header's length up front.
#pragma once

#include <algorithm>
#include <vector>

#include "data/string_format.h"
#include "frame/runtime.h"

namespace stm {

// The text of one string whose `count` bytes all lie at `bytes`, decoded as
// UtfDecoder decodes it when fed them at once: the units go to `out` (room
// for `count`), their number to `units`. Returns the bytes taken; `refused`
// tells whether it stopped at a byte the format refuses, taken as
// UtfDecoder takes it. REQUIRES: count > 0.
inline INT32 decodeWholeText(const BYTE* bytes, INT32 count, Char* out, INT32& units, bool& refused) {
  INT32 i = 0;
  INT32 k = 0;
  refused = false;
  while (i < count) {
    const BYTE lead = bytes[i];
    if (lead < 0x80) {
      out[k++] = lead;
      ++i;
      continue;
    }
    const int length = utfCharacterLength(lead);
    // A byte that begins no character, or one whose character would end
    // beyond the text: only the lead is taken.
    if (length == 0 || length > count - i) {
      refused = true;
      ++i;
      break;
    }
    // Every following byte is taken before any is tested.
    for (int j = 1; j < length; ++j) {
      if (!isFollowingByte(bytes[i + j])) refused = true;
    }
    i += length;
    if (refused) break;
    out[k++] = decodeUtfUnit(bytes + i - length, length);
  }
  units = k;
  return i;
}

// True when the `count` text bytes at `bytes` decode to exactly the units of
// `text`: one-byte characters, unit by unit the same.
inline bool sameAsciiText(const BYTE* bytes, INT32 count, const OUString& text) {
  if (text.getLength() != count) return false;
  const Char* units = text.getStr();
  for (INT32 i = 0; i < count; ++i) {
    if (bytes[i] >= 0x80 || units[i] != bytes[i]) return false;
  }
  return true;
}

class UtfDecoder {
 public:
  // A text of `textBytes` bytes, as its header says. REQUIRES: textBytes > 0.
  explicit UtfDecoder(INT32 textBytes) : textBytes(textBytes) {
    if (static_cast<size_t>(textBytes) > kShortText) {
      units.heap.reserve(std::min(static_cast<size_t>(textBytes), kInitialHeapUnits));
    }
  }
  UtfDecoder(const UtfDecoder&) = delete;
  UtfDecoder& operator=(const UtfDecoder&) = delete;

  // True while the text goes on and nothing was refused.
  bool wantsMore() const { return !refusedByte && (pending != 0 || consumed < textBytes); }
  bool refused() const { return refusedByte; }

  // Takes bytes from `bytes` while the text wants them, at most `count`, and
  // returns how many it took (the refused byte included). REQUIRES:
  // wantsMore().
  INT32 feed(const BYTE* bytes, INT32 count) {
    INT32 i = 0;
    while (i < count) {
      if (pending == 0) {
        // The common run of one-byte characters, without the general steps.
        const INT64 room = textBytes - consumed;
        const INT32 run = static_cast<INT32>(std::min<INT64>(count - i, room));
        INT32 ascii = 0;
        while (ascii < run && bytes[i + ascii] < 0x80) ++ascii;
        units.push(bytes + i, ascii);
        i += ascii;
        consumed += ascii;
        if (consumed >= textBytes || i == count) return i;
        const BYTE lead = bytes[i++];
        const int length = utfCharacterLength(lead);
        consumed += length;
        if (length == 0 || consumed > textBytes) {
          refusedByte = true;
          return i;
        }
        character[0] = lead;
        have = 1;
        pending = length - 1;
        continue;
      }
      character[have++] = bytes[i++];
      if (--pending > 0) continue;
      // Every following byte is read before any is tested.
      for (int k = 1; k < have; ++k) {
        if (!isFollowingByte(character[k])) {
          refusedByte = true;
          return i;
        }
      }
      units.push(decodeUtfUnit(character, have));
      if (consumed >= textBytes) return i;
    }
    return i;
  }

  // The units decoded so far as a string; `reuse` when it holds the same
  // units, so that a repeated string costs no allocation.
  OUString result(const OUString* reuse = nullptr) const {
    const std::u16string_view decoded(units.data(), units.size());
    if (reuse != nullptr && reuse->view() == decoded) return *reuse;
    return OUString(units.data(), static_cast<INT32>(units.size()));
  }

 private:
  // Units kept on the stack, and the first heap reservation for a longer
  // text (a header may announce 2^31 - 1 bytes that never arrive).
  static constexpr size_t kShortText = 64;
  static constexpr size_t kInitialHeapUnits = 256;

  class Units {
   public:
    void push(Char unit) {
      if (heap.empty() && count < kShortText) {
        onStack[count++] = unit;
        return;
      }
      spill();
      heap.push_back(unit);
      ++count;
    }
    void push(const BYTE* ascii, INT32 n) {
      if (heap.empty() && count + static_cast<size_t>(n) <= kShortText) {
        std::copy_n(ascii, n, onStack + count);
        count += static_cast<size_t>(n);
        return;
      }
      spill();
      heap.insert(heap.end(), ascii, ascii + n);
      count += static_cast<size_t>(n);
    }
    const Char* data() const { return heap.empty() ? onStack : heap.data(); }
    size_t size() const { return count; }
    // Empty until the units leave the stack.
    std::vector<Char> heap;

   private:
    void spill() {
      if (heap.empty()) heap.assign(onStack, onStack + count);
    }
    Char onStack[kShortText];
    size_t count = 0;
  };

  const INT64 textBytes;
  // Text bytes accounted for by the characters begun, the current one whole.
  INT64 consumed = 0;
  // The character being read: its bytes so far and how many are missing.
  BYTE character[kMaxUnitBytes] = {};
  int have = 0;
  int pending = 0;
  bool refusedByte = false;
  Units units;
};

}  // namespace stm
