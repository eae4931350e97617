// stmtool encode and decode, run as a program: the data encoding through the
// library's data streams, the reader's refusals with what they leave unread,
// and round trips between the two commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "run_tool.h"

namespace stmtool_test {
namespace {

using testing::HasSubstr;

std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::vector<std::string> withCommand(const char* command, const std::string& words) {
  std::vector<std::string> args{command};
  for (std::string& w : splitWords(words)) args.push_back(w);
  return args;
}

struct EncodeCase {
  const char* tokens;
  const char* hex;
};

// The bytes of each value type (doc/format.md lists these examples).
const EncodeCase kEncodeCases[] = {
    // booleans: 01 for any non-zero value
    {"bool:0", "00"},
    {"bool:2", "01"},
    {"bool:true", "01"},
    // bytes and 16-bit units
    {"byte:255", "ff"},
    {"byte:0x7f", "7f"},
    {"char:fffe", "fffe"},
    {"char:41", "0041"},
    // integers: two's complement, big-endian
    {"short:-2", "fffe"},
    {"short:0x8000", "8000"},
    {"long:258", "00000102"},
    {"long:-2", "fffffffe"},
    {"long:0xffffffff", "ffffffff"},
    // floating point: the bit image, high half first
    {"float:1", "3f800000"},
    {"float:-0", "80000000"},
    {"float:0x7fc00001", "7fc00001"},
    {"double:1", "3ff0000000000000"},
    {"double:0.1", "3fb999999999999a"},
    {"double:0x7ff0000000000001", "7ff0000000000001"},
    // strings: length header, then one to three bytes per unit
    {"utf:", "0000"},
    {"utf:A\u00e9\u20ac", "000641c3a9e282ac"},
    {"utf16:0000", "0002c080"},
    {"utf16:d83dde00", "0006eda0bdedb880"},
    {"utf:\U0001F600", "0006eda0bdedb880"},
    // raw bytes, and values one after another with nothing between them
    {"bytes:cafe", "cafe"},
    {"bytes:", ""},
    {"short:1 byte:2 bytes:ff long:3", "000102ff00000003"},
};

TEST(EncodeCommand, PrintsTheEncodingOfEachValue) {
  for (const EncodeCase& c : kEncodeCases) {
    ToolRun run = runTool(withCommand("encode", c.tokens));
    EXPECT_EQ(run.exitCode, 0) << c.tokens << "\n" << run.err;
    EXPECT_EQ(run.out, std::string(c.hex) + "\n") << c.tokens;
  }
}

TEST(EncodeCommand, UsesTheLongHeaderFromATextOf65535Bytes) {
  // 65534 one-byte units still fit the short header; 21845 three-byte units
  // (65535 bytes) need the escape FF FF and a long count.
  ToolRun shortHeader = runTool({"encode", "utf:" + std::string(65534, 'A')});
  ASSERT_EQ(shortHeader.exitCode, 0) << shortHeader.err;
  EXPECT_EQ(shortHeader.out.substr(0, 6), "fffe41");
  EXPECT_EQ(shortHeader.out.size(), (2 + 65534) * 2 + 1);

  std::string units;
  for (int i = 0; i < 21845; ++i) units += "0800";
  ToolRun longHeader = runTool({"encode", "utf16:" + units});
  ASSERT_EQ(longHeader.exitCode, 0) << longHeader.err;
  EXPECT_EQ(longHeader.out.substr(0, 18), "ffff0000ffffe0a080");
  EXPECT_EQ(longHeader.out.size(), (6 + 65535) * 2 + 1);
}

TEST(EncodeCommand, ReportsTheLibrarysRefusalOfHyper) {
  ToolRun run = runTool({"encode", "long:1", "hyper:1"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "error:WrongFormatException\n");
}

TEST(EncodeCommand, RefusesMalformedTokensAsUsageErrors) {
  const char* const kBadTokens[] = {
      // out of range for the type
      "short:40000",
      "short:-32769",
      "short:0x10000",
      "byte:256",
      "byte:-1",
      "long:2147483648",
      "hyper:0x10000000000000000",
      "bool:300",
      // not numbers of the type's notation
      "long:12abc",
      "long:",
      "short:0x",
      "char:12345",
      "char:zz",
      // floating point: no such number, a bit image of the wrong width, overflow
      "float:one",
      "float:0x1234",
      "double:0x3ff0",
      "float:1e39",
      "double:1e400",
      // strings and bytes
      "utf:\xff",
      "utf:\xed\xa0\x80",
      "utf16:123",
      "utf16:zzzz",
      "bytes:abc",
      "bytes:xy",
      "bytes:1:2",
      // no type, or an unknown one
      "short",
      "int:1",
  };
  for (const char* token : kBadTokens) {
    ToolRun run = runTool({"encode", "long:1", token});
    EXPECT_EQ(run.exitCode, 2) << token;
    EXPECT_EQ(run.out, "") << token;
    EXPECT_THAT(run.err, testing::StartsWith("stmtool: ")) << token;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << token << ": " << run.err;
  }
}

struct DecodeCase {
  const char* hex;
  const char* types;
  const char* lines;
};

const DecodeCase kDecodeCases[] = {
    // a boolean is the byte itself
    {"02", "bool", "bool:2\n"},
    {"ff", "byte", "byte:255\n"},
    {"fffe", "char", "char:fffe\n"},
    {"fffe", "short", "short:-2\n"},
    {"fffffffe", "long", "long:-2\n"},
    // floating point: shortest decimal, NaN as its bit image
    {"3f800000", "float", "float:1\n"},
    {"3ff0000000000000", "double", "double:1\n"},
    {"3fb999999999999a", "double", "double:0.1\n"},
    {"3dcccccd", "float", "float:0.1\n"},
    {"7fc00000", "float", "float:0x7fc00000\n"},
    {"fff8000000000001", "double", "double:0xfff8000000000001\n"},
    {"ff800000", "float", "float:-inf\n"},
    // strings, including the forms the reader accepts beyond the writer's
    {"0000", "utf", "utf16:\n"},
    {"ffff00000000", "utf", "utf16:\n"},
    {"000641c3a9e282ac", "utf", "utf16:004100e920ac\n"},
    {"0002c080", "utf", "utf16:0000\n"},
    {"000100", "utf", "utf16:0000\n"},
    {"0006eda0bdedb880", "utf", "utf16:d83dde00\n"},
    // raw bytes, several values, white space in the hex
    {"cafe", "bytes:2", "bytes:cafe\n"},
    {" 00 01\n 02\t00 03 ", "short byte short", "short:1\nbyte:2\nshort:3\n"},
};

TEST(DecodeCommand, PrintsEachValueAsAnEncodeToken) {
  for (const DecodeCase& c : kDecodeCases) {
    ToolRun run = runTool(withCommand("decode", c.types), c.hex);
    EXPECT_EQ(run.exitCode, 0) << c.hex << " as " << c.types << "\n" << run.err;
    EXPECT_EQ(run.out, c.lines) << c.hex << " as " << c.types;
  }
}

struct FailureCase {
  const char* hex;
  const char* types;
  const char* lines;  // everything printed with --rest
  int exitCode;
};

// The reader's refusals, and what each leaves in the source.
const FailureCase kFailureCases[] = {
    // a two-byte character that would end beyond n: its second byte stays unread
    {"0001c341", "utf", "error:WrongFormatException\nrest:41\n", 1},
    // a following byte that is not 10xxxxxx: consumed with the first
    {"0002c34142", "utf", "error:WrongFormatException\nrest:42\n", 1},
    {"0003e2418243", "utf", "error:WrongFormatException\nrest:43\n", 1},
    // bytes that cannot begin a character
    {"00018044", "utf", "error:WrongFormatException\nrest:44\n", 1},
    {"0001f044", "utf", "error:WrongFormatException\nrest:44\n", 1},
    // the end of the data inside a value: what was read is gone
    {"00044142", "utf", "error:UnexpectedEOFException\nrest:\n", 1},
    {"000001", "long", "error:UnexpectedEOFException\nrest:\n", 1},
    {"3ff00000", "double", "error:UnexpectedEOFException\nrest:\n", 1},
    {"0102", "bytes:4", "error:UnexpectedEOFException\nrest:\n", 1},
    // hyper has no encoding and reads nothing
    {"0102030405060708", "hyper", "error:UnexpectedEOFException\nrest:0102030405060708\n", 1},
    // the first failure ends the reading; earlier values are printed
    {"000102", "short long byte", "short:1\nerror:UnexpectedEOFException\nrest:\n", 1},
    // success leaves the bytes after the values
    {"0001ffee", "short", "short:1\nrest:ffee\n", 0},
    {"abcd", "", "rest:abcd\n", 0},
};

TEST(DecodeCommand, ReportsTheFirstFailureAndWhatIsLeft) {
  for (const FailureCase& c : kFailureCases) {
    std::vector<std::string> args = withCommand("decode", c.types);
    args.push_back("--rest");
    ToolRun run = runTool(args, c.hex);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.hex << " as " << c.types << "\n" << run.err;
    EXPECT_EQ(run.out, c.lines) << c.hex << " as " << c.types;
  }
}

TEST(DecodeCommand, ReadsRawBytesWithRaw) {
  ToolRun run = runTool({"decode", "--raw", "--rest", "utf"}, std::string("\x00\x02"
                                                                          "AB\xc3",
                                                                          5));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "utf16:00410042\nrest:c3\n");
}

TEST(DecodeCommand, RefusesInputThatIsNotHexAsMalformedInput) {
  // Exit status 1, as for a malformed value or record: the data is wrong, not
  // the command line.
  for (const char* input : {"0g", "012", "3f80 00 0"}) {
    ToolRun run = runTool({"decode", "float"}, input);
    EXPECT_EQ(run.exitCode, 1) << input;
    EXPECT_EQ(run.out, "") << input;
    EXPECT_THAT(run.err, HasSubstr("standard input")) << input;
  }
}

// Decoding bytes and encoding the tokens printed gives the same bytes back.
TEST(DecodeCommand, TokensEncodeToTheBytesTheyWereReadFrom) {
  struct RoundTrip {
    const char* hex;
    const char* types;
  };
  const RoundTrip kTrips[] = {
      {"01ff0041fffe7fffffff", "bool byte char short long"},
      {"80000000", "long"},
      // floating point: shortest decimals, extremes, subnormals, signed zero, NaN payloads
      {"3dcccccd3fb999999999999a", "float double"},
      {"7f7fffff00000001800000007fc00001ff800001", "float float float float float"},
      {"7fefffffffffffff00000000000000018000000000000000", "double double double"},
      {"7ff00000000000017ff80000000000000123456789abcdef", "double double double"},
      {"4049000000000000c1dfffffffc00000", "double double"},
      // strings: every width, U+0000, a pair and a lone surrogate
      {"000e41c3a9e282acc080eda0bdedb880", "utf"},
      {"0003eda080", "utf"},
      {"0000", "utf"},
      {"00010203", "bytes:4"},
  };
  for (const RoundTrip& t : kTrips) {
    ToolRun decoded = runTool(withCommand("decode", t.types), t.hex);
    ASSERT_EQ(decoded.exitCode, 0) << t.hex << "\n" << decoded.err;
    ToolRun encoded = runTool(withCommand("encode", decoded.out));
    ASSERT_EQ(encoded.exitCode, 0) << decoded.out << "\n" << encoded.err;
    EXPECT_EQ(encoded.out, std::string(t.hex) + "\n") << "via " << decoded.out;
  }
}

}  // namespace
}  // namespace stmtool_test
