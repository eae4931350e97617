// stmtool: uses and inspects the stream component module without writing C++.
//
// Exit status: 0 success; 1 the input is malformed (hex or records alike), a
// module cannot be loaded or the library failed (the reason on standard
// error, or as an error: line of decode and encode); 2 wrong usage (a FILE
// that cannot be opened included), reported as one line on standard error.
#include <iostream>
#include <string_view>

#include "tools/cli.h"
#include "tools/commands.h"
#include "tools/tool_host.h"

namespace stmtool {
namespace {

// Turns a command line into one call of a command function, and its outcome into an exit status.
// main hands argv to runProgram, which answers version and help requests itself and otherwise
// finds the command in kCommands and calls its run pointer, a thin wrapper that binds the standard
// streams. Errors travel as exceptions: main maps UsageError to kExitUsage with a pointer to the
// fitting help text, and other std::exception types to kExitFailure. That pointer is a string that
// main owns and runProgram updates by reference, so its latest value is still there after a throw.
constexpr const char* kProgramHelp = R"(usage: stmtool [--module MODULE]... [--samples MODULE] COMMAND [ARGS...]
       stmtool --version

Uses and inspects the stream component module without writing C++. The module
is loaded as a host loads it, through its entry points, and every stream of
the library is created through the service manager by service name. dump is
the exception: it decodes the record format by itself and loads no module.

commands:
  demo               write a graph of sample objects through an object stream,
                     a markable stream and a pipe, read it back on another
                     thread, and show each step
  encode TOKEN...    write values with a data output stream, print the bytes
  decode TYPE...     read values with a data input stream from hex on stdin
  dump [FILE]        show the records of an object stream as a tree (the
                     tool's own decoder; no module)
  save FILE          write the demo's graph to FILE through the streams
  load FILE          read an object and what it holds from FILE and print
                     it; the objects of a component of one's own are made
                     by its module, given with --module
  register [MODULE]  register a module into a fresh registry, print the keys
  version [MODULE]   print the fields of a module's version record

options:
  --module MODULE    load MODULE too (a component of one's own), before the
                     others; may be given more than once. The library
                     module, libstm.so, is loaded by itself unless a MODULE
                     given offers its services (so --module can name the
                     library module to use)
  --samples MODULE   the sample component that demo, save and load use; by
                     default libstm_samples.so, unless a --module offers its
                     services
  -h, --help         this text; 'stmtool COMMAND --help' for a command
  --version          the version of stmtool and of the package it came with

modules are found as every host finds them: a MODULE with a '/' is opened as
it is; a bare file name is looked for in the module folders, in this order:
$STM_MODULE_DIR when set, then lib/stm/modules of the prefix that stmtool was
installed into (in a build tree, its stm/modules); one in none of them is
left to dlopen's own search. A bare name never loads a file of the current
folder: name one there ./NAME.

exit status: 0 success; 1 malformed input (text that is not hex, a value or
record that the data does not hold), a module that cannot be loaded, or a
failure of the library; 2 wrong usage (the command line, or a FILE that
cannot be opened)
)";

// The help texts are raw string literals, printed unchanged, so line breaks and column alignment
// here are what the user sees. A closing parenthesis directly followed by a double quote would end
// the literal early.
constexpr const char* kDemoHelp = R"(usage: stmtool demo

Builds the typical chain through the factories: object output stream ->
markable output stream -> pipe on one thread, and pipe -> markable input
stream -> object input stream on another. Writes a group of sample nodes with
a shared node and a cycle, reads it back, and prints the chain, the bytes that
reached the pipe, the records in them with their header fields, the graph read
back, and checks that shared objects and cycles kept their identity.
Needs the library module and the sample component (see 'stmtool --help').
Exits 1 when any step fails or the graph does not come back intact.
)";

// The short example follows from two's complement: 0xfffe is 65534, and 65534 - 65536 = -2.
constexpr const char* kEncodeHelp = R"(usage: stmtool encode TOKEN...

Writes each value with a data output stream and prints every byte written as
one line of lowercase hex.

tokens:
  bool:N       0 to 255, true or false; any non-zero value writes 01
  byte:N       0 to 255
  char:XXXX    one 16-bit code unit, one to four hex digits
  short:N      -32768 to 32767
  long:N       -2147483648 to 2147483647
  hyper:N      64-bit; the library has no encoding for it and always fails
  float:X      decimal (1.5, -2e-3, inf, nan) or the bit image: 0x and 8 hex digits
  double:X     decimal, or the bit image: 0x and 16 hex digits
  utf:TEXT     the argument's UTF-8 text, as 16-bit units
  utf16:HEX    16-bit units, four hex digits each (for U+0000, lone surrogates)
  bytes:HEX    raw bytes, written with writeBytes
Integers are decimal or 0x hex; unsigned hex of a signed type is its bit image
(short:0xfffe is -2). A value out of range for its type is a usage error.

When the library refuses a value, prints error:KIND (for example
error:WrongFormatException) instead of the bytes and exits 1.
)";

constexpr const char* kDecodeHelp = R"(usage: stmtool decode [--raw] [--rest] TYPE...
       stmtool decode [--raw] --rest

Reads hex from standard input (white space ignored; raw bytes with --raw),
reads one value per TYPE with a data input stream, and prints one token per
line in the form that 'stmtool encode' accepts. Standard input is read only
as far as the values need (all of it with --rest), through the tool's own
input stream, and is never held whole: a bytes:N value is held once, the
rest is printed as it is read.

types: bool byte char short long hyper float double utf bytes:N
  floating point prints as the shortest decimal that reads back exactly, NaN
  as its 0x bit image; utf prints as utf16:HEX, four hex digits per unit.

At the first failure prints error:KIND (for example error:WrongFormatException
or error:UnexpectedEOFException) and exits 1. With --rest finally prints
rest:HEX, the bytes not consumed, also after a failure. Text that is not hex
ends the command with a message on standard error and exit status 1, as a
malformed value does.
)";

// The refusals named here are made in runDump: --module and a directory as FILE throw UsageError,
// while a faulty record becomes a Failure. That gives the statuses 2 and 1 promised in the text,
// so change both places together.
constexpr const char* kDumpHelp = R"(usage: stmtool dump [--raw] [FILE]

Reads an object stream from FILE (default standard input; '-' too), as hex
text or as raw bytes (see below), and prints its records as a tree: offset,
kind (null, new object, back reference), id, service name, header length H
and object length L, then the object data. The data layout of an object is known only to
the object, so its data is scanned: a nested record is shown wherever a fully
valid one starts, and the other bytes as hex runs.

dump is the tool's own decoder of the record format, independent of the
library: it creates no object and loads no module (--module is refused), so
it can show records that no reader could load and bytes that a reader would
refuse. The input is read one top-level record at a time; memory holds that
record and the names of the objects seen so far.

The input is raw bytes when its first 64 KiB (all of a shorter input) hold a
zero byte, as every stream that an object output stream writes does (a file
of 'stmtool save' too), and hex text otherwise, since hex text never holds
one; --raw reads raw bytes whatever the input holds.

A truncated or malformed top-level record, and text that is not hex, are
reported with their offset on standard error; the exit status is then 1.
A FILE that is a directory or cannot be opened is a usage error (2).
)";

// The default described here is the selection order of openModule, which the version command
// shares; a change there affects both texts.
constexpr const char* kRegisterHelp = R"(usage: stmtool register [MODULE]

Registers MODULE (default: the one --module, else the library module) into a
fresh registry and prints the key tree, one key per line. Every service that
the module writes must also yield a factory. MODULE is found as 'stmtool
--help' says, so a component of one's own registers with its path (./NAME in
the current folder), or with its file name and STM_MODULE_DIR naming its
folder.
)";

constexpr const char* kVersionHelp = R"(usage: stmtool version [MODULE]

Prints the fields of the version record of MODULE (default: the one
--module, else the library module): build time, build date, first version,
letter, second version, and the record's 51 bytes in hex.
)";

constexpr const char* kSaveHelp = R"(usage: stmtool save FILE

Writes the demo's graph (a group of three sample nodes, one shared, with a
cycle) through object output stream -> markable output stream -> the host's
file output stream into FILE, which it replaces whole: the bytes go to a
temporary file beside FILE, put in its place once complete, so a save that
fails or is killed leaves the old FILE as it was (and its permissions stay).
The file holds the object stream's bytes: 'stmtool dump FILE' shows its
records, 'stmtool load FILE' reads it back. A FILE that cannot be opened is a
usage error (2); exits 1 when it cannot be written.
)";

constexpr const char* kLoadHelp = R"(usage: stmtool [--module MODULE]... load FILE

Reads one object from FILE through the host's file input stream -> markable
input stream -> object input stream, creating each object through the service
manager, and prints it. The service manager has the library module, the
sample component and each MODULE given with --module, so the objects of a
component of one's own are made, and read, by its module:

  stmtool --module libnotes.so load notes.bin   (libnotes.so from the module
                                                 folders; ./libnotes.so for
                                                 the current folder)

A group of sample nodes is printed one line per member with its value, label
and next. Any other object the tool knows only by its service name: it prints
that, and then the file's records as 'stmtool dump' shows them (each object's
service name and id, its data, the objects nested in it, and back references
where an object is shared).

A FILE that cannot be opened is a usage error (2); exits 1 when a module
cannot be loaded, when FILE cannot be read or its data is truncated or
malformed, or names a service that no loaded module offers (the exception is
printed: its kind, and its message and cause where it has them).
)";

// One row of the command table. The members are filled by position in kCommands, so their order
// here must match the rows there.
struct Command {
  std::string_view name;
  // Printed by both 'stmtool help NAME' and 'stmtool NAME --help', which go through different
  // branches of runProgram.
  const char* help;
  // Returns the exit status, or throws to report an error. The signature has no streams, so
  // commands with different stream needs still fit one table.
  int (*run)(const Invocation&);
};

// The wrappers give each command the table's signature and are the place where standard streams
// are chosen; the run functions take them as parameters and so can work on other streams too.
int demo(const Invocation& i) { return runDemo(i, std::cout); }
int encode(const Invocation& i) { return runEncode(i, std::cout); }
// decode and dump are the two commands that are also given standard input.
int decode(const Invocation& i) { return runDecode(i, std::cin, std::cout); }
int dump(const Invocation& i) { return runDump(i, std::cin, std::cout); }
// Named differently from its command because register is a reserved word in C++ and cannot name a
// function; the table still maps the text "register" to it.
int registerModule(const Invocation& i) { return runRegister(i, std::cout); }
int version(const Invocation& i) { return runVersion(i, std::cout); }
int save(const Invocation& i) { return runSave(i, std::cout); }
int load(const Invocation& i) { return runLoad(i, std::cout); }

// A new command needs a row here and a line in kProgramHelp, which is written by hand and not
// built from this table. "help" has no row, because runProgram handles that word before it looks a
// command up; a row with that name would never be run.
constexpr Command kCommands[] = {
    {"demo", kDemoHelp, &demo},
    {"encode", kEncodeHelp, &encode},
    {"decode", kDecodeHelp, &decode},
    {"dump", kDumpHelp, &dump},
    {"register", kRegisterHelp, &registerModule},
    {"version", kVersionHelp, &version},
    {"save", kSaveHelp, &save},
    {"load", kLoadHelp, &load},
};

// Compares whole names exactly, so "Dump" or "dum" finds nothing and gives nullptr, which callers
// must test. A result points into the constant table and stays valid for the whole run.
const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The order of the tests sets the precedence: version, then the word help, then an absent command,
// then the table lookup. The result is an exit status; usage errors leave by exception, with
// helpHint naming the help text that main should mention.
int runProgram(int argc, char** argv, std::string& helpHint) {
  // An exception from parsing leaves helpHint untouched, so the message refers to the general
  // help.
  Invocation invocation = parseCommandLine(argc, argv);
  // Tested before the command is looked at, so a version request wins and no command runs.
  if (invocation.version) {
    std::cout << "stmtool " << STMTOOL_VERSION << '\n';
    return kExitOk;
  }
  if (invocation.command == "help") {
    if (invocation.arguments.empty()) {
      std::cout << kProgramHelp;
      return kExitOk;
    }
    // Index 0 exists, since the case without arguments has returned above.
    const Command* c = findCommand(invocation.arguments[0]);
    // helpHint still has its general value here: 'stmtool help foo' reports unknown command 'foo'
    // and points to 'stmtool --help', as there is no help text for foo.
    if (c == nullptr) throw UsageError("unknown command '" + invocation.arguments[0] + "'");
    std::cout << c->help;
    return kExitOk;
  }
  if (invocation.command.empty()) {
    // The list of accepted flags is empty because there is no command that a flag could belong to.
    // The check comes before the help test, so an exception from it takes precedence over printing
    // the help.
    checkFlags(invocation, {});
    if (invocation.help) {
      std::cout << kProgramHelp;
      return kExitOk;
    }
    // A bare 'stmtool' is wrong usage and ends with kExitUsage; the full help goes to standard
    // output only when it is asked for.
    throw UsageError("no command given");
  }
  const Command* command = findCommand(invocation.command);
  if (command == nullptr) throw UsageError("unknown command '" + invocation.command + "'");
  // Set only once the command is known, and before it runs, so a UsageError thrown inside the
  // command points to its own help. For example, dump with the two files a and b ends with (see
  // 'stmtool dump --help').
  helpHint = "stmtool " + invocation.command + " --help";
  // Answered before run is called, so asking for help neither checks the command's arguments nor
  // does any of its work.
  if (invocation.help) {
    std::cout << command->help;
    return kExitOk;
  }
  return command->run(invocation);
}

}  // namespace
}  // namespace stmtool

int main(int argc, char** argv) {
  using namespace stmtool;
  // Declared outside the try block so that the handler can read what runProgram stored before it
  // threw.
  std::string helpHint = "stmtool --help";
  // Left without a value because both handlers return; the code after them is reached only when
  // runProgram has assigned it.
  int code;
  try {
    code = runProgram(argc, argv, helpHint);
    // Output may still sit in the buffer, where a write error is not yet visible. Flushing here
    // makes a full disk, for instance, show in the stream state that is tested below.
    std::cout.flush();
  } catch (const UsageError& e) {
    // Whatever the command printed before it threw goes out ahead of the error message.
    std::cout.flush();
    std::cerr << "stmtool: " << e.what() << " (see '" << helpHint << "')\n";
    // Handlers are tried in order, so this one must stay before the std::exception handler; a more
    // general handler placed first would take the usage errors it matches and return kExitFailure
    // for them.
    return kExitUsage;
  } catch (const std::exception& e) {
    // A Failure, or an exception of the runtime's family ("Kind: message").
    std::cout.flush();
    // No help hint is added, since the command line was accepted and reading the usage text would
    // not help.
    std::cerr << "stmtool: " << e.what() << '\n';
    return kExitFailure;
  }
  // Standard streams record a failed write in their state and by default do not throw. Without
  // this test a command whose output was lost would still return kExitOk; here the write error
  // replaces whatever status the command gave.
  if (!std::cout) {
    std::cerr << "stmtool: cannot write the output\n";
    return kExitFailure;
  }
  return code;
}
