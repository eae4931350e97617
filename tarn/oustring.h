// tarn: OUString, a counted, immutable string of 16-bit Unicode code units.
//
// Copies share the same block. Lengths are 32-bit signed counts of code units;
// the units are followed by a zero unit, but a string may itself hold zeros.
#pragma once

#include <string_view>

#include "brume/brume.h"
#include "tarn/types.h"

namespace tarn {

class OUString {
 public:
  OUString() { brume_stringNewEmpty(&s_); }
  // From zero-terminated units, for example a u"" literal.
  OUString(const Char* units) { brume_stringNewFromZeroTerminated(&s_, units); }
  OUString(const Char* units, INT32 length) { brume_stringNewFromUnits(&s_, units, length); }
  explicit OUString(std::u16string_view units)
      : OUString(units.data(), static_cast<INT32>(units.size())) {}
  static OUString createFromAscii(const char* ascii) {
    OUString r;
    brume_stringNewFromAscii(&r.s_, ascii);
    return r;
  }

  OUString(const OUString& other) : s_(other.s_) { brume_stringAcquire(s_); }
  OUString(OUString&& other) noexcept : s_(other.s_) { other.s_ = nullptr; }
  OUString& operator=(const OUString& other) {
    brume_stringAssign(&s_, other.s_);
    return *this;
  }
  OUString& operator=(OUString&& other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~OUString() { brume_stringRelease(s_); }

  INT32 getLength() const { return s_ == nullptr ? 0 : s_->length; }
  const Char* getStr() const { return s_ == nullptr ? u"" : brume_stringUnits(s_); }
  std::u16string_view view() const { return {getStr(), static_cast<size_t>(getLength())}; }
  bool isEmpty() const { return getLength() == 0; }

  // Zero when equal; else the order of the code units.
  INT32 compareTo(const OUString& other) const {
    return brume_compareUnits(getStr(), getLength(), other.getStr(), other.getLength());
  }
  friend bool operator==(const OUString& a, const OUString& b) {
    return a.getLength() == b.getLength() && a.compareTo(b) == 0;
  }
  friend OUString operator+(const OUString& a, const OUString& b) {
    OUString r;
    brume_stringNewConcat(&r.s_, a.pin(), b.pin());
    return r;
  }

 private:
  // A moved-from string has no block; give it an empty one before brume sees it.
  const brume_String* pin() const {
    if (s_ == nullptr) brume_stringNewEmpty(&s_);
    return s_;
  }

  mutable brume_String* s_ = nullptr;
};

}  // namespace tarn
