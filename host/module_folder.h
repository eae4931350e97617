// Where the host looks for modules named without a folder.
//
// An installed tree keeps its modules in lib/stm/modules, beside the host
// library in lib/; the build tree has the same layout (links to the built
// modules). So a program that loads "libstm.so" finds it without knowing
// where it was installed. The folder is, the first that applies:
//   1. the folder given to setModuleFolder, when it is not empty;
//   2. the environment variable STM_MODULE_DIR, when it is set and not empty;
//   3. <folder of libstmhost>/stm/modules.
#pragma once

#include <string>

#include "host/api.h"

namespace host {

// File names of the modules that this project builds.
inline constexpr const char* kStreamModule = "libstm.so";
inline constexpr const char* kSamplesModule = "libstm_samples.so";

// The folder in which modules named without a "/" are looked for (see above);
// no trailing "/". Thread-safe.
HOST_API std::string moduleFolder();

// Makes `folder` the module folder of this process; an empty string goes back
// to the environment variable and the default. Thread-safe.
HOST_API void setModuleFolder(const std::string& folder);

// The path that loading `name` opens: `name` itself when it contains a "/";
// otherwise moduleFolder() + "/" + name when that file exists, else `name`
// unchanged (then searched as dlopen searches).
HOST_API std::string resolveModulePath(const std::string& name);

}  // namespace host
