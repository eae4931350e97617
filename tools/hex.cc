#include "tools/hex.h"

#include <cstdio>
#include <istream>
#include <ostream>

#include "tools/cli.h"

namespace stmtool {
namespace {

constexpr char kDigits[] = "0123456789abcdef";
constexpr size_t kDumpBytesPerLine = 16;

bool isHexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string describeCharacter(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  char buf[16];
  if (u >= 0x21 && u < 0x7f) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02x", u);
  }
  return buf;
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

Bytes parseHex(std::string_view text, std::string_view source) {
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (isHexSpace(c)) continue;
    int v = hexDigitValue(c);
    if (v < 0) {
      throw UsageError(std::string(source) + ": " + describeCharacter(c) + " at position " + std::to_string(i + 1) +
                       " is not a hex digit");
    }
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw UsageError(std::string(source) + ": odd number of hex digits (the last byte lacks a digit)");
  return bytes;
}

Bytes readAll(std::istream& in) {
  Bytes bytes;
  char chunk[1 << 14];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
  }
  return bytes;
}

void printHexDump(std::ostream& out, std::span<const uint8_t> bytes, int indent) {
  for (size_t line = 0; line < bytes.size(); line += kDumpBytesPerLine) {
    std::span<const uint8_t> row = bytes.subspan(line, std::min(kDumpBytesPerLine, bytes.size() - line));
    char offset[24];
    std::snprintf(offset, sizeof offset, "%6zu", line);
    std::string hex = toSpacedHex(row);
    hex.resize(kDumpBytesPerLine * 3 - 1, ' ');
    std::string ascii;
    for (uint8_t b : row) ascii += (b >= 0x20 && b < 0x7f) ? static_cast<char>(b) : '.';
    out << std::string(static_cast<size_t>(indent), ' ') << offset << "  " << hex << "  " << ascii << '\n';
  }
}

}  // namespace stmtool

namespace stmtool {

Bytes readInput(std::istream& in, bool raw, std::string_view source) {
  Bytes bytes = readAll(in);
  if (raw) return bytes;
  return parseHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), source);
}

}  // namespace stmtool
