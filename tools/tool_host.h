// How stmtool reaches the library: as any host does. Modules are loaded
// through their entry points into a host::Host, and every stream is created
// through its service manager by service name, then used through the
// interfaces of tarn/streams.h only.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "host/host.h"
#include "samples/sample_interfaces.h"
#include "tarn/streams.h"
#include "tools/cli.h"

namespace stmtool {

// Service names of the library.
inline constexpr const char16_t* kPipeService = u"com.brix.quill.io.Pipe";
inline constexpr const char16_t* kDataOutputService = u"com.brix.quill.io.DataOutputStream";
inline constexpr const char16_t* kDataInputService = u"com.brix.quill.io.DataInputStream";
inline constexpr const char16_t* kMarkableOutputService = u"com.brix.quill.io.MarkableOutputStream";
inline constexpr const char16_t* kMarkableInputService = u"com.brix.quill.io.MarkableInputStream";
inline constexpr const char16_t* kObjectOutputService = u"com.brix.quill.io.ObjectOutputStream";
inline constexpr const char16_t* kObjectInputService = u"com.brix.quill.io.ObjectInputStream";

// The sample component's services, which demo, save and load use.
inline constexpr const char16_t* kSampleServices[] = {samples::kGroupServiceName, samples::kNodeServiceName};
// The library's services.
inline constexpr const char16_t* kLibraryServices[] = {
    kPipeService,          kDataOutputService,   kDataInputService,  kMarkableOutputService,
    kMarkableInputService, kObjectOutputService, kObjectInputService};

// One module loaded: the path it was opened at, and the number of services
// that it added.
struct LoadedModule {
  std::string path;
  size_t services = 0;
};

// A host with the modules that a command needs.
//
// REQUIRES: every object created through it is released before it goes (the
// module code behind the objects is unloaded then).
class ToolHost {
 public:
  ToolHost() = default;

  // Loads and registers the module `name`, found as every host finds it
  // (host/module_folder.h): a name with a "/" is a path, a bare file name is
  // looked for in the module folders only, never in the current folder.
  // Throws Failure naming the module when loading or registration fails.
  LoadedModule load(const std::string& name);

  // Whether every one of `serviceNames` has a factory.
  bool offers(std::span<const char16_t* const> serviceNames) const;

  // A new object of `serviceName`, as its interface I. Throws Failure when the
  // service is unknown or its object lacks I.
  template <class I>
  tarn::Reference<I> create(const char16_t* serviceName, const char* interfaceName) {
    tarn::XInterfaceRef object = createObject(serviceName);
    tarn::Reference<I> typed(object, tarn::kQuery);
    if (!typed.is()) failMissingInterface(serviceName, interfaceName);
    return typed;
  }

  host::Host& host() { return host_; }

 private:
  tarn::XInterfaceRef createObject(const char16_t* serviceName);
  [[noreturn]] void failMissingInterface(const char16_t* serviceName, const char* interfaceName);

  host::Host host_;
};

// What a command needs besides the modules given with --module.
enum class Needs { kLibrary, kLibraryAndSamples };

// Loads the modules of `invocation` into `host`, in this order: each --module
// as given; then the library module (libstm.so from the module folders)
// unless those offer every service of the library, so that a --module can
// name the library module to use; then, for kLibraryAndSamples, the sample
// component: the --samples module when given, else libstm_samples.so from the
// module folders unless the modules loaded offer its services. Returns the
// modules loaded, in order. Throws Failure as load does.
std::vector<LoadedModule> loadModules(ToolHost& host, const Invocation& invocation, Needs needs);

// Clears every link that `stream` holds to a neighbour, where it offers the
// interface: its output stream (XActiveDataSource), its input stream
// (XActiveDataSink) and both chain links (XConnectable); so that neighbours
// that hold each other are freed when the tool lets go of them.
void unchain(const tarn::XInterfaceRef& stream);

// UTF-8 of a runtime string, for messages.
std::string narrow(const tarn::OUString& s);
// A runtime string from a u"" literal view.
tarn::OUString wide(std::u16string_view s);

// The failure to report when the module `name` cannot be loaded: the
// loader's message, which names the module, where it was looked for and the
// reason.
Failure loadFailure(const std::string& name, const plin::OBaseException& e);

// Writes "stmtool: " and what() of `e` to standard error when it says more
// than its kind (a message or a cause), for commands that report a failure
// of the library as an error:KIND line on standard output.
void explainFailure(const plin::OBaseException& e);

}  // namespace stmtool
