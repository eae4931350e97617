// stmtool save replaces its file whole: the old file's permissions stay and
// no temporary is left beside it. (What a save that cannot finish leaves is
// tested on the file stream itself, tests/streams/replace_test.cc.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "run_tool.h"
#include "support/temp_folder.h"

namespace stmtool_test {
namespace {

using SaveCommand = stm::test::TempFolderTest;

TEST_F(SaveCommand, ReplacesTheFileWholeKeepingItsPermissions) {
  const std::string file = path("graph");
  std::ofstream(file, std::ios::binary) << "an older document, longer than the graph will be: "
                                        << std::string(300, '.');
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  ToolRun saved = runTool({"save", file});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;
  EXPECT_EQ(contents(file).size(), 229u);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1) << "a temporary was left";
}

}  // namespace
}  // namespace stmtool_test
