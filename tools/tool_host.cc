#include "tools/tool_host.h"

#include <filesystem>
#include <iostream>
#include <string_view>

#include "host/module_folder.h"
#include "host/text.h"

namespace stmtool {
namespace {

std::string findModule(const std::optional<std::string>& given, const char* fileName) {
  return given ? moduleArgument(*given) : host::resolveModulePath(fileName);
}

}  // namespace

std::string moduleArgument(const std::string& given) {
  std::error_code error;
  if (given.find('/') == std::string::npos && std::filesystem::is_regular_file(given, error)) return "./" + given;
  return given;
}

std::string findLibraryModule(const std::optional<std::string>& given) {
  return findModule(given, host::kStreamModule);
}

std::string findSamplesModule(const std::optional<std::string>& given) {
  return findModule(given, host::kSamplesModule);
}

size_t ToolHost::load(const std::string& path) {
  size_t before = static_cast<size_t>(host_.serviceManager()->getAvailableServiceNames().getLen());
  try {
    host_.loadModule(path);
  } catch (const plin::OBaseException& e) {
    throw loadFailure(path, e);
  }
  return static_cast<size_t>(host_.serviceManager()->getAvailableServiceNames().getLen()) - before;
}

tarn::XInterfaceRef ToolHost::createObject(const char16_t* serviceName) {
  tarn::XInterfaceRef object = host_.createInstance(tarn::OUString(serviceName));
  if (!object.is()) {
    throw Failure("no loaded module offers the service " + narrow(tarn::OUString(serviceName)));
  }
  return object;
}

void ToolHost::failMissingInterface(const char16_t* serviceName, const char* interfaceName) {
  throw Failure("an object of " + narrow(tarn::OUString(serviceName)) + " does not offer " + interfaceName);
}

void unchain(const tarn::XInterfaceRef& stream) {
  using namespace tarn;
  if (XActiveDataSourceRef source(stream, kQuery); source.is()) source->setOutputStream(XOutputStreamRef());
  if (XActiveDataSinkRef sink(stream, kQuery); sink.is()) sink->setInputStream(XInputStreamRef());
  if (XConnectableRef links(stream, kQuery); links.is()) {
    links->setSuccessor(XConnectableRef());
    links->setPredecessor(XConnectableRef());
  }
}

std::string narrow(const tarn::OUString& s) { return host::toUtf8(s); }

tarn::OUString wide(std::u16string_view s) { return tarn::OUString(s); }

Failure loadFailure(const std::string& path, const plin::OBaseException& e) {
  const auto* runtime = dynamic_cast<const tarn::Exception*>(&e);
  // The loader's cause names the path, and dlopen's reason after it often
  // again; its message says what failed.
  const std::string lead = path + ": ";
  if (runtime == nullptr || runtime->Cause.rfind(lead, 0) != 0) {
    return Failure("cannot load module " + path + ": " + e.what());
  }
  std::string reason = runtime->Cause.substr(lead.size());
  if (reason.rfind(lead, 0) == 0) reason.erase(0, lead.size());
  const std::string message = narrow(runtime->Message);
  if (message == "cannot load the module") return Failure("cannot load module " + path + ": " + reason);
  return Failure("module " + path + ": " + message + ": " + reason);
}

void explainFailure(const plin::OBaseException& e) {
  if (std::string_view(e.what()) != e.kindName()) std::cerr << "stmtool: " << e.what() << '\n';
}

}  // namespace stmtool
