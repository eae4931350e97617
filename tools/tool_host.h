// How stmtool reaches the library: as any host does. Modules are loaded
// through their entry points into a host::Host, and every stream is created
// through its service manager by service name, then used through the
// interfaces of tarn/streams.h only.
#pragma once

#include <optional>
#include <string>

#include "host/host.h"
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

// The module that a command line names: `given` as moduleArgument takes it,
// or, when it gives none, the library module libstm.so as a host finds a
// module named without a folder (host/module_folder.h: host::setModuleFolder,
// STM_MODULE_DIR, then lib/stm/modules of the prefix that the tool's host
// library belongs to, which the build tree mirrors). The result is a path
// when a module folder holds the module, else the bare name, which loading
// then reports with every folder searched.
std::string findLibraryModule(const std::optional<std::string>& given);
// Likewise for the sample component, libstm_samples.so.
std::string findSamplesModule(const std::optional<std::string>& given);

// A module named on the command line: a file of that name in the current
// folder when the name has no "/" and such a file exists (what a person
// means), else the name as it is, for the module folders to resolve.
std::string moduleArgument(const std::string& given);

// A host with the modules that a command needs.
//
// REQUIRES: every object created through it is released before it goes (the
// module code behind the objects is unloaded then).
class ToolHost {
 public:
  ToolHost() = default;

  // Loads and registers the module at `path`; returns the number of services
  // that it added. Throws Failure naming the path when loading or
  // registration fails.
  size_t load(const std::string& path);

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

// Clears every link that `stream` holds to a neighbour, where it offers the
// interface: its output stream (XActiveDataSource), its input stream
// (XActiveDataSink) and both chain links (XConnectable); so that neighbours
// that hold each other are freed when the tool lets go of them.
void unchain(const tarn::XInterfaceRef& stream);

// UTF-8 of a runtime string, for messages.
std::string narrow(const tarn::OUString& s);
// A runtime string from a u"" literal view.
tarn::OUString wide(std::u16string_view s);

// The failure to report when the module `path` cannot be loaded: the
// loader's message, which names the module and the reason.
Failure loadFailure(const std::string& path, const plin::OBaseException& e);

// Writes "stmtool: " and what() of `e` to standard error when it says more
// than its kind (a message or a cause), for commands that report a failure
// of the library as an error:KIND line on standard output.
void explainFailure(const plin::OBaseException& e);

}  // namespace stmtool
