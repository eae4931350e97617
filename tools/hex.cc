/*
 * Turns bytes into hex text and back, and feeds a command its input block by block. InputReader
 * pulls text in through refill, and read either copies it or pairs up digits; append and parseHex
 * are built on read, so the rules for hex input are applied in one place. The pending digit, the
 * place in the block and the count of earlier characters are members, so a byte may straddle two
 * blocks and error positions count from the start of the input.
 */
#include "tools/hex.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <ostream>
#include <sstream>

#include "tools/cli.h"

namespace stmtool {
namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr size_t kDumpBytesPerLine = 16;

bool isHexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string describeCharacter(char c) {
  // Without the cast a char of 0x80 or above could be negative and print with eight hex digits,
  // 0xffffffe9 for 0xe9.
  unsigned char u = static_cast<unsigned char>(c);
  char buf[16];
  if (u >= 0x21 && u < 0x7f) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02x", u);
  }
  return buf;
}

std::string notAHexDigit(std::string_view source, char c, uint64_t position) {
  return std::string(source) + ": " + describeCharacter(c) + " at position " + std::to_string(position) +
         " is not a hex digit";
}

std::string oddDigits(std::string_view source) {
  return std::string(source) + ": odd number of hex digits (the last byte lacks a digit)";
}

}  // namespace

std::string toHex(std::span<const uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 0xf];
  }
  return s;
}

std::string toSpacedHex(std::span<const uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) s += ' ';
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 0xf];
  }
  return s;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void printHexDump(std::ostream& out, std::span<const uint8_t> bytes, int indent) {
  for (size_t line = 0; line < bytes.size(); line += kDumpBytesPerLine) {
    std::span<const uint8_t> row = bytes.subspan(line, std::min(kDumpBytesPerLine, bytes.size() - line));
    char offset[24];
    std::snprintf(offset, sizeof offset, "%6zu", line);
    std::string hex = toSpacedHex(row);
    // Pads a short last row to 16 * 3 - 1 = 47 characters, the width of a full one, to keep the
    // ASCII column aligned: 2 bytes take 5 characters and get 42 spaces.
    hex.resize(kDumpBytesPerLine * 3 - 1, ' ');
    std::string ascii;
    for (uint8_t b : row) ascii += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
    out << std::string(static_cast<size_t>(indent), ' ') << offset << "  " << hex << "  " << ascii << '\n';
  }
}

}  // namespace stmtool

namespace stmtool {

InputReader::InputReader(std::istream& in, InputForm form, std::string source)
    : in_(in),
      raw_(form == InputForm::kRaw),
      decideForm_(form == InputForm::kRawIfZeroByte),
      source_(std::move(source)),
      text_(kInputBlock) {}

bool InputReader::refill() {
  // Counts the used-up block before textEnd_ is reset, so that textConsumed_ + textPos_ stays a
  // position in the whole input. Call only when the block is used up, since unread characters
  // would be lost.
  textConsumed_ += textEnd_;
  textPos_ = 0;
  textEnd_ = 0;
  if (!in_.read(text_.data(), static_cast<std::streamsize>(text_.size())) && in_.bad()) {
    throw Failure("cannot read " + source_);
  }
  // A short last block sets failbit but not badbit, so it is no error; gcount tells how much of it
  // came.
  textEnd_ = static_cast<size_t>(in_.gcount());
  if (in_.bad()) throw Failure("cannot read " + source_);
  if (decideForm_) {
    raw_ = std::find(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(textEnd_), '\0') !=
           text_.begin() + static_cast<std::ptrdiff_t>(textEnd_);
    decideForm_ = false;
  }
  return textEnd_ > 0;
}

size_t InputReader::read(uint8_t* out, size_t count) {
  size_t got = 0;
  while (got < count) {
    if (textPos_ == textEnd_ && !refill()) {
      if (!raw_ && high_ >= 0) throw Failure(oddDigits(source_));
      break;
    }
    if (raw_) {
      size_t n = std::min(count - got, textEnd_ - textPos_);
      std::copy_n(text_.data() + textPos_, n, out + got);
      textPos_ += n;
      got += n;
      continue;
    }
    char c = text_[textPos_++];
    if (isHexSpace(c)) continue;
    int v = hexDigitValue(c);
    // textPos_ is already past the character, so positions count from 1: in "0x" the x is at
    // position 2.
    if (v < 0) throw Failure(notAHexDigit(source_, c, textConsumed_ + textPos_));
    if (high_ < 0) {
      high_ = v;
    } else {
      out[got++] = static_cast<uint8_t>(high_ << 4 | v);
      high_ = -1;
    }
  }
  offset_ += got;
  return got;
}

// For "0a1" it asks for 3 / 2 + 1 = 2 bytes: read stores 0a, keeps the 1 as pending, meets the end
// and throws.
Bytes parseHex(std::string_view text, std::string_view source) {
  std::istringstream in{std::string(text)};
  InputReader reader(in, InputForm::kHex, std::string(source));
  Bytes bytes;
  try {
    // One more than the text can spell, so that the reader meets its end and
    // checks for a last odd digit.
    reader.append(bytes, text.size() / 2 + 1);
  } catch (const Failure& e) {
    throw UsageError(e.what());
  }
  return bytes;
}

size_t InputReader::append(Bytes& bytes, size_t count) {
  size_t total = 0;
  while (total < count) {
    size_t piece = std::min(count - total, kInputBlock);
    size_t before = bytes.size();
    bytes.resize(before + piece);
    size_t got = read(bytes.data() + before, piece);
    bytes.resize(before + got);
    total += got;
    if (got < piece) break;
  }
  return total;
}

}  // namespace stmtool
