/*
 * Starts stmtool in its own process and collects its exit status and output. The plain run
 * forwards to the one with options, which puts the input in a temporary file, builds the argument
 * and environment arrays, spawns the program with its three standard streams redirected to files,
 * and polls until it ends or the bound passes. The output files are read only after the process
 * has been waited for, then removed.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace stmtool_test {
namespace {

// mkstemp overwrites the X's in place, hence the writable, NUL-terminated copy. The created file
// stays after the close, so the spawn can open it without O_CREAT.
std::string temporaryFile(const char* role) {
  std::string pattern = testing::TempDir() + "stmtool_" + role + "_XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd >= 0) close(fd);
  return std::string(name.data());
}

std::string slurp(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

std::string toolPath() { return std::string(STM_BINARY_DIR) + "/tools/stmtool"; }

ToolRun runTool(const std::vector<std::string>& arguments, const std::string& input) {
  return runToolWith(arguments, RunOptions(), input);
}

ToolRun runToolWith(const std::vector<std::string>& arguments, const RunOptions& options, const std::string& input) {
  ToolRun run;
  std::string inPath = options.inputPath.empty() ? temporaryFile("in") : options.inputPath;
  std::string outPath = temporaryFile("out");
  std::string errPath = temporaryFile("err");
  if (options.inputPath.empty()) std::ofstream(inPath, std::ios::binary) << input;

  std::string program = toolPath();
  std::vector<std::string> copies;
  if (options.addressSpaceKiB > 0) {
    // The shell sets the limit and then becomes the program.
    program = "/bin/sh";
    // sh takes the first word after the script as $0 and the rest as $@, so the arguments need no
    // quoting. exec keeps the process id, so a later kill reaches stmtool itself.
    copies = {"-c", "ulimit -v " + std::to_string(options.addressSpaceKiB) + " && exec \"$0\" \"$@\"", toolPath()};
  }
  copies.insert(copies.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables = options.environment;
  for (char** v = environ; *v != nullptr; ++v) {
    const std::string inherited(*v);
    // The name keeps its '=', so a given "PATH=/x" replaces the inherited PATH but not PATHEXT.
    const std::string name = inherited.substr(0, inherited.find('=') + 1);
    bool replaced = false;
    for (const std::string& given : options.environment) replaced = replaced || given.rfind(name, 0) == 0;
    if (!replaced) variables.push_back(inherited);
  }
  // These pointers refer into the strings of variables, which must not change until the spawn.
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_TRUNC, 0);
  // Actions run in order, so a relative input path is still resolved in the test's own folder.
  if (!options.workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": error " << spawned;
  } else {
    // No test measures time against the bound; it only keeps a hang from
    // stopping the suite.
    auto deadline = std::chrono::steady_clock::now() + options.hangBound;
    int status = 0;
    pid_t ended = 0;
    // With WNOHANG, 0 means still running.
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "stmtool did not end; killed";
    } else if (ended == pid && WIFEXITED(status)) {
      run.exitCode = WEXITSTATUS(status);
    }
    run.out = slurp(outPath);
    run.err = slurp(errPath);
  }
  if (options.inputPath.empty()) unlink(inPath.c_str());
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return run;
}

std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  // Unsigned, so that a byte such as 0xc3 gives the indexes 12 and 3, never a negative one.
  for (unsigned char c : bytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 0xf];
  }
  return s;
}

}  // namespace stmtool_test
