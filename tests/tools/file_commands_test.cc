// stmtool save and load, run as a program: the demo's graph kept in a file,
// read back by another run, shown by dump, and the failures of a bad file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "run_tool.h"
#include "support/temp_folder.h"

namespace stmtool_test {
namespace {

using testing::HasSubstr;

using FileCommands = stm::test::TempFolderTest;

TEST_F(FileCommands, SaveThenLoadInAnotherRunGivesTheGraphBack) {
  const std::string file = path("graph");
  ToolRun saved = runTool({"save", file});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  EXPECT_THAT(saved.out, HasSubstr(file + ": 229 bytes"));
  EXPECT_EQ(contents(file).size(), 229u);

  ToolRun loaded = runTool({"load", file});
  ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
  EXPECT_EQ(loaded.out,
            "group with 3 members\n"
            "  member 0: node  value 1  label \"alpha\"  next -> member 1\n"
            "  member 1: node  value 2  label \"beta\"  next -> member 0\n"
            "  member 2: node  value 3  label \"gamma\"  next -> nothing\n");
  EXPECT_EQ(loaded.err, "");
}

TEST_F(FileCommands, DumpShowsTheRecordsOfASavedFile) {
  const std::string file = path("graph");
  ASSERT_EQ(runTool({"save", file}).exitCode, 0);
  // The file is raw bytes; dump tells so from them, and --raw says it outright.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"dump", "--raw", file}, std::vector<std::string>{"dump", file}}) {
    ToolRun dumped = runTool(arguments);
    ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
    EXPECT_THAT(dumped.out, HasSubstr("     0  new object  id 1  \"com.brix.quill.samples.Group\"  H 40  L 189\n"));
    EXPECT_THAT(dumped.out, HasSubstr("back reference  id 2  -> \"com.brix.quill.samples.Node\" at 44"));
    EXPECT_THAT(dumped.out, HasSubstr("   229  end: 1 record, 229 bytes\n"));
  }
}

TEST_F(FileCommands, BadDataFailsWithTheStreamsExceptionAndStatusOne) {
  const std::string whole = path("whole");
  ASSERT_EQ(runTool({"save", whole}).exitCode, 0);
  const std::string cut = path("cut");
  std::ofstream(cut, std::ios::binary) << contents(whole).substr(0, 50);
  ToolRun run = runTool({"load", cut});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, testing::StartsWith("stmtool: UnexpectedEOFException"));
  EXPECT_EQ(run.out, "");
}

// A FILE that cannot be opened is a usage error in every command that takes
// one, with the path and the system's reason.
TEST_F(FileCommands, AFileThatCannotBeOpenedIsAUsageErrorWithTheReasonInEveryCommand) {
  const std::string missing = path("missing");
  const std::string nowhere = path("no/such/folder");
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const Case cases[] = {
      {{"load", missing}, "cannot open " + missing + ": No such file or directory"},
      {{"load", folder}, "cannot open " + folder + ": Is a directory"},
      {{"dump", missing}, "cannot open " + missing + ": No such file or directory"},
      {{"dump", folder}, "cannot open " + folder + ": Is a directory"},
      {{"save", nowhere}, "cannot open " + nowhere + ": No such file or directory"},
      {{"save", folder}, "cannot open " + folder + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    ToolRun run = runTool(c.arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "stmtool: " + c.error + " (see 'stmtool " + c.arguments[0] + " --help')\n");
    EXPECT_EQ(run.out, "");
  }
}

// A group of one member, whose member is a null record.
TEST_F(FileCommands, LoadCountsMembersInTheirNumber) {
  const std::string group = "com.brix.quill.samples.Group";
  std::string bytes;
  auto be16 = [&](unsigned v) { bytes += {static_cast<char>(v >> 8), static_cast<char>(v)}; };
  auto be32 = [&](unsigned v) { be16(v >> 16), be16(v & 0xffff); };
  be16(2 + 4 + 2 + static_cast<unsigned>(group.size()) + 4);
  be32(1);
  be16(static_cast<unsigned>(group.size()));
  bytes += group;
  be32(4 + 12);  // the count and a null record
  be32(1);
  be16(12), be32(0), be16(0), be32(0);
  const std::string file = path("one");
  std::ofstream(file, std::ios::binary) << bytes;

  ToolRun run = runTool({"load", file});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "group with 1 member\n  member 0: nothing\n");
}

TEST_F(FileCommands, SaveAndLoadTakeExactlyOneFile) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"save"}, {"load"}, {"load", "a", "b"}, {"save", "--raw", path("x")}}) {
    ToolRun run = runTool(arguments);
    EXPECT_EQ(run.exitCode, 2) << arguments[0];
  }
}

}  // namespace
}  // namespace stmtool_test
