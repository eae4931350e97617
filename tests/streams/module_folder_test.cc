// Where the host finds modules named without a folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/module_folder.h"
#include "host/text.h"
#include "tarn/exceptions.h"

namespace {

// Leaves the folder and the environment as they were.
class ModuleFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // getenv returns a pointer into the environment itself, so the text is copied into saved
    // before unsetenv can invalidate it.
    const char* value = getenv("STM_MODULE_DIR");
    if (value != nullptr) saved = value;
    // Kept apart from the text because a variable set to nothing and one not set at all both leave
    // saved empty, yet TearDown has to restore them differently.
    hadValue = value != nullptr;
    unsetenv("STM_MODULE_DIR");
    // The folder set by call belongs to the whole process and outranks the variable, so a test
    // sees the default only once both are cleared.
    host::setModuleFolder("");
  }
  void TearDown() override {
    host::setModuleFolder("");
    if (hadValue) {
      setenv("STM_MODULE_DIR", saved.c_str(), 1);
    } else {
      unsetenv("STM_MODULE_DIR");
    }
  }
  std::string saved;
  bool hadValue = false;
};

TEST_F(ModuleFolderTest, TheBuiltModulesAreFoundByNameBesideTheHostLibrary) {
  EXPECT_EQ(host::moduleFolder(), std::string(STM_BINARY_DIR) + "/stm/modules");
  host::Host h;
  // loadModule reports failure by throwing, so getting past these two calls is itself a check; the
  // instances below then show that the modules' components can be created.
  h.loadModule(host::kStreamModule);
  h.loadModule(host::kSamplesModule);
  EXPECT_TRUE(h.createInstance(tarn::OUString(u"com.brix.quill.io.Pipe")).is());
  EXPECT_TRUE(h.createInstance(tarn::OUString(u"com.brix.quill.samples.Node")).is());
}

TEST_F(ModuleFolderTest, TheEnvironmentAndThenACallOverrideTheDefault) {
  // Neither folder needs to exist: moduleFolder reports the setting that wins, not where a module
  // was found.
  setenv("STM_MODULE_DIR", "/nowhere/from-environment", 1);
  EXPECT_EQ(host::moduleFolder(), "/nowhere/from-environment");
  host::setModuleFolder("/nowhere/from-call");
  EXPECT_EQ(host::moduleFolder(), "/nowhere/from-call");
  host::setModuleFolder("");
  EXPECT_EQ(host::moduleFolder(), "/nowhere/from-environment");
}

TEST_F(ModuleFolderTest, EveryFolderIsSearchedInTurnAndTheHostsOwnLast) {
  const std::string own = std::string(STM_BINARY_DIR) + "/stm/modules";
  // The trailing slash is deliberate: the entry is expected back without it, as
  // /nowhere/from-environment.
  setenv("STM_MODULE_DIR", "/nowhere/from-environment/", 1);
  host::setModuleFolder("/nowhere/from-call");
  const std::vector<host::ModuleFolder> folders = host::moduleFolders();
  // Fatal on a mismatch, since the indexing below would otherwise run past the end of the vector.
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0].path, "/nowhere/from-call");
  EXPECT_STREQ(folders[0].origin, "host::setModuleFolder");
  EXPECT_EQ(folders[1].path, "/nowhere/from-environment");
  EXPECT_STREQ(folders[1].origin, "STM_MODULE_DIR");
  EXPECT_EQ(folders[2].path, own);
  EXPECT_STREQ(folders[2].origin, "beside libstmhost");
  // Neither of the first two holds the module: the host's own folder does.
  EXPECT_EQ(host::resolveModulePath(host::kStreamModule), own + "/" + host::kStreamModule);
  host::Host h;
  EXPECT_EQ(h.loadModule(host::kStreamModule).path(), own + "/" + host::kStreamModule);

  // A folder named twice is searched once.
  setenv("STM_MODULE_DIR", own.c_str(), 1);
  // With the call's folder gone, the variable and the default both give own, so two sources come
  // out as one entry.
  host::setModuleFolder("");
  EXPECT_EQ(host::moduleFolders().size(), 1u);
}

TEST_F(ModuleFolderTest, AModuleInNoFolderNamesEveryFolderSearchedAndTheVariable) {
  setenv("STM_MODULE_DIR", "/nowhere/from-environment", 1);
  host::Host h;
  try {
    h.loadModule("libno-such-module.so");
    // ADD_FAILURE is needed because a load that throws nothing would skip the handler and all its
    // checks.
    ADD_FAILURE() << "loaded a module that does not exist";
  } catch (const tarn::IOException& e) {
    EXPECT_EQ(host::toUtf8(e.Message), "cannot load the module");
    const std::string& message = e.Cause;
    // rfind with position 0 can match only at the very start, so this is a prefix test. What
    // follows the prefix is the system loader's own wording and is checked only loosely below.
    EXPECT_EQ(message.rfind("libno-such-module.so: no module folder holds it (searched "
                            "/nowhere/from-environment (STM_MODULE_DIR), " STM_BINARY_DIR
                            "/stm/modules (beside libstmhost); STM_MODULE_DIR names a folder to search first) and "
                            "dlopen's own search failed: ",
                            0),
              0u)
        << message;
    EXPECT_NE(message.find("No such file"), std::string::npos) << message;  // the system's reason
  }
  // A path is opened as it is and named with the system's reason.
  try {
    h.loadModule("/nowhere/libstm.so");
    ADD_FAILURE() << "loaded a module that does not exist";
  } catch (const tarn::IOException& e) {
    // The path appears twice because the host puts it before the loader's reason, and that reason
    // begins with the path as well.
    EXPECT_STREQ(e.what(),
                 "IOException: cannot load the module (/nowhere/libstm.so: /nowhere/libstm.so: cannot open shared "
                 "object file: No such file or directory)");
  }
}

// A bare name never loads a file of the current folder, not even through
// dlopen's own search (a build tree's run paths end in an empty entry, which
// stands for the current folder): a file planted there would run its code.
TEST_F(ModuleFolderTest, ABareNameNeverLoadsAFileOfTheCurrentFolder) {
  // The current folder is shared by the whole process and the fixture does not restore it, so the
  // test keeps it and goes back itself.
  const std::filesystem::path before = std::filesystem::current_path();
  std::string folder = ::testing::TempDir() + "stm-module-folder-XXXXXX";
  // mkdtemp writes the unique name over the X's in place, so folder holds the real path from here
  // on.
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  // A real module is copied so that loading it by mistake would succeed and make Node available,
  // which the check after the handler would notice.
  std::filesystem::copy_file(STM_SAMPLES_MODULE_PATH, folder + "/libplanted.so");
  std::filesystem::current_path(folder);
  host::Host h;
  try {
    h.loadModule("libplanted.so");
    ADD_FAILURE() << "loaded the current folder's libplanted.so by its bare name";
  } catch (const tarn::IOException& e) {
    EXPECT_EQ(host::toUtf8(e.Message), "cannot load the module");
    const std::string& message = e.Cause;
    EXPECT_EQ(message.rfind("libplanted.so: no module folder holds it (searched ", 0), 0u) << message;
    const std::string advice =
        "; the current folder holds a file libplanted.so, which a bare name never loads: name "
        "it ./libplanted.so";
    // An ends-with test. min keeps the start in range: a message shorter than the advice gives
    // position 0 and a plain mismatch, where an unsigned subtraction would wrap and make substr
    // throw.
    EXPECT_EQ(message.substr(message.size() - std::min(message.size(), advice.size())), advice) << message;
  }
  EXPECT_FALSE(h.createInstance(tarn::OUString(u"com.brix.quill.samples.Node")).is());
  // The same host is used again, which also shows that a failed load does not stop a later one.
  h.loadModule("./libplanted.so");  // named with its folder, it loads
  EXPECT_TRUE(h.createInstance(tarn::OUString(u"com.brix.quill.samples.Node")).is());
  std::filesystem::current_path(before);
  std::filesystem::remove_all(folder);
}

TEST_F(ModuleFolderTest, APathWithAFolderIsTakenAsItIs) {
  // A folder is set so that wrongly joining it to a path that already has one would show in the
  // results.
  host::setModuleFolder("/nowhere");
  EXPECT_EQ(host::resolveModulePath("./libstm.so"), "./libstm.so");
  EXPECT_EQ(host::resolveModulePath(STM_MODULE_PATH), STM_MODULE_PATH);
  EXPECT_EQ(host::resolveModulePath("libnowhere.so"), "libnowhere.so");  // in no folder: left to dlopen
  host::setModuleFolder(std::string(STM_BINARY_DIR) + "/stm/modules");
  EXPECT_EQ(host::resolveModulePath("libstm.so"), std::string(STM_BINARY_DIR) + "/stm/modules/libstm.so");
}

}  // namespace
