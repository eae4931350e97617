// The request runs of a string (data/string_format.h): its header, then its
// text one byte per request, exactly the reads that the data input stream's
// readUTF makes. Header-only, so that the object input stream reads a
// record's service name with the same run inside the run of its header.
#pragma once

#include <optional>

#include "data/big_endian.h"
#include "data/string_format.h"
#include "data/utf_decoder.h"
#include "frame/fast_input.h"

namespace stm {

class StringRequests final : public ORequestRun {
 public:
  INT32 next() override {
    switch (state) {
      case State::kHeader:
        return kShortHeaderSize;
      case State::kLongHeader:
        return kLongHeaderSize - kShortHeaderSize;
      case State::kText:
        return decoder->wantsMore() ? 1 : 0;
      case State::kDone:
        break;
    }
    return 0;
  }
  void take(const BYTE* bytes, INT32 count) override {
    switch (state) {
      case State::kHeader: {
        const uint16_t header = loadBigEndian16(bytes);
        if (header == kLongHeaderEscape) {
          state = State::kLongHeader;
        } else {
          start(INT32{header});
        }
        break;
      }
      case State::kLongHeader:
        start(static_cast<INT32>(loadBigEndian32(bytes)));
        break;
      case State::kText:
        decoder->feed(bytes, count);
        break;
      case State::kDone:
        break;
    }
  }

  INT32 takeBytes(const BYTE* bytes, INT32 count) override {
    if (state != State::kText) return ORequestRun::takeBytes(bytes, count);
    return decoder->feed(bytes, count);
  }

  // True when the text held a byte that the string format refuses.
  bool refused() const { return decoder && decoder->refused(); }
  // The string read; `reuse` when it holds the same text.
  OUString result(const OUString* reuse) const { return decoder ? decoder->result(reuse) : OUString(); }

 private:
  enum class State { kHeader, kLongHeader, kText, kDone };
  // A length of 0, or a negative one in the long form, is the empty string.
  void start(INT32 textBytes) {
    if (textBytes <= 0) {
      state = State::kDone;
      return;
    }
    decoder.emplace(textBytes);
    state = State::kText;
  }

  State state = State::kHeader;
  std::optional<UtfDecoder> decoder;
};

}  // namespace stm
