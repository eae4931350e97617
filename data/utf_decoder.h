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
#include <memory>

#include "data/string_format.h"
#include "frame/runtime.h"

namespace stm {

// Where a run of characters (decodeCharacters) stopped.
enum class TextStop {
  kEnd,      // at the end of the text or of the piece, between characters
  kRefused,  // at a byte the format refuses, taken as the byte reads take it
  kCut,      // at a character that the end of the piece cuts; nothing of it taken
};

// Decodes the characters that begin at bytes[at] and before `pieceEnd`, while
// they end within the text, which goes on for `textLeft` bytes from `at`:
// the units go to `out` (room for one per byte), their number to `made`, and
// `at` moves past the bytes taken. A byte that begins no character, or a
// character that would end beyond the text, is refused with only that byte
// taken; a character whose following bytes are not all 10xxxxxx is refused
// with all of them taken, as the one-byte reads take them.
inline TextStop decodeCharacters(const BYTE* bytes, INT32& at, INT32 pieceEnd, INT64 textLeft, Char* out, INT32& made) {
  INT32 i = at;
  INT32 k = 0;
  const INT64 textEnd = at + textLeft;
  const INT32 end = static_cast<INT32>(std::min<INT64>(pieceEnd, textEnd));
  TextStop stop = TextStop::kEnd;
  while (i < end) {
    const BYTE lead = bytes[i];
    if (lead < 0x80) {
      out[k++] = lead;
      ++i;
      continue;
    }
    const int length = utfCharacterLength(lead);
    if (length == 0 || i + length > textEnd) {
      ++i;
      stop = TextStop::kRefused;
      break;
    }
    if (i + length > pieceEnd) {
      stop = TextStop::kCut;
      break;
    }
    const BYTE b = bytes[i + 1];
    if (length == 2) {
      i += 2;
      if (!isFollowingByte(b)) {
        stop = TextStop::kRefused;
        break;
      }
      out[k++] = static_cast<Char>(((lead & 0x1F) << 6) | (b & 0x3F));
      continue;
    }
    // Both following bytes are read before either is tested.
    const BYTE d = bytes[i + 2];
    i += 3;
    if (!isFollowingByte(b) || !isFollowingByte(d)) {
      stop = TextStop::kRefused;
      break;
    }
    out[k++] = static_cast<Char>(((lead & 0x0F) << 12) | ((b & 0x3F) << 6) | (d & 0x3F));
  }
  at = i;
  made = k;
  return stop;
}

// The text of one string whose `count` bytes all lie at `bytes`, decoded as
// UtfDecoder decodes it when fed them at once: the units go to `out` (room
// for `count`), their number to `units`. Returns the bytes taken; `refused`
// tells whether it stopped at a byte the format refuses, taken as
// UtfDecoder takes it. REQUIRES: count > 0.
inline INT32 decodeWholeText(const BYTE* bytes, INT32 count, Char* out, INT32& units, bool& refused) {
  INT32 at = 0;
  refused = decodeCharacters(bytes, at, count, count, out, units) == TextStop::kRefused;
  return at;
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
  // Units a decoder keeps on the stack before it allocates: a text of up to
  // this many bytes costs no allocation of its own.
  static constexpr size_t kShortText = 64;

  // A text of `textBytes` bytes, as its header says. REQUIRES: textBytes > 0.
  explicit UtfDecoder(INT32 textBytes) : textBytes(textBytes) {}
  // The same, its units going to `room`, which has room for `textBytes`
  // units (a text never has more units than bytes), so that nothing else is
  // allocated.
  UtfDecoder(INT32 textBytes, Char* room) : textBytes(textBytes), units(room, static_cast<size_t>(textBytes)) {}
  UtfDecoder(const UtfDecoder&) = delete;
  UtfDecoder& operator=(const UtfDecoder&) = delete;

  // True while the text goes on and nothing was refused.
  bool wantsMore() const { return !refusedByte && (pending != 0 || consumed < textBytes); }
  bool refused() const { return refusedByte; }

  // Takes bytes from `bytes` while the text wants them, at most `count`, and
  // returns how many it took (the refused byte included). A character cut by
  // the end of the piece waits for the next. REQUIRES: wantsMore().
  INT32 feed(const BYTE* bytes, INT32 count) {
    INT32 i = 0;
    // The rest of a character that an earlier piece began.
    while (pending > 0) {
      if (i == count) return i;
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
    }
    // Whole characters, while the text and the piece go on: no more units
    // than bytes, so room for them is bounded by the bytes that are here.
    const INT32 from = i;
    INT32 made = 0;
    const INT64 textLeft = textBytes - consumed;
    Char* const out = units.room(static_cast<INT32>(std::min<INT64>(count - i, textLeft)));
    const TextStop stop = decodeCharacters(bytes, i, count, textLeft, out, made);
    units.commit(made);
    consumed += i - from;
    if (stop == TextStop::kRefused) {
      refusedByte = true;
    } else if (stop == TextStop::kCut) {
      // Its other bytes come with the next piece.
      const int length = utfCharacterLength(bytes[i]);
      consumed += length;
      have = 0;
      while (i < count) character[have++] = bytes[i++];
      pending = length - have;
    }
    return i;
  }

  // How many units were decoded so far.
  INT32 size() const { return static_cast<INT32>(units.size()); }

  // The units decoded so far as a string; `reuse` when it holds the same
  // units, so that a repeated string costs no allocation.
  OUString result(const OUString* reuse = nullptr) const {
    const std::u16string_view decoded(units.data(), units.size());
    if (reuse != nullptr && reuse->view() == decoded) return *reuse;
    return OUString(units.data(), static_cast<INT32>(units.size()));
  }

 private:
  // Units kept on the stack while the text is short; beyond that on the
  // heap, grown by the units that arrive, never to the header's length up
  // front (a header may announce 2^31 - 1 bytes that never arrive).
  class Units {
   public:
    Units() : base(onStack) {}
    // Units that go to the caller's `room` of `roomSize` units first.
    Units(Char* room, size_t roomSize) : base(room), capacity(roomSize) {}
    Units(const Units&) = delete;
    Units& operator=(const Units&) = delete;

    void push(Char unit) {
      *room(1) = unit;
      commit(1);
    }
    // Where the next `n` units go.
    Char* room(INT32 n) {
      const size_t needed = count + static_cast<size_t>(n);
      if (needed > capacity) {
        // Not cleared: only the units made are ever read.
        const size_t grown = std::max(needed, 2 * capacity);
        std::unique_ptr<Char[]> larger(new Char[grown]);
        std::copy_n(base, count, larger.get());
        heap = std::move(larger);
        base = heap.get();
        capacity = grown;
      }
      return base + count;
    }
    // The first `n` units of the room are made.
    void commit(INT32 n) { count += static_cast<size_t>(n); }
    const Char* data() const { return base; }
    size_t size() const { return count; }

   private:
    Char onStack[kShortText];
    std::unique_ptr<Char[]> heap;
    Char* base;
    size_t capacity = kShortText;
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
