// `stmtool dump`, `stmtool register` and `stmtool version`: inspection of an
// object stream's bytes and of a module's registration and version record.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>

#include "host/module_folder.h"
#include "host/module_loader.h"
#include "host/registry.h"
#include "tools/commands.h"
#include "tools/hex.h"
#include "tools/record_dump.h"
#include "tools/tokens.h"
#include "tools/tool_host.h"

namespace stmtool {
namespace {

// Carries out three inspection commands, each of which prints to the stream it is given and
// returns kExitOk or throws: UsageError for a wrong command line, Failure when the work itself
// fails. runRegister and runVersion both get their module from openModule, where a MODULE argument
// wins over --module, so several --module options are refused only when no argument is present.
// They translate plin::OBaseException into errors that name the module. runDump loads no module
// and feeds its input to dumpRecords instead.
std::unique_ptr<host::OModule> openModule(const Invocation& invocation) {
  if (invocation.arguments.size() > 1) {
    throw UsageError(invocation.command + " takes at most one MODULE, got '" + invocation.arguments[1] + "' too");
  }
  if (invocation.arguments.empty() && invocation.modulePaths.size() > 1) {
    throw UsageError(invocation.command + " takes one module: a MODULE or one --module");
  }
  // MODULE, else the one --module, else the library module; found as a host finds them.
  std::string name = !invocation.arguments.empty()     ? invocation.arguments[0]
                     : !invocation.modulePaths.empty() ? invocation.modulePaths[0]
                                                       : host::resolveModulePath(host::kStreamModule);
  try {
    return host::OModule::loadNamed(name);
  } catch (const plin::OBaseException& e) {
    throw loadFailure(name, e);
  }
}

// A version field for the terminal: printable ASCII as it is, other bytes as \xNN.
std::string printable(const std::string& field) { return shown(field, true); }

}  // namespace

// Records are printed as they are decoded, so a fault late in the input still leaves the earlier
// records in the output before the Failure is thrown.
int runDump(const Invocation& invocation, std::istream& in, std::ostream& out) {
  checkFlags(invocation, {"--raw"});
  if (!invocation.modulePaths.empty() || invocation.samplesPath) {
    throw UsageError("dump decodes records by itself and loads no module: --module and --samples do not apply");
  }
  if (invocation.arguments.size() > 1) {
    throw UsageError("dump takes at most one FILE, got '" + invocation.arguments[1] + "' too");
  }
  // Without --raw the input's first block says which it is.
  InputForm form = invocation.flags.count("--raw") > 0 ? InputForm::kRaw : InputForm::kRawIfZeroByte;
  // Lives at function scope because input may point to it until dumpRecords has finished.
  std::ifstream file;
  std::istream* input = &in;
  std::string source = "standard input";
  // "-" selects standard input, so a file with that name has to be given as ./-.
  if (!invocation.arguments.empty() && invocation.arguments[0] != "-") {
    source = invocation.arguments[0];
    std::error_code error;
    // Opening a directory for reading can succeed on Linux and fail only at the first read, hence
    // the separate test. The error_code overload does not throw; for a missing path it yields
    // false, and the open below reports the reason through errno.
    if (std::filesystem::is_directory(source, error)) throw UsageError(cannotOpen(source, EISDIR));
    file.open(source, std::ios::binary);
    if (!file) throw UsageError(cannotOpen(source, errno));
    input = &file;
  }
  InputReader reader(*input, form, source);
  std::string fault;
  bool whole = dumpRecords([&](Bytes& bytes, size_t count) { return reader.append(bytes, count); }, out, fault);
  if (!whole) throw Failure("dump: " + fault);
  return kExitOk;
}

int runRegister(const Invocation& invocation, std::ostream& out) {
  checkFlags(invocation, {});
  std::unique_ptr<host::OModule> module = openModule(invocation);
  tarn::XRegistryKeyRef registry = host::createRegistry();
  {
    // Declared after module, in an inner scope, so this reference is released before the module
    // is, also when an exception leaves the block.
    host::OServiceManagerRef manager(new host::OServiceManager());
    try {
      host::registerModule(*module, registry, manager);
    } catch (const plin::OBaseException& e) {
      // The failure path must dispose of the manager too, because the throw skips the call after
      // the handler.
      manager->dispose();
      throw Failure("cannot register module " + module->path() + ": " + e.what());
    }
    // The factories hold the manager and come from the module: both go before it.
    manager->dispose();
  }
  // The registry was created outside the inner scope, so the keys can still be printed after the
  // manager is gone.
  out << host::dumpRegistry(registry);
  return kExitOk;
}

int runVersion(const Invocation& invocation, std::ostream& out) {
  checkFlags(invocation, {});
  std::unique_ptr<host::OModule> module = openModule(invocation);
  host::VersionRecord record;
  try {
    record = module->versionRecord();
  } catch (const plin::OBaseException& e) {
    throw Failure("cannot read the version record of " + module->path() + ": " + e.what());
  }
  host::VersionInfo info = host::parseVersionRecord(record);
  // The fields come from the module's raw bytes, so they pass through printable to keep control
  // characters off the terminal.
  out << "build time      " << printable(info.buildTime) << '\n'
      << "build date      " << printable(info.buildDate) << '\n'
      << "first version   " << printable(info.firstVersion) << '\n'
      << "letter          " << printable(std::string(1, info.letter)) << '\n'
      << "second version  " << printable(info.secondVersion) << '\n'
      << "record          "
      << toHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(record.data()), record.size())) << '\n';
  return kExitOk;
}

}  // namespace stmtool
