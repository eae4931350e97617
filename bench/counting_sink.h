// An output stream that keeps nothing and only counts the bytes that reach it:
// the end of a chain whose own cost is to be measured.
#pragma once

#include <cstdint>

#include "frame/runtime.h"

namespace stmbench {

class CountingSink : public stm::XOutputStream, public stm::OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const stm::Uik& key, stm::XInterfaceRef& out) override {
    return stm::answerQuery<stm::XOutputStream>(key, out, this) || stm::OWeakObject::queryInterface(key, out);
  }
  void writeBytes(const stm::Sequence<stm::BYTE>& data) override { bytes += data.getLen(); }
  void flush() override {}
  void closeOutput() override {}

  int64_t bytes = 0;
};

}  // namespace stmbench
