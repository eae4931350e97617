/*
 * Carries commands' requests to the host and turns what goes wrong into Failure messages.
 * loadModules drives load and offers; createObject and failMissingInterface serve the create
 * template, the first for an unknown service, the second for an object without the interface. All
 * of them work on the one host_, so modules must be loaded before objects are created, and each
 * load can change what a later offers call answers.
 */
#include "tools/tool_host.h"

#include <algorithm>
#include <iostream>
#include <string_view>

#include "host/module_folder.h"
#include "host/text.h"

namespace stmtool {

LoadedModule ToolHost::load(const std::string& name) {
  size_t before = static_cast<size_t>(host_.serviceManager()->getAvailableServiceNames().getLen());
  LoadedModule loaded;
  try {
    loaded.path = host_.loadModule(name).path();
  } catch (const plin::OBaseException& e) {
    throw loadFailure(name, e);
  }
  // The count is the growth of the service list across the load: 3 names before and 10 after give
  // 7.
  loaded.services = static_cast<size_t>(host_.serviceManager()->getAvailableServiceNames().getLen()) - before;
  return loaded;
}

bool ToolHost::offers(std::span<const char16_t* const> serviceNames) const {
  const tarn::Sequence<tarn::OUString> available = host_.serviceManager()->getAvailableServiceNames();
  // True for an empty list of names; otherwise one name without a match makes the answer false.
  return std::all_of(serviceNames.begin(), serviceNames.end(), [&](const char16_t* name) {
    for (tarn::INT32 i = 0; i < available.getLen(); ++i) {
      if (available[i] == tarn::OUString(name)) return true;
    }
    return false;
  });
}

std::vector<LoadedModule> loadModules(ToolHost& host, const Invocation& invocation, Needs needs) {
  std::vector<LoadedModule> loaded;
  for (const std::string& module : invocation.modulePaths) loaded.push_back(host.load(module));
  // Asked only after the --module loads, so their services count. Offering some is not enough:
  // with six of the seven present, the library module is still loaded.
  if (!host.offers(kLibraryServices)) loaded.push_back(host.load(host::resolveModulePath(host::kStreamModule)));
  if (needs == Needs::kLibraryAndSamples) {
    if (invocation.samplesPath) {
      loaded.push_back(host.load(*invocation.samplesPath));
    } else if (!host.offers(kSampleServices)) {
      loaded.push_back(host.load(host::resolveModulePath(host::kSamplesModule)));
    }
  }
  return loaded;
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
  // Each interface is queried separately, so a stream that offers only some of them still has
  // those links cleared.
  if (XActiveDataSourceRef source(stream, kQuery); source.is()) source->setOutputStream(XOutputStreamRef());
  if (XActiveDataSinkRef sink(stream, kQuery); sink.is()) sink->setInputStream(XInputStreamRef());
  if (XConnectableRef links(stream, kQuery); links.is()) {
    links->setSuccessor(XConnectableRef());
    links->setPredecessor(XConnectableRef());
  }
}

std::string narrow(const tarn::OUString& s) { return host::toUtf8(s); }

tarn::OUString wide(std::u16string_view s) { return tarn::OUString(s); }

Failure loadFailure(const std::string& name, const plin::OBaseException& e) {
  const auto* runtime = dynamic_cast<const tarn::Exception*>(&e);
  // The loader's cause names the path, and dlopen's reason after it often
  // again; its message says what failed.
  const std::string lead = name + ": ";
  // rfind from position 0 is a prefix test. A cause that does not begin with the name as given is
  // reported through what() instead.
  if (runtime == nullptr || runtime->Cause.rfind(lead, 0) != 0) {
    return Failure("cannot load module " + name + ": " + e.what());
  }
  std::string reason = runtime->Cause.substr(lead.size());
  // With name "a.so", the cause "a.so: a.so: no such file" is cut twice and leaves "no such file".
  if (reason.rfind(lead, 0) == 0) reason.erase(0, lead.size());
  const std::string message = narrow(runtime->Message);
  // This message would only repeat the opening words, so it is dropped; other messages are kept
  // before the reason.
  if (message == "cannot load the module") return Failure("cannot load module " + name + ": " + reason);
  return Failure("module " + name + ": " + message + ": " + reason);
}

void explainFailure(const plin::OBaseException& e) {
  if (std::string_view(e.what()) != e.kindName()) std::cerr << "stmtool: " << e.what() << '\n';
}

}  // namespace stmtool
