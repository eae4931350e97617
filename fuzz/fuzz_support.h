// What the fuzz targets share: a reader that turns the fuzz input into
// operations and arguments, a check that stops the run with a message, an
// in-memory byte source and a recording byte sink.
//
// A failed check aborts, which libFuzzer reports as a crash and saves the
// input; the message says which property broke.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/runtime.h"

namespace stm::fuzz {

using Bytes = std::vector<BYTE>;

[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %s %s\n", what, detail.c_str());
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) [[unlikely]]
    fail(what);
}

inline void check(bool ok, const char* what, const std::string& detail) {
  if (!ok) [[unlikely]]
    fail(what, detail);
}

// `detail` makes the message's detail text; it runs only when the check
// fails, so a check that holds builds no text. Pass text that has to be put
// together this way, not as a string.
template <class Detail>
requires std::invocable<Detail&>
inline void check(bool ok, const char* what, Detail&& detail) {
  if (!ok) [[unlikely]]
    fail(what, std::string(detail()));
}

inline Sequence<BYTE> seq(const Bytes& b) { return Sequence<BYTE>(b.data(), static_cast<INT32>(b.size())); }
inline Bytes bytesOf(const Sequence<BYTE>& s) {
  return s.getLen() == 0 ? Bytes() : Bytes(s.getConstArray(), s.getConstArray() + s.getLen());
}

// The exception kind that `e` is, by its class name.
inline std::string kindOf(const plin::OBaseException& e) { return e.kindName(); }

// Takes operation codes and arguments from the front of the fuzz input. Once
// the input is used up every value is 0, so a run always ends.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return offset_ >= size_; }
  size_t remaining() const { return empty() ? 0 : size_ - offset_; }

  uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
  uint16_t u16() { return static_cast<uint16_t>((byte() << 8) | byte()); }
  uint32_t u32() { return (uint32_t{u16()} << 16) | u16(); }

  // A count or position: mostly a small value, now and then one of the values
  // at which 32-bit arithmetic goes wrong.
  INT32 count(INT32 small) {
    const uint8_t selector = byte();
    if (selector < 240) return small <= 0 ? 0 : static_cast<INT32>(selector % (small + 1));
    static const INT32 kExtremes[] = {
        -1, -2, INT32_MIN, INT32_MAX, INT32_MAX - 1, INT32_MIN + 1, 1 << 30, (1 << 30) + 1, 65535, 65536};
    return kExtremes[selector % (sizeof kExtremes / sizeof kExtremes[0])];
  }

  // Up to `n` bytes of the input, as they are.
  Bytes take(size_t n) {
    n = std::min(n, remaining());
    Bytes out(data_ + offset_, data_ + offset_ + n);
    offset_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// A byte source over a fixed block: reads deliver what is asked for until the
// block ends, then fewer (0 at the end), as a file would. Reads may be capped
// to come in pieces. Offers only XInputStream.
class BlockSource : public XInputStream, public OWeakObject {
 public:
  explicit BlockSource(Bytes block) : block_(std::move(block)) {}

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XInputStream>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override { return deliver(data, count); }
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override {
    if (maximum > 0 && pieceSize > 0) maximum = std::min(maximum, pieceSize);
    return deliver(data, maximum);
  }
  void skipBytes(INT32 count) override {
    if (count > 0) offset_ += std::min<size_t>(static_cast<size_t>(count), left());
  }
  INT32 available() override { return static_cast<INT32>(left()); }
  void closeInput() override { ++closes; }

  size_t consumed() const { return offset_; }
  size_t left() const { return block_.size() - offset_; }

  INT32 pieceSize = 0;  // readSomeBytes delivers at most this many when > 0
  int closes = 0;

 private:
  INT32 deliver(Sequence<BYTE>& data, INT32 count) {
    const size_t n = count <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(count), left());
    data.assign(block_.data() + offset_, static_cast<INT32>(n));
    offset_ += n;
    return static_cast<INT32>(n);
  }

  Bytes block_;
  size_t offset_ = 0;
};

// A byte source that lies, as a faulty or hostile neighbour stream might:
// each read takes up to `count` bytes from its block, then reports a count
// and hands back a sequence chosen by the next byte of its script: the truth,
// more than it delivered, a negative count, the whole count asked for, a
// sequence shorter than what it reports, or the largest count. available()
// lies the same way. Whatever it says, it never hands out bytes it does not
// hold.
class LyingSource : public XInputStream, public OWeakObject {
 public:
  LyingSource(Bytes block, Bytes script) : block_(std::move(block)), script_(std::move(script)) {
    if (script_.empty()) script_.push_back(0);
  }

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XInputStream>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override { return deliver(data, count); }
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override { return deliver(data, maximum); }
  void skipBytes(INT32 count) override {
    if (count > 0) offset_ += std::min<size_t>(static_cast<size_t>(count), left());
  }
  INT32 available() override {
    const INT32 truth = static_cast<INT32>(left());
    switch (next() % 4) {
      case 0:
        return truth;
      case 1:
        return truth + 100;
      case 2:
        return -5;
      default:
        return INT32_MAX;
    }
  }
  void closeInput() override {}

  size_t left() const { return block_.size() - offset_; }

 private:
  uint8_t next() { return script_[step_++ % script_.size()]; }

  INT32 deliver(Sequence<BYTE>& data, INT32 count) {
    const INT32 n = static_cast<INT32>(count <= 0 ? 0 : std::min<size_t>(static_cast<size_t>(count), left()));
    data.assign(block_.data() + offset_, n);
    offset_ += static_cast<size_t>(n);
    const uint8_t lie = next();
    switch (lie % 6) {
      case 0:
        return n;
      case 1:
        return n + 1 + (lie >> 3);
      case 2:
        return -1;
      case 3:
        return count;
      case 4:
        data.realloc(n / 2);
        return n;
      default:
        return INT32_MAX;
    }
  }

  Bytes block_;
  Bytes script_;
  size_t offset_ = 0;
  size_t step_ = 0;
};

// A byte sink that keeps every byte and every call.
class RecordingSink : public XOutputStream, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XOutputStream>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  void writeBytes(const Sequence<BYTE>& data) override {
    if (failNextWrite) {
      failNextWrite = false;
      raise<BufferSizeExceededException>();
    }
    ++writes;
    received.insert(received.end(), data.getConstArray(), data.getConstArray() + data.getLen());
  }
  void flush() override { ++flushes; }
  void closeOutput() override { ++closes; }

  Bytes received;
  int writes = 0;
  int flushes = 0;
  int closes = 0;
  bool failNextWrite = false;  // the next writeBytes throws BufferSizeExceededException
};

}  // namespace stm::fuzz
