// Where the host looks for modules named without a folder.
//
// An installed tree keeps its modules in lib/stm/modules, beside the host
// library in lib/; the build tree has the same layout (links to the built
// modules). So a program that loads "libstm.so" finds it without knowing
// where it was installed. The module folders are searched in this order,
// each where it applies, and the first that holds the file wins:
//   1. the folder given to setModuleFolder, when it is not empty;
//   2. the environment variable STM_MODULE_DIR, when it is set and not empty;
//   3. <folder of libstmhost>/stm/modules, the modules of the host's own
//      prefix (or build tree).
// A name that none of them holds is left to dlopen's own search, unless the
// current folder holds a file of that name: a bare name never loads a file
// of the current folder (one planted there would run its code), which is
// named ./NAME instead.
#pragma once

#include <string>
#include <vector>

#include "host/api.h"

namespace host {

// File names of the modules that this project builds.
inline constexpr const char* kStreamModule = "libstm.so";
inline constexpr const char* kSamplesModule = "libstm_samples.so";

// The variable that names a module folder.
inline constexpr const char* kModuleFolderVariable = "STM_MODULE_DIR";

// One module folder and what made it one, for messages: "host::setModuleFolder",
// "STM_MODULE_DIR" or "beside libstmhost".
struct ModuleFolder {
  std::string path;  // no trailing "/"
  const char* origin;
};

// The module folders, in the order of search (see above), each once.
// Thread-safe.
HOST_API std::vector<ModuleFolder> moduleFolders();

// The first module folder: the one whose modules win. Thread-safe.
HOST_API std::string moduleFolder();

// Makes `folder` the first module folder of this process; an empty string
// goes back to the environment variable and the default. Thread-safe.
HOST_API void setModuleFolder(const std::string& folder);

// The path that loading `name` opens: `name` itself when it contains a "/";
// otherwise <folder>/<name> for the first module folder that holds such a
// file, else `name` unchanged (then searched as dlopen searches).
HOST_API std::string resolveModulePath(const std::string& name);

// The folders that resolveModulePath searched for `name`, for a message:
// "/a (STM_MODULE_DIR), /b (beside libstmhost)".
HOST_API std::string describeModuleFolders();

}  // namespace host
