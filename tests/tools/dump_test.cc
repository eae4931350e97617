// stmtool dump, run as a program: the tree of an object stream's records, the
// nested records found inside object data, and the faults of truncated and
// malformed input with their offsets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "run_tool.h"

namespace stmtool_test {
namespace {

using testing::HasSubstr;

// Object A ("Alpha1") writes the long 7 and object B ("Beta22"), which writes
// the short -1: 42 bytes, a record nested in another (doc/format.md shows them).
constexpr const char* kNestedRecords =
    "00 12 00 00 00 01 00 06 41 6C 70 68 61 31 00 00 00 18"
    " 00 00 00 07"
    " 00 12 00 00 00 02 00 06 42 65 74 61 32 32 00 00 00 02"
    " FF FF";
// Writing B again afterwards: a back reference to id 2.
constexpr const char* kBackReferenceToB = " 00 0C 00 00 00 02 00 00 00 00 00 00";
constexpr const char* kNullRecord = " 00 0C 00 00 00 00 00 00 00 00 00 00";

TEST(DumpCommand, ShowsARecordNestedInAnotherAsATree) {
  ToolRun run = runTool({"dump"}, std::string(kNestedRecords) + kBackReferenceToB + kNullRecord);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "offset  record\n"
            "     0  new object  id 1  \"Alpha1\"  H 18  L 24\n"
            "    18    data  00 00 00 07\n"
            "    22    new object  id 2  \"Beta22\"  H 18  L 2\n"
            "    40      data  ff ff\n"
            "    42  back reference  id 2  -> \"Beta22\" at 22  H 12  L 0\n"
            "    54  null  id 0  H 12  L 0\n"
            "    66  end: 3 records, 66 bytes\n");
  EXPECT_EQ(run.err, "");
}

TEST(DumpCommand, ReadsRawBytesFromAFile) {
  // A back reference with two extra header bytes, then a record whose data is
  // no record at all, read from a file of raw bytes.
  std::string path = testing::TempDir() + "stmtool_dump_raw_" + std::to_string(getpid()) + ".bin";
  const unsigned char kBytes[] = {
      0x00, 0x0e, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xaa, 0xbb,        // H 14
      0x00, 0x0d, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x58, 0x00, 0x00, 0x00, 0x03, 1,    2, 3,  // "X", 3 bytes
  };
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
  ToolRun run = runTool({"dump", "--raw", path});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "offset  record\n"
            "     0  back reference  id 1  -> no object with this id before it  H 14  L 0\n"
            "    12    header extra  aa bb\n"
            "    14  new object  id 3  \"X\"  H 13  L 3\n"
            "    27    data  01 02 03\n"
            "    30  end: 2 records, 30 bytes\n");
  std::remove(path.c_str());
}

// Without --raw, an input is raw bytes when its first 64 KiB hold a zero
// byte, else hex text; from a FILE and from standard input alike.
TEST(DumpCommand, TakesAnInputWithAZeroByteInItsFirstBlockAsRawBytes) {
  constexpr size_t kBlock = 64 * 1024;
  const std::string nullRecord("\0\x0c\0\0\0\0\0\0\0\0\0\0", 12);
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string input;
    int exitCode;
    std::string expected;  // on standard output, or standard error when exitCode is 1
  };
  const Case kCases[] = {
      {"raw records", {}, nullRecord, 0, "     0  null  id 0  H 12  L 0\n    12  end: 1 record, 12 bytes\n"},
      {"hex text of them", {}, hexOf(nullRecord), 0, "     0  null  id 0  H 12  L 0\n"},
      {"bytes without a zero byte are hex text", {}, "\xff\xff", 1, "byte 0xff at position 1 is not a hex digit"},
      {"--raw takes them as bytes", {"--raw"}, "\xff\xff", 1, "its header has 65535 bytes, 2 remain"},
      {"a zero byte after hex digits", {}, std::string("00 0c\0", 6), 1, "its header has 12336 bytes, 6 remain"},
      {"a zero byte ending the first block",
       {},
       std::string(kBlock - 1, ' ') + '\0',
       1,
       "record at offset 0 is malformed"},
      {"a zero byte after the first block",
       {},
       std::string(kBlock, ' ') + '\0',
       1,
       "byte 0x00 at position 65537 is not a hex digit"},
      {"no input at all", {}, "", 0, "     0  end: 0 records, 0 bytes\n"},
  };
  const std::string file = testing::TempDir() + "stmtool_dump_form_" + std::to_string(getpid());
  for (const Case& c : kCases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.input;
    std::vector<std::string> fromFile = {"dump"};
    fromFile.insert(fromFile.end(), c.flags.begin(), c.flags.end());
    std::vector<std::string> fromInput = fromFile;
    fromFile.push_back(file);
    for (const ToolRun& run : {runTool(fromFile), runTool(fromInput, c.input)}) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
      EXPECT_THAT(c.exitCode == 0 ? run.out : run.err, HasSubstr(c.expected));
    }
  }
  std::remove(file.c_str());
}

TEST(DumpCommand, ShowsBytesAroundANestedRecordAsHexRuns) {
  // An object whose data is a long, a nested null record and two more bytes.
  ToolRun run = runTool({"dump"}, "000e 00000001 0002 4e31 00000012  0000002a" + std::string(kNullRecord) + " beef");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out,
            "offset  record\n"
            "     0  new object  id 1  \"N1\"  H 14  L 18\n"
            "    14    data  00 00 00 2a\n"
            "    18    null  id 0  H 12  L 0\n"
            "    30    data  be ef\n"
            "    32  end: 1 record, 32 bytes\n");
}

struct FaultCase {
  const char* hex;
  const char* fault;  // expected in the one-line report
};

const FaultCase kTruncated[] = {
    // the nested records cut inside A's data: A's header is shown, then the fault
    {"00 12 00 00 00 01 00 06 41 6C 70 68 61 31 00 00 00 18 00 00 00 07 00 12",
     "record at offset 0 is truncated: it has 42 bytes (18 header + 24 data), 24 remain"},
    // cut inside a header, and after the first byte of the next record
    {"00 12 00 00 00 01 00 06 41", "record at offset 0 is truncated: its header has 18 bytes, 9 remain"},
    {"00 0C 00 00 00 00 00 00 00 00 00 00 00", "record at offset 12 is truncated"},
    // lengths far beyond the input are compared, never allocated
    {"00 0C 00 00 00 01 00 00 7F FF FF FF 00", "record at offset 0 is truncated: it has 2147483659 bytes"},
    {"FF FF 00 00", "record at offset 0 is truncated: its header has 65535 bytes, 4 remain"},
};

TEST(DumpCommand, ReportsATruncatedStreamWithItsOffset) {
  for (const FaultCase& c : kTruncated) {
    ToolRun run = runTool({"dump"}, c.hex);
    EXPECT_EQ(run.exitCode, 1) << c.hex;
    EXPECT_THAT(run.err, HasSubstr(c.fault)) << c.hex;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
  // What precedes the fault is still shown.
  ToolRun run = runTool({"dump"}, std::string(kNestedRecords) + " 00 0C 00 00 00");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.out, HasSubstr("    22    new object  id 2  \"Beta22\"  H 18  L 2\n"));
  EXPECT_THAT(run.err, HasSubstr("record at offset 42 is truncated"));
}

const FaultCase kMalformed[] = {
    {"00 0B 00 00 00 00 00 00 00 00 00", "record at offset 0 is malformed: header length 11 is below 12"},
    // a null record with data
    {"00 0C 00 00 00 00 00 00 00 00 00 04 01 02 03 04", "a null record (id 0) has object length 4"},
    {"00 0C 00 00 00 01 00 00 FF FF FF FF", "object length -1 is negative"},
    {"00 0C FF FF FF FE 00 00 00 00 00 00", "object id -2 is negative"},
    // the name does not fit the header, or is not well formed
    {"00 0C 00 00 00 01 00 02 41 42 00 00 00 00", "run past the header length 12"},
    {"00 0D 00 00 00 01 00 01 80 00 00 00 00", "byte 0x80 at offset 8 cannot begin a character"},
    {"00 0E 00 00 00 01 00 02 C3 41 00 00 00 00", "byte 0x41 at offset 9 does not continue a character"},
    {"00 0D 00 00 00 01 00 01 C3 00 00 00 00", "ends beyond the name's 1 bytes"},
    // a valid record followed by a malformed one
    {"00 0C 00 00 00 00 00 00 00 00 00 00 00 05", "record at offset 12 is malformed: header length 5"},
};

TEST(DumpCommand, ReportsMalformedRecordsWithTheirOffset) {
  for (const FaultCase& c : kMalformed) {
    ToolRun run = runTool({"dump"}, c.hex);
    EXPECT_EQ(run.exitCode, 1) << c.hex;
    EXPECT_THAT(run.err, HasSubstr(c.fault)) << c.hex;
  }
}

TEST(DumpCommand, ShowsDeepNestingWithoutExhaustingTheStack) {
  // 5000 records, each the only content of the one before it.
  constexpr int kDepth = 5000;
  std::string hex;
  for (int i = 0; i < kDepth; ++i) {
    char header[64];
    unsigned length = static_cast<unsigned>((kDepth - 1 - i) * 13);
    std::snprintf(header, sizeof header, "000d%08x000158%08x", static_cast<unsigned>(i + 1), length);
    hex += header;
  }
  ToolRun run = runTool({"dump"}, hex);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("nested deeper than 200 levels shown as bytes"));
  EXPECT_THAT(run.out, HasSubstr("end: 1 record, 65000 bytes\n"));
}

}  // namespace
}  // namespace stmtool_test
