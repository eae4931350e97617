#include "host/module_folder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace host {
namespace {

std::mutex folderMutex;
std::string chosenFolder;  // guarded by folderMutex

// The folder of the shared object that holds this code.
std::string hostLibraryFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&moduleFolder), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path(info.dli_fname);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::string moduleFolder() {
  {
    std::lock_guard<std::mutex> lock(folderMutex);
    if (!chosenFolder.empty()) return chosenFolder;
  }
  const char* fromEnvironment = std::getenv("STM_MODULE_DIR");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  return hostLibraryFolder() + "/" + STM_MODULE_SUBDIR;
}

void setModuleFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(folderMutex);
  chosenFolder = folder;
}

std::string resolveModulePath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::string candidate = moduleFolder() + "/" + name;
  return access(candidate.c_str(), F_OK) == 0 ? candidate : name;
}

}  // namespace host
