// stmtool given bad input as a new user gives it: endless or huge input, a
// directory, no type, malformed text and records. Each run is bounded: the
// input is read only as far as the command needs, memory stays within a small
// multiple of the value asked for, the nested-record scan does bounded work
// per byte, and every kind of malformed input ends with the same exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "run_tool.h"
#include "support/sanitizers.h"

namespace stmtool_test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// An address-space limit would starve the sanitizers' shadow memory.
using stm::test::kSanitized;

// Enough for the program and its libraries with a few MiB to spare, far below
// what holding the whole input (or several copies of a value) takes.
constexpr long kSmallAddressSpaceKiB = 128 * 1024;

std::string temporaryPath(const char* role) {
  return testing::TempDir() + "stmtool_bad_" + role + "_" + std::to_string(getpid());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One new-object record named "X" whose data is `data`.
std::string recordWithData(const std::string& data) {
  std::string r = {0x00, 0x0d, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 'X'};
  for (int shift = 24; shift >= 0; shift -= 8) r += static_cast<char>((data.size() >> shift) & 0xff);
  return r + data;
}

TEST(BadInput, EndlessInputIsReadOnlyAsFarAsTheCommandNeeds) {
  RunOptions endless;
  endless.inputPath = "/dev/zero";
  if (!kSanitized) endless.addressSpaceKiB = kSmallAddressSpaceKiB;

  ToolRun decode = runToolWith({"decode", "--raw", "short", "long", "utf", "bytes:100000"}, endless);
  EXPECT_EQ(decode.exitCode, 0) << decode.err;
  EXPECT_EQ(decode.out, "short:0\nlong:0\nutf16:\nbytes:" + std::string(200000, '0') + "\n");

  // Hex text that never ends fails at its first character that is no digit.
  ToolRun hex = runToolWith({"decode", "long"}, endless);
  EXPECT_EQ(hex.exitCode, 1);
  EXPECT_THAT(hex.err, HasSubstr("standard input: byte 0x00 at position 1 is not a hex digit"));

  // Zero bytes are a header length of 0: refused before anything else is read.
  ToolRun dump = runToolWith({"dump", "--raw"}, endless);
  EXPECT_EQ(dump.exitCode, 1);
  EXPECT_THAT(dump.err, HasSubstr("record at offset 0 is malformed: header length 0 is below 12"));
}

TEST(BadInput, ALargeValueIsHeldOnceNotSeveralTimes) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit under a sanitizer";
  // 32 MiB of raw bytes in a 128 MiB address space: a value held two or more
  // times over (as raw bytes, hex text and a copy of both) does not fit.
  constexpr size_t kSize = size_t{32} << 20;
  std::string path = temporaryPath("large");
  std::string bytes(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 12));
  writeFile(path, bytes);
  RunOptions limited;
  limited.inputPath = path;
  limited.addressSpaceKiB = kSmallAddressSpaceKiB;
  ToolRun run = runToolWith({"decode", "--raw", "bytes:" + std::to_string(kSize)}, limited);
  std::remove(path.c_str());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  ASSERT_EQ(run.out.size(), 6 + 2 * kSize + 1);
  EXPECT_EQ(run.out.substr(0, 6), "bytes:");
  EXPECT_EQ(run.out.substr(6, 2 * kSize), hexOf(bytes));
}

TEST(BadInput, ALongDumpIsReadRecordByRecord) {
  if (kSanitized) GTEST_SKIP() << "no address-space limit under a sanitizer";
  // 48 MiB of null records: the tree comes out in the small address space,
  // because only one record is held at a time.
  constexpr size_t kRecords = 4 << 20;
  const std::string null = {0x00, 0x0c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::string path = temporaryPath("records");
  {
    std::ofstream file(path, std::ios::binary);
    for (size_t i = 0; i < kRecords; ++i) file.write(null.data(), static_cast<std::streamsize>(null.size()));
  }
  RunOptions limited;
  limited.inputPath = path;
  limited.addressSpaceKiB = kSmallAddressSpaceKiB;
  ToolRun run = runToolWith({"dump", "--raw"}, limited);
  std::remove(path.c_str());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("end: 4194304 records, 50331648 bytes\n"));
}

TEST(BadInput, TheNestedRecordScanDoesBoundedWorkPerByte) {
  // Data of 7f 7f 7f 00 over and over: at every offset a candidate header of
  // 32639 bytes with a name of 32512 well-formed bytes, which is refused only
  // at its end. Re-reading each candidate would take minutes for these 8 MiB;
  // the guard counts that as a hang.
  std::string data;
  for (int i = 0; i < (2 << 20); ++i) data += std::string("\x7f\x7f\x7f\x00", 4);
  std::string path = temporaryPath("pattern");
  writeFile(path, recordWithData(data));
  RunOptions guarded;
  guarded.inputPath = path;
  guarded.hangBound = std::chrono::seconds(40);
  ToolRun run = runToolWith({"dump", "--raw"}, guarded);
  std::remove(path.c_str());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith(" offset  record\n      0  new object  id 1  \"X\"  H 13  L 8388608\n"));
  EXPECT_THAT(run.out, HasSubstr("8388605    data  7f 7f 7f 00 7f 7f 7f 00 7f 7f 7f 00 7f 7f 7f 00\n"));
  EXPECT_THAT(run.out, HasSubstr("end: 1 record, 8388621 bytes\n"));
}

TEST(BadInput, AScanStillFindsTheRecordsInsideWellFormedText) {
  // Inside a run of name bytes, a real record starts at an odd offset and a
  // candidate whose name would end inside a character is refused.
  const std::string inner = {0x00, 0x0c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  const std::string cut = {0x00, 0x0d, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, '\xc3', 0x00, 0x00, 0x00, 0x00};
  ToolRun run = runTool({"dump"}, hexOf(recordWithData("AAA" + inner + "\xc3\xa9" + cut)));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "offset  record\n"
            "     0  new object  id 1  \"X\"  H 13  L 30\n"
            "    13    data  41 41 41\n"
            "    16    null  id 0  H 12  L 0\n"
            "    28    data  c3 a9 00 0d 00 00 00 02 00 01 c3 00 00 00 00\n"
            "    43  end: 1 record, 43 bytes\n");
}

TEST(BadInput, ADirectoryIsRefusedAndNotShownAsNoRecords) {
  ToolRun run = runTool({"dump", testing::TempDir()});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr(": Is a directory"));
}

TEST(BadInput, DecodeWithoutATypeIsAUsageError) {
  ToolRun run = runTool({"decode"}, "0001");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("decode needs at least one TYPE"));
  // --rest alone is a command: it prints what is there.
  ToolRun rest = runTool({"decode", "--rest"}, "0001");
  EXPECT_EQ(rest.exitCode, 0) << rest.err;
  EXPECT_EQ(rest.out, "rest:0001\n");
}

struct MalformedCase {
  std::vector<std::string> arguments;
  const char* input;
  const char* message;  // on standard error, or as the error: line
};

TEST(BadInput, MalformedInputHasOneExitStatusWhateverIsWrongWithIt) {
  const MalformedCase kCases[] = {
      // text that is not hex, for either command
      {{"decode", "short"}, "00 0x", "'x' at position 5 is not a hex digit"},
      {{"decode", "short"}, "000", "odd number of hex digits"},
      {{"dump"}, "00 0C 00 00 00 00 00 00 00 00 00 0", "odd number of hex digits"},
      {{"dump"}, "00 0C zz", "'z' at position 7 is not a hex digit"},
      // hex that spells a bad value or record
      {{"decode", "utf"}, "0001 80", "error:WrongFormatException"},
      {{"decode", "long"}, "0001", "error:UnexpectedEOFException"},
      {{"dump"}, "00 0B 00 00", "header length 11 is below 12"},
  };
  for (const MalformedCase& c : kCases) {
    ToolRun run = runTool(c.arguments, c.input);
    EXPECT_EQ(run.exitCode, 1) << c.input;
    EXPECT_THAT(run.out + run.err, HasSubstr(c.message)) << c.input;
    EXPECT_THAT(run.err, Not(HasSubstr("--help"))) << c.input;
  }
}

TEST(BadInput, MessagesSayEachThingOnce) {
  // The help hint once, also where the message names a type.
  const std::vector<std::string> kUsage[] = {
      {"decode", "short:1"}, {"encode", "short"}, {"encode", "frob:1"}, {"decode", "bytes:"}, {"decode", "bytes:x"},
  };
  for (const std::vector<std::string>& args : kUsage) {
    ToolRun run = runTool(args);
    EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(args);
    size_t first = run.err.find("--help");
    ASSERT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("--help", first + 1), std::string::npos) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("a a "))) << run.err;
  }
  // A module that is not there: its path once, then the reason.
  const std::vector<std::string> kMissingModule[] = {
      {"--module", "/nonexistent/libstm.so", "encode", "long:1"},
      {"version", "/nonexistent/libstm.so"},
  };
  for (const std::vector<std::string>& args : kMissingModule) {
    ToolRun run = runTool(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "stmtool: cannot load module /nonexistent/libstm.so: cannot open shared object file: No such file or "
              "directory\n");
  }
}

TEST(BadInput, DumpRefusesTheModuleItWouldNotUse) {
  ToolRun run = runTool({"--module", STM_MODULE_PATH, "dump"}, "000c 00000000 0000 00000000");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("loads no module"));
}

}  // namespace
}  // namespace stmtool_test
