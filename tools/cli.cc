/*
 * Turns argv into an Invocation in one left-to-right pass that knows only the global options;
 * whatever else looks like an option is kept as a flag. checkFlags compares those flags with a
 * command's own list, so it has to run after parseCommandLine has found the command. Both refuse a
 * wrong line by throwing UsageError.
 */
#include "tools/cli.h"

#include <cstring>
#include <string_view>

namespace stmtool {
namespace {

// Takes the value of an option given as "--name VALUE" or "--name=VALUE".
bool takeValue(std::string_view name, std::string_view arg, int& i, int argc, char** argv,
               std::optional<std::string>& value) {
  if (arg == name) {
    if (i + 1 >= argc) throw UsageError("option " + std::string(name) + " needs a path");
    value = argv[++i];
    return true;
  }
  // The character after the name must be '=', so --modules=x is not taken for --module; the size
  // test keeps that index in range.
  if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
    value = std::string(arg.substr(name.size() + 1));
    if (value->empty()) throw UsageError("option " + std::string(name) + " needs a path");
    return true;
  }
  return false;
}

}  // namespace

Invocation parseCommandLine(int argc, char** argv) {
  Invocation result;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone '-' counts as positional, and so does each word after '--'.
    bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
    if (!isOption) {
      if (result.command.empty()) {
        result.command = std::string(arg);
      } else {
        result.arguments.emplace_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      result.help = true;
    } else if (arg == "--version") {
      result.version = true;
    } else if (std::optional<std::string> module; takeValue("--module", arg, i, argc, argv, module)) {
      result.modulePaths.push_back(*module);
    } else if (takeValue("--samples", arg, i, argc, argv, result.samplesPath)) {
      // taken
    } else {
      result.flags.insert(std::string(arg));
    }
  }
  return result;
}

void checkFlags(const Invocation& invocation, const std::set<std::string>& allowed) {
  // The set is sorted, so of --b and --a the message names --a, whatever their order on the line.
  for (const std::string& flag : invocation.flags) {
    if (allowed.count(flag) == 0) {
      std::string message = "unknown option '" + flag + "' for ";
      message += invocation.command.empty() ? "stmtool" : "'" + invocation.command + "'";
      throw UsageError(message);
    }
  }
}

std::string cannotOpen(const std::string& path, int error) {
  return "cannot open " + path + ": " + std::strerror(error);
}

}  // namespace stmtool
