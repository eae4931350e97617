/*
 * Turns a bare module name into a path by trying an ordered list of folders. The list is built
 * anew on each call from the folder set in this process, the environment and the host library's
 * own location, so a change takes effect at the next lookup. Path resolution and message text walk
 * the same list.
 */
#include "host/module_folder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace host {
namespace {

std::mutex folderMutex;
std::string chosenFolder;  // guarded by folderMutex

// The folder of the shared object that holds this code.
std::string hostLibraryFolder() {
  Dl_info info{};
  // dladdr maps the address of a function in this library back to the file it was loaded from.
  if (dladdr(reinterpret_cast<void*>(&moduleFolder), &info) == 0 || info.dli_fname == nullptr) return ".";
  std::string path(info.dli_fname);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/opt/lib/x.so" gives "/opt/lib"; "/x.so" has its slash at 0 and gives "/".
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

std::vector<ModuleFolder> moduleFolders() {
  std::vector<ModuleFolder> folders;
  // Trailing slashes go before the comparison, so "/a/" and "/a" are one folder, which keeps its
  // earlier place and origin.
  auto add = [&folders](std::string path, const char* origin) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const bool known =
        std::any_of(folders.begin(), folders.end(), [&](const ModuleFolder& f) { return f.path == path; });
    if (!known) folders.push_back(ModuleFolder{std::move(path), origin});
  };
  {
    std::lock_guard<std::mutex> lock(folderMutex);
    if (!chosenFolder.empty()) add(chosenFolder, "host::setModuleFolder");
  }
  const char* fromEnvironment = std::getenv(kModuleFolderVariable);
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') add(fromEnvironment, kModuleFolderVariable);
  // Runs unconditionally, so the list is never empty and moduleFolder can take its front.
  add(hostLibraryFolder() + "/" + STM_MODULE_SUBDIR, "beside libstmhost");
  return folders;
}

std::string moduleFolder() { return moduleFolders().front().path; }

void setModuleFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(folderMutex);
  chosenFolder = folder;
}

std::string resolveModulePath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const ModuleFolder& folder : moduleFolders()) {
    std::string candidate = folder.path + "/" + name;
    if (access(candidate.c_str(), F_OK) == 0) return candidate;
  }
  return name;
}

std::string describeModuleFolders() {
  std::string text;
  for (const ModuleFolder& folder : moduleFolders()) {
    text += (text.empty() ? "" : ", ") + folder.path + " (" + folder.origin + ")";
  }
  return text;
}

}  // namespace host
