// tarn: OUString, a counted, immutable string of 16-bit Unicode code units.
//
// Copies share the same block. Lengths are 32-bit signed counts of code units;
// the units are followed by a zero unit, but a string may itself hold zeros.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "brume/brume.h"
#include "tarn/types.h"

namespace tarn {

class OUString {
 public:
  // The empty string. Empty strings share no block and cost no allocation.
  OUString() = default;
  // From zero-terminated units, for example a u"" literal.
  OUString(const Char* units) {
    if (units[0] != 0) brume_stringNewFromZeroTerminated(&s_, units);
  }
  OUString(const Char* units, INT32 length) {
    if (length != 0) brume_stringNewFromUnits(&s_, units, length);
  }
  explicit OUString(std::u16string_view units) : OUString(units.data(), static_cast<INT32>(units.size())) {}
  // A string of at most `capacity` units that `fill` writes: it gets where
  // the units go and returns how many it wrote.
  template <class Fill>
  static OUString filled(INT32 capacity, Fill&& fill) {
    OUString r;
    if (capacity <= 0) return r;
    Char* units = brume_stringNewToFill(&r.s_, capacity);
    const INT32 length = fill(units);
    if (length == 0) return OUString();
    if (length < capacity) brume_stringShorten(r.s_, length);
    return r;
  }
  static OUString createFromAscii(const char* ascii) {
    OUString r;
    brume_stringNewFromAscii(&r.s_, ascii);
    return r;
  }

  // Copies share the block. A moved-from string is empty and usable: it can
  // be copied, assigned, compared and concatenated like any empty string.
  OUString(const OUString& other) noexcept : s_(other.s_) {
    if (s_ != nullptr) brume_stringAcquire(s_);
  }
  OUString(OUString&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  OUString& operator=(const OUString& other) noexcept {
    OUString copy(other);  // copy and swap: safe when other is *this
    copy.swap(*this);
    return *this;
  }
  OUString& operator=(OUString&& other) noexcept {
    OUString(std::move(other)).swap(*this);
    return *this;
  }
  void swap(OUString& other) noexcept { std::swap(s_, other.s_); }
  ~OUString() { brume_stringRelease(s_); }

  INT32 getLength() const { return s_ == nullptr ? 0 : s_->length; }
  const Char* getStr() const { return s_ == nullptr ? u"" : brume_stringUnits(s_); }
  std::u16string_view view() const { return {getStr(), static_cast<size_t>(getLength())}; }
  bool isEmpty() const { return getLength() == 0; }
  // The UTF-8 form; an unpaired surrogate becomes U+FFFD.
  TARN_API std::string toUtf8() const;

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
  // An empty string has no block; brume sees one shared empty block instead.
  const brume_String* pin() const { return s_ != nullptr ? s_ : emptyBlock(); }
  static const brume_String* emptyBlock() {
    static const brume_String* const empty = [] {
      brume_String* made = nullptr;
      brume_stringNewEmpty(&made);
      return made;
    }();
    return empty;
  }

  brume_String* s_ = nullptr;
};

}  // namespace tarn
