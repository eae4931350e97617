// Where the host finds modules named without a folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "host/host.h"
#include "host/module_folder.h"

namespace {

// Leaves the folder and the environment as they were.
class ModuleFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* value = getenv("STM_MODULE_DIR");
    if (value != nullptr) saved = value;
    hadValue = value != nullptr;
    unsetenv("STM_MODULE_DIR");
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
  h.loadModule(host::kStreamModule);
  h.loadModule(host::kSamplesModule);
  EXPECT_TRUE(h.createInstance(tarn::OUString(u"com.brix.quill.io.Pipe")).is());
  EXPECT_TRUE(h.createInstance(tarn::OUString(u"com.brix.quill.samples.Node")).is());
}

TEST_F(ModuleFolderTest, TheEnvironmentAndThenACallOverrideTheDefault) {
  setenv("STM_MODULE_DIR", "/nowhere/from-environment", 1);
  EXPECT_EQ(host::moduleFolder(), "/nowhere/from-environment");
  host::setModuleFolder("/nowhere/from-call");
  EXPECT_EQ(host::moduleFolder(), "/nowhere/from-call");
  host::setModuleFolder("");
  EXPECT_EQ(host::moduleFolder(), "/nowhere/from-environment");
}

TEST_F(ModuleFolderTest, APathWithAFolderIsTakenAsItIs) {
  host::setModuleFolder("/nowhere");
  EXPECT_EQ(host::resolveModulePath("./libstm.so"), "./libstm.so");
  EXPECT_EQ(host::resolveModulePath(STM_MODULE_PATH), STM_MODULE_PATH);
  EXPECT_EQ(host::resolveModulePath("libstm.so"), "libstm.so");  // absent there: left to dlopen
  host::setModuleFolder(std::string(STM_BINARY_DIR) + "/stm/modules");
  EXPECT_EQ(host::resolveModulePath("libstm.so"), std::string(STM_BINARY_DIR) + "/stm/modules/libstm.so");
}

}  // namespace
