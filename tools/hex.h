// Hex text in and out, and the reading of a command's input, for stmtool.
//
// Hex output is lowercase. Hex input ignores white space and accepts either
// letter case; anything else is refused with a message that names the
// character and its position, as is an odd number of digits: a UsageError for
// hex on the command line, a Failure for hex read from an input.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stmtool {

using Bytes = std::vector<uint8_t>;

// "0012ff": two digits per byte, nothing between them.
std::string toHex(std::span<const uint8_t> bytes);
// "00 12 ff": two digits per byte, one space between bytes.
std::string toSpacedHex(std::span<const uint8_t> bytes);

// The value of hex digit `c`, or -1.
int hexDigitValue(char c);

// The bytes that hex `text` spells. `source` names the text in messages, for
// example "standard input". Throws UsageError.
Bytes parseHex(std::string_view text, std::string_view source);

// How an input spells its bytes.
enum class InputForm {
  kHex,  // hex text, white space ignored
  kRaw,  // the bytes as they are
  // Raw when the first kInputBlock bytes of the input (all of a shorter one)
  // hold a zero byte, else hex. Hex text never holds one, and every stream
  // that an object output stream writes does: its first record's id, 0 or 1,
  // begins with 00.
  kRawIfZeroByte,
};

// The bytes of an input, read as they are needed: raw as they come, or
// decoded from hex text (white space ignored) on the way. Holds one block of
// text at a time, whatever the size of the input.
class InputReader {
 public:
  // The size of the blocks read from the input.
  static constexpr size_t kInputBlock = size_t{1} << 16;

  // `source` names the input in messages, for example "standard input".
  InputReader(std::istream& in, InputForm form, std::string source);

  // Reads up to `count` bytes into `out`; fewer only at the end of the input.
  // Throws Failure for text that is not hex (naming the character and its
  // position), for an odd number of digits at the end, and when the input
  // cannot be read.
  size_t read(uint8_t* out, size_t count);
  // Appends up to `count` bytes to `bytes`, growing it with the bytes that
  // arrive, never by `count` up front; returns the number appended.
  size_t append(Bytes& bytes, size_t count);
  // Bytes delivered so far.
  uint64_t offset() const { return offset_; }

 private:
  bool refill();

  std::istream& in_;
  bool raw_;
  bool decideForm_;  // kRawIfZeroByte, before the first block is read
  std::string source_;
  std::vector<char> text_;
  size_t textPos_ = 0;
  size_t textEnd_ = 0;
  uint64_t textConsumed_ = 0;  // characters taken before text_
  int high_ = -1;              // the first digit of a byte whose second is still to come
  uint64_t offset_ = 0;
};

// A classic hex dump: per line the decimal offset, 16 bytes in hex and their
// printable ASCII; `indent` spaces before each line.
void printHexDump(std::ostream& out, std::span<const uint8_t> bytes, int indent);

}  // namespace stmtool
