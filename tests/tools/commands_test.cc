// stmtool's other commands and its command line, run as a program: the demo,
// registration and version record of a module, help, and usage errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run_tool.h"
#include "support/temp_folder.h"

namespace stmtool_test {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using ToolFolder = stm::test::TempFolderTest;

TEST(DemoCommand, ReadsTheGraphBackWithSharingAndCycleIntact) {
  ToolRun run = runTool({"demo"});
  // A failed run ends the test here, since the text searches below would just repeat that one
  // failure.
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // The chain, walked link by link through the loaded module's objects.
  EXPECT_THAT(run.out, HasSubstr("     com.brix.quill.comp.extensions.stm.ObjectOutputStream\n"
                                 "     com.brix.quill.extensions.stm.MarkableOutputStream\n"
                                 "     the tool's tap\n"
                                 "     com.brix.quill.comp.extensions.stm.Pipe\n"
                                 "     com.brix.quill.comp.extensions.stm.MarkableInputStream\n"
                                 "     com.brix.quill.comp.extensions.stm.ObjectInputStream\n"));
  EXPECT_THAT(run.out, HasSubstr("getPredecessor() is the one before it: yes"));
  // The whole outermost record reached the pipe in one call, and holds the
  // shared node and the cycle as back references and the missing next as null.
  EXPECT_THAT(run.out, HasSubstr(" bytes in 1 writeBytes call:"));
  EXPECT_THAT(run.out, HasSubstr("new object  id 1  \"com.brix.quill.samples.Group\""));
  // Both offsets follow from the record layout. The group's header is 2 + 4 + 2 + 28 + 4 = 40
  // bytes for its 28-byte name, and the 4-byte member count puts the first node at 44. That node's
  // 39-byte header and 11 bytes of value and label put the node nested in it at 44 + 39 + 11 = 94.
  // Renaming a sample class or changing the first label moves these numbers.
  EXPECT_THAT(run.out, HasSubstr("back reference  id 2  -> \"com.brix.quill.samples.Node\" at 44"));
  EXPECT_THAT(run.out, HasSubstr("back reference  id 3  -> \"com.brix.quill.samples.Node\" at 94"));
  EXPECT_THAT(run.out, HasSubstr("null  id 0  H 12  L 0"));
  // The nested nodes belong to the group's data, so the whole graph counts as one record. The byte
  // total is left open here.
  EXPECT_THAT(run.out, HasSubstr("end: 1 record, "));
  // The graph read back, with identities checked by the tool.
  EXPECT_THAT(run.out, HasSubstr("object 3: node  value 2  label \"beta\"  next -> object 2\n"));
  // Equal field values would not be enough: a reader that built a new node for back reference 3
  // would give the same printout of fields but fail this identity check.
  EXPECT_THAT(run.out, HasSubstr("yes  member 1 is the very object that member 0's next is"));
  EXPECT_THAT(run.out, HasSubstr("yes  member 1's next is member 0 itself"));
  EXPECT_THAT(run.out, HasSubstr("Bytes left in the pipe after the record: 0\n"));
  // Catches a failed check anywhere in the output, including checks not named above. It also means
  // that no other text of the demo may contain "NO " in capitals.
  EXPECT_THAT(run.out, Not(HasSubstr("NO ")));
  EXPECT_EQ(run.err, "");
}

TEST(DemoCommand, LoadsTheModulesGivenOnTheCommandLine) {
  // Covers both spellings of an option, a separate argument before the command and a joined
  // "--samples=" after it. The joined form relies on the macro being a string literal.
  ToolRun run = runTool({"--module", STM_MODULE_PATH, "demo", "--samples=" STM_SAMPLES_MODULE_PATH});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The 7 must agree with the table in RegisterPrintsTheKeyTreeOfEachService, and the 2 below with
  // the Node and Group services of the samples module.
  EXPECT_THAT(run.out, HasSubstr(std::string("   ") + STM_MODULE_PATH + ": 7 services\n"));
  EXPECT_THAT(run.out, HasSubstr(std::string("   ") + STM_SAMPLES_MODULE_PATH + ": 2 services\n"));
}

TEST(ModuleCommands, AMissingModuleIsAFailureNamingItsPath) {
  ToolRun run = runTool({"--module", "/nonexistent/libstm.so", "encode", "long:1"});
  // Status 1, not 2: the command line is well formed and the failure comes from loading.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("/nonexistent/libstm.so"));
}

TEST(ModuleCommands, RegisterPrintsTheKeyTreeOfEachService) {
  ToolRun run = runTool({"register"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith("/\n  /com.brix.quill.comp.extensions.stm.Pipe\n"));
  // Each row is a component's name, then the service it is registered under. The
  // MarkableOutputStream component has no "comp" in its name, unlike the other six, and the demo's
  // chain prints it the same way.
  const char* const kEntries[][2] = {
      {"com.brix.quill.comp.extensions.stm.Pipe", "com.brix.quill.io.Pipe"},
      {"com.brix.quill.comp.extensions.stm.DataInputStream", "com.brix.quill.io.DataInputStream"},
      {"com.brix.quill.comp.extensions.stm.DataOutputStream", "com.brix.quill.io.DataOutputStream"},
      {"com.brix.quill.extensions.stm.MarkableOutputStream", "com.brix.quill.io.MarkableOutputStream"},
      {"com.brix.quill.comp.extensions.stm.MarkableInputStream", "com.brix.quill.io.MarkableInputStream"},
      {"com.brix.quill.comp.extensions.stm.ObjectInputStream", "com.brix.quill.io.ObjectInputStream"},
      {"com.brix.quill.comp.extensions.stm.ObjectOutputStream", "com.brix.quill.io.ObjectOutputStream"},
  };
  for (const auto& entry : kEntries) {
    // A line shows the full key path, indented by two spaces a level, so the service name at the
    // fourth level has eight.
    std::string key = std::string("        /") + entry[0] + "/VELT/SERVICES/" + entry[1] + "\n";
    EXPECT_THAT(run.out, HasSubstr(key));
  }
  // One line for the root, then four for each of the seven services: component, VELT, SERVICES and
  // service name, 29 in all. The searches above would miss a surplus or repeated key; this count
  // does not.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1 + 7 * 4);
}

TEST(ModuleCommands, RegisterTakesAnyModule) {
  ToolRun run = runTool({"register", STM_SAMPLES_MODULE_PATH});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("/com.brix.quill.comp.samples.Node/VELT/SERVICES/com.brix.quill.samples.Node\n"));
  EXPECT_THAT(run.out, HasSubstr("/com.brix.quill.comp.samples.Group/VELT/SERVICES/com.brix.quill.samples.Group\n"));
}

// Without a path, modules come from the module folders: STM_MODULE_DIR, then
// the stm/modules folder beside the tool's host library (lib/stm/modules of
// an installed prefix), each searched in turn.
TEST_F(ToolFolder, ModulesNamedWithoutAFolderComeFromTheModuleFolders) {
  // A component of one's own, in a folder of its own.
  std::filesystem::copy_file(STM_SAMPLES_MODULE_PATH, path("libown_component.so"));
  // The copy has a name of its own, so finding it depends on the variable. The run without the
  // variable, further down, confirms that by failing.
  RunOptions ownFolder;
  ownFolder.environment = {"STM_MODULE_DIR=" + folder};
  ToolRun run = runToolWith({"register", "libown_component.so"}, ownFolder);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("/com.brix.quill.samples.Node\n"));
  EXPECT_EQ(runTool({"register", "libown_component.so"}).exitCode, 1);  // without the variable
  // The library module is in no folder that the variable names: the tool's own folder has it.
  ToolRun library = runToolWith({"--module", "libstm.so", "encode", "long:1"}, ownFolder);
  // STM_MODULE_DIR adds a folder in front of the tool's own and does not replace it. If the search
  // stopped at the first folder, this run would fail, as that folder holds just the copied
  // component.
  EXPECT_EQ(library.exitCode, 0) << library.err;
  EXPECT_EQ(library.out, "00000001\n");

  RunOptions nowhere;
  nowhere.environment = {"STM_MODULE_DIR=/nowhere"};
  ToolRun missing = runToolWith({"register", "libcomponent-of-nobody.so"}, nowhere);
  EXPECT_EQ(missing.exitCode, 1);
  // The message lists the folders in search order, the variable's first, each with where it came
  // from. Changing the order or the wording breaks this text.
  EXPECT_THAT(missing.err, StartsWith("stmtool: cannot load module libcomponent-of-nobody.so: no module folder holds "
                                      "it (searched /nowhere (STM_MODULE_DIR), " STM_BINARY_DIR
                                      "/stm/modules (beside libstmhost); STM_MODULE_DIR names a folder to search "
                                      "first)"));
}

// A bare name is looked for in the module folders only: a file of that name
// in the current folder is loaded only when named ./NAME, so that a file
// planted there cannot stand in for a module.
TEST_F(ToolFolder, ABareNameNeverLoadsAFileOfTheCurrentFolder) {
  std::ofstream(path("libstm.so")) << "planted, not a module";
  std::filesystem::copy_file(STM_SAMPLES_MODULE_PATH, path("libown_component.so"));
  RunOptions here;
  here.workingFolder = folder;

  ToolRun library = runToolWith({"--module", "libstm.so", "encode", "long:1"}, here);
  EXPECT_EQ(library.exitCode, 0) << library.err;
  EXPECT_EQ(library.out, "00000001\n");

  ToolRun bare = runToolWith({"register", "libown_component.so"}, here);
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_THAT(bare.err, StartsWith("stmtool: cannot load module libown_component.so: no module folder holds it "
                                   "(searched " STM_BINARY_DIR "/stm/modules (beside libstmhost);"));
  EXPECT_THAT(bare.err, testing::EndsWith("; the current folder holds a file libown_component.so, which a bare name "
                                          "never loads: name it ./libown_component.so\n"));
  EXPECT_EQ(bare.out, "");

  ToolRun named = runToolWith({"register", "./libown_component.so"}, here);
  EXPECT_EQ(named.exitCode, 0) << named.err;
  EXPECT_THAT(named.out, HasSubstr("/com.brix.quill.samples.Node\n"));

  // Named with its folder, the planted file is opened, and it is no module.
  ToolRun planted = runToolWith({"--module", "./libstm.so", "encode", "long:1"}, here);
  EXPECT_EQ(planted.exitCode, 1);
  EXPECT_THAT(planted.err, StartsWith("stmtool: cannot load module ./libstm.so: "));
}

// --module may be given more than once; the library module is loaded from the
// module folders unless a module given offers its services, and register and
// version inspect a single module.
TEST(ModuleCommands, ModulesGivenAreLoadedBesideTheLibraryModule) {
  ToolRun demo = runTool({"--module", STM_SAMPLES_MODULE_PATH, "demo"});
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  EXPECT_THAT(demo.out, HasSubstr(std::string("   ") + STM_SAMPLES_MODULE_PATH +
                                  ": 2 services\n   " STM_BINARY_DIR "/stm/modules/libstm.so: 7 services\n\n"));

  ToolRun both = runTool({"--module", STM_MODULE_PATH, "--module", STM_SAMPLES_MODULE_PATH, "demo"});
  ASSERT_EQ(both.exitCode, 0) << both.err;
  EXPECT_THAT(both.out, HasSubstr(std::string("   ") + STM_MODULE_PATH + ": 7 services\n   " + STM_SAMPLES_MODULE_PATH +
                                  ": 2 services\n\n"));

  ToolRun two = runTool({"--module", STM_MODULE_PATH, "--module", STM_SAMPLES_MODULE_PATH, "version"});
  EXPECT_EQ(two.exitCode, 2);
  EXPECT_THAT(two.err, HasSubstr("version takes one module"));
}

TEST(CommandLine, VersionPrintsTheProjectsVersion) {
  // The option takes effect after a command too: the exact comparison below leaves no room for
  // output of the demo. The first element spells out its type because the loop cannot deduce one
  // from plain braces.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--version"}, {"demo", "--version"}}) {
    ToolRun run = runTool(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "stmtool " STM_PROJECT_VERSION "\n");
  }
}

TEST(ModuleCommands, VersionPrintsTheFieldsOfTheRecord) {
  // The sample component's record: "00:00:00", "Jan 1 2026", "1", 'a', "1".
  ToolRun run = runTool({"version", STM_SAMPLES_MODULE_PATH});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The last entry is the raw record in hex, with text fields padded by zero bytes to a fixed
  // width: 20 bytes for the time, 20 for the date, 5 for the first version, 1 for the letter and 5
  // for the second version, 51 in all.
  EXPECT_THAT(run.out, StartsWith("build time      00:00:00\n"
                                  "build date      Jan 1 2026\n"
                                  "first version   1\n"
                                  "letter          a\n"
                                  "second version  1\n"
                                  "record          30303a30303a3030000000000000000000000000"
                                  "4a616e2031203230323600000000000000000000"
                                  "3100000000"
                                  "61"
                                  "3100000000\n"));

  ToolRun library = runTool({"version"});
  EXPECT_EQ(library.exitCode, 0) << library.err;
  // Just the label is compared, so the test does not depend on the values in the library's own
  // record.
  EXPECT_THAT(library.out, StartsWith("build time      "));
}

TEST(CommandLine, PrintsHelpForTheProgramAndEachCommand) {
  ToolRun program = runTool({"--help"});
  EXPECT_EQ(program.exitCode, 0);
  EXPECT_THAT(program.out, StartsWith("usage: stmtool "));
  for (const char* command : {"demo", "encode", "decode", "dump", "register", "version"}) {
    ToolRun run = runTool({command, "--help"});
    EXPECT_EQ(run.exitCode, 0) << command;
    EXPECT_THAT(run.out, StartsWith(std::string("usage: stmtool ") + command)) << command;
    // "help COMMAND" and "COMMAND --help" must print the same text, so a change to one has to
    // reach the other.
    EXPECT_EQ(runTool({"help", command}).out, run.out) << command;
  }
}

TEST(CommandLine, UnknownInputIsAOneLineUsageError) {
  // The first case is a run with no arguments at all. Others pair a known option with a command
  // that does not take it, such as --rest with dump, or leave out a needed value, as "bytes"
  // without a length does. An input file that cannot be opened belongs here with status 2, whereas
  // a module that cannot be loaded gives 1.
  const std::vector<std::string> kCases[] = {
      {},
      {"frob"},
      {"help", "frob"},
      {"--frob"},
      {"dump", "--rest"},
      {"dump", "a", "b"},
      {"dump", "/nonexistent/records.hex"},
      {"decode", "int"},
      {"decode", "bytes"},
      {"decode", "bytes:-1"},
      {"encode"},
      {"encode", "--raw", "long:1"},
      {"demo", "now"},
      {"version", "a", "b"},
      {"--module"},
  };
  for (const std::vector<std::string>& args : kCases) {
    // The cases share the assertions below, so the arguments are put into each failure message to
    // tell which one failed.
    std::string shown = testing::PrintToString(args);
    ToolRun run = runTool(args);
    EXPECT_EQ(run.exitCode, 2) << shown << "\n" << run.err;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_THAT(run.err, StartsWith("stmtool: ")) << shown;
    // Exactly one newline keeps the report to a single line, so usage text printed after the error
    // would fail here.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown << ": " << run.err;
  }
}

}  // namespace
}  // namespace stmtool_test
