// Runs the built stmtool as a user would: a separate process with its
// standard input taken from a file and its standard output and error captured
// in files, so that no pipe can fill up and block either side.
#pragma once

#include <string>
#include <vector>

namespace stmtool_test {

struct ToolRun {
  int exitCode = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// The program in the build tree.
std::string toolPath();

// Runs stmtool with `arguments`, feeding it `input`. Fails the test (and kills
// the program) when it has not ended within a generous bound, so that a hang
// cannot stop the suite.
ToolRun runTool(const std::vector<std::string>& arguments, const std::string& input = "");

// Hex text of `bytes`, two lowercase digits each.
std::string hexOf(const std::string& bytes);

}  // namespace stmtool_test
