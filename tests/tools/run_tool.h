// Runs the built stmtool as a user would: a separate process with its
// standard input taken from a file and its standard output and error captured
// in files, so that no pipe can fill up and block either side.
#pragma once

#include <chrono>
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

// How a run differs from the plain one.
struct RunOptions {
  // Standard input from this file (for example /dev/zero) instead of the text
  // given; empty for the text.
  std::string inputPath;
  // The program's address space in KiB (RLIMIT_AS, set by the shell's
  // ulimit -v before it starts the program); 0 for no limit.
  long addressSpaceKiB = 0;
  // How long the run may take before it counts as hung.
  std::chrono::seconds hangBound{120};
  // Variables "NAME=VALUE" that the program sees besides (or instead of)
  // those of the test's own environment.
  std::vector<std::string> environment;
  // The folder the program runs in; empty for the test's own.
  std::string workingFolder;
};

// runTool with `options`.
ToolRun runToolWith(const std::vector<std::string>& arguments, const RunOptions& options,
                    const std::string& input = "");

// Hex text of `bytes`, two lowercase digits each.
std::string hexOf(const std::string& bytes);

}  // namespace stmtool_test
