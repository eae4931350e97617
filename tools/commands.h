// The subcommands of stmtool. Each prints its results to `out`, returns its
// exit code, and throws UsageError or Failure for what main reports as one
// line.
#pragma once

#include <iosfwd>

#include "tools/cli.h"

namespace stmtool {

int runEncode(const Invocation& invocation, std::ostream& out);
int runDecode(const Invocation& invocation, std::istream& in, std::ostream& out);
int runDump(const Invocation& invocation, std::istream& in, std::ostream& out);
int runRegister(const Invocation& invocation, std::ostream& out);
int runVersion(const Invocation& invocation, std::ostream& out);
int runDemo(const Invocation& invocation, std::ostream& out);
int runSave(const Invocation& invocation, std::ostream& out);
int runLoad(const Invocation& invocation, std::ostream& out);

}  // namespace stmtool
