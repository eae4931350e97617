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
using testing::StartsWith;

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
  EXPECT_THAT(run.err, StartsWith("stmtool: UnexpectedEOFException"));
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

// Object records in the stream's encoding, built by hand: a header (H, id,
// service name, L) and the data that follows it.
class Records {
 public:
  Records& be16(unsigned v) {
    bytes_ += {static_cast<char>(v >> 8), static_cast<char>(v)};
    return *this;
  }
  Records& be32(unsigned v) { return be16(v >> 16).be16(v & 0xffff); }
  Records& utf(const std::string& ascii) {
    be16(static_cast<unsigned>(ascii.size()));
    bytes_ += ascii;
    return *this;
  }
  Records& object(unsigned id, const std::string& service, const Records& data) {
    be16(2 + 4 + 2 + static_cast<unsigned>(service.size()) + 4).be32(id).utf(service);
    be32(static_cast<unsigned>(data.bytes_.size()));
    bytes_ += data.bytes_;
    return *this;
  }
  Records& backReference(unsigned id) { return be16(12).be32(id).be16(0).be32(0); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A note "index" of the test's notes component that links to the note "a"
// twice: once as a new object, once as a back reference to it.
std::string notesFile() {
  const std::string note = "org.example.notes.Note";
  Records a;
  a.utf("a").be32(0);
  Records index;
  index.utf("index").be32(2).object(2, note, a).backReference(2);
  return Records().object(1, note, index).bytes();
}

// load reads the objects of a component that the tool does not know, made by
// the module given with --module, and shows the records that it read.
TEST_F(FileCommands, LoadReadsTheObjectsOfAModuleGivenWithModuleAndShowsTheirRecords) {
  const std::string file = path("notes");
  std::ofstream(file, std::ios::binary) << notesFile();
  ToolRun dumped = runTool({"dump", file});
  ASSERT_EQ(dumped.exitCode, 0) << dumped.err;
  EXPECT_THAT(dumped.out, HasSubstr("back reference  id 2  -> \"org.example.notes.Note\" at 45"));

  ToolRun loaded = runTool({"load", "--module", STM_NOTES_MODULE_PATH, file});
  ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
  EXPECT_EQ(loaded.out,
            "read one org.example.notes.Note, not a group of sample nodes; the file's records, as 'stmtool dump' "
            "shows them:\n" +
                dumped.out);
  EXPECT_EQ(loaded.err, "");

  // By its file name from the folder that STM_MODULE_DIR names, as every module.
  std::filesystem::copy_file(STM_NOTES_MODULE_PATH, path("libnotes.so"));
  RunOptions ownFolder;
  ownFolder.environment = {"STM_MODULE_DIR=" + folder};
  ToolRun byName = runToolWith({"--module", "libnotes.so", "load", file}, ownFolder);
  EXPECT_EQ(byName.exitCode, 0) << byName.err;
  EXPECT_EQ(byName.out, loaded.out);

  // Without the module no factory makes a note: the record is passed over,
  // and the reader says so.
  ToolRun without = runTool({"load", file});
  EXPECT_EQ(without.exitCode, 1);
  EXPECT_EQ(without.out, "");
  EXPECT_THAT(without.err, StartsWith("stmtool: WrongFormatException"));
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
