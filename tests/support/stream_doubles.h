// Test doubles for the byte-stream interfaces.
//
// RecordingOutputStream records every call made on it (each writeBytes with its
// bytes, flush, closeOutput) and can be told to fail a given write.
// ScriptedInputStream hands out bytes from a fixed script, exactly as told: it
// records every call with its argument, can cap what each read delivers, and
// reports what is left. Neither offers XConnectable, so a stream chained to one
// of them gets an empty chain link.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "frame/runtime.h"

namespace stm::test {

using Bytes = std::vector<BYTE>;

inline Sequence<BYTE> seq(const Bytes& b) { return Sequence<BYTE>(b.data(), static_cast<INT32>(b.size())); }
inline Bytes bytes(const Sequence<BYTE>& s) { return Bytes(s.getConstArray(), s.getConstArray() + s.getLen()); }
// "00 0C ff" -> {0x00, 0x0c, 0xff}; spaces are ignored.
inline Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<BYTE>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

class RecordingOutputStream : public XOutputStream, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XOutputStream>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  void writeBytes(const Sequence<BYTE>& data) override {
    ++writeAttempts;
    if (failWriteNumber && *failWriteNumber == writeAttempts) raise<BufferSizeExceededException>();
    writes.push_back(bytes(data));
    lastSequence = data;
  }
  void flush() override { ++flushes; }
  void closeOutput() override {
    ++closes;
    if (failClose) raise<NotConnectedException>();
  }

  // All bytes received, in order.
  Bytes all() const {
    Bytes out;
    for (const Bytes& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  std::vector<Bytes> writes;
  Sequence<BYTE> lastSequence;  // the sequence object of the last write
  int writeAttempts = 0;
  std::optional<int> failWriteNumber;  // 1-based attempt that throws BufferSizeExceededException
  bool failClose = false;
  int flushes = 0;
  int closes = 0;
};

class ScriptedInputStream : public XInputStream, public OWeakObject {
 public:
  struct Call {
    std::string op;  // "readBytes", "readSomeBytes", "skipBytes", "available", "closeInput"
    INT32 argument;
    friend bool operator==(const Call&, const Call&) = default;
  };

  explicit ScriptedInputStream(const Bytes& script) : data_(script.begin(), script.end()) {}

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XInputStream>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override {
    calls.push_back({"readBytes", count});
    return deliver(data, count);
  }
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override {
    calls.push_back({"readSomeBytes", maximum});
    return deliver(data, maximum);
  }
  void skipBytes(INT32 count) override {
    calls.push_back({"skipBytes", count});
    for (INT32 i = 0; i < count && !data_.empty(); ++i) data_.pop_front();
  }
  INT32 available() override {
    calls.push_back({"available", 0});
    return reportedAvailable ? *reportedAvailable : static_cast<INT32>(data_.size());
  }
  void closeInput() override {
    calls.push_back({"closeInput", 0});
    ++closes;
  }

  INT32 remaining() const { return static_cast<INT32>(data_.size()); }
  // Appends bytes to the script.
  void feed(const Bytes& more) { data_.insert(data_.end(), more.begin(), more.end()); }

  std::vector<Call> calls;
  std::optional<INT32> deliverAtMost;      // caps every read
  std::optional<INT32> reportedAvailable;  // what available() says instead of the truth
  int closes = 0;

 private:
  INT32 deliver(Sequence<BYTE>& data, INT32 count) {
    INT32 n = std::min<INT32>(std::max<INT32>(count, 0), static_cast<INT32>(data_.size()));
    if (deliverAtMost) n = std::min(n, *deliverAtMost);
    data.realloc(n);
    for (INT32 i = 0; i < n; ++i) {
      data.getArray()[i] = data_.front();
      data_.pop_front();
    }
    return n;
  }

  std::deque<BYTE> data_;
};

}  // namespace stm::test
