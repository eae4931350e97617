// stmtool's command line: exit codes, the two kinds of failure the program
// reports, and the parsed form of an invocation.
//
// Options may stand anywhere on the line; "--" ends them. Global options
// (--module, which may be given more than once, --samples, --help, --version)
// apply to every subcommand; the others are checked against the subcommand's
// own list.
#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace stmtool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the input is malformed, or the library failed
inline constexpr int kExitUsage = 2;    // the command line was wrong

// A wrong command line (hex given as an argument included). Reported as one
// line; exit code 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure that a correct command line cannot prevent (module missing, input
// malformed, whether its hex or the values and records in it). Reported as
// one line; exit code 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Invocation {
  std::string command;                   // empty when none was given
  std::vector<std::string> arguments;    // positional arguments after the command
  std::set<std::string> flags;           // the command's own flags, such as "--raw"
  std::vector<std::string> modulePaths;  // each --module, in the order given
  std::optional<std::string> samplesPath;
  bool help = false;
  bool version = false;  // --version: print the project's version, run nothing
};

// Splits argv into command, arguments and options. Throws UsageError for an
// option without its value; the command's own flags are checked later
// (checkFlags), once the command is known.
Invocation parseCommandLine(int argc, char** argv);

// Throws UsageError naming the first flag of `invocation` that `allowed` lacks.
void checkFlags(const Invocation& invocation, const std::set<std::string>& allowed);

// The one message for a FILE that cannot be opened, a usage error in every
// command, in the words of the host's file streams: "cannot open PATH: <the
// system's reason for `error`>".
std::string cannotOpen(const std::string& path, int error);

}  // namespace stmtool
