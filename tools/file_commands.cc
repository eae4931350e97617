// `stmtool save FILE` and `stmtool load FILE`: the demo's graph kept in a file.
// save writes it through object output -> markable output -> the host's file
// output stream, which replaces the file whole (FileMode::kReplace): a save
// that fails or is killed leaves the old file as it was; load reads it back through the host's file input stream ->
// markable input -> object input and prints what came back. The file holds
// the object stream's bytes as they are, so `stmtool dump FILE` shows its
// records.
#include <filesystem>
#include <fstream>
#include <ostream>

#include "host/closing_chain.h"
#include "host/file_stream.h"
#include "samples/sample_interfaces.h"
#include "tools/commands.h"
#include "tools/hex.h"
#include "tools/record_dump.h"
#include "tools/sample_graph.h"
#include "tools/tokens.h"
#include "tools/tool_host.h"

namespace stmtool {
namespace {

using namespace tarn;
using samples::XSampleGroupRef;
using samples::XSampleNodeRef;

const std::string& onlyFile(const Invocation& invocation) {
  checkFlags(invocation, {});
  if (invocation.arguments.size() != 1) {
    throw UsageError(invocation.command + " takes one FILE, got " + std::to_string(invocation.arguments.size()) +
                     " arguments");
  }
  return invocation.arguments[0];
}

// The stream that `open` opens. A file that cannot be opened is a usage
// error, as in every command; the host's cause names the path and the
// system's reason.
template <class Open>
auto openFile(Open open) {
  try {
    return open();
  } catch (const IOException& e) {
    throw UsageError(e.Cause.empty() ? narrow(e.Message) : "cannot open " + e.Cause);
  }
}

std::string describeNext(const XSampleGroupRef& group, const XPersistObjectRef& next) {
  if (!next.is()) return "nothing";
  for (INT32 i = 0; i < group->getCount(); ++i) {
    if (group->getMember(i) == next) return "member " + std::to_string(i);
  }
  return "an object outside the group";
}

int save(ToolHost& host, const std::string& path, std::ostream& out) {
  XOutputStreamRef file = openFile([&] { return host::openFileOutputStream(path, host::FileMode::kReplace); });
  XSampleGroupRef group = makeSampleGraph(host).group;
  try {
    auto objects = host.create<XObjectOutputStream>(kObjectOutputService, "XObjectOutputStream");
    auto markable = host.create<XOutputStream>(kMarkableOutputService, "XOutputStream");
    // Closes the chain when the scope ends; an exception abandons it instead.
    host::ClosingChain<XObjectOutputStream> chain(objects);
    XActiveDataSourceRef(objects, kQuery)->setOutputStream(markable);
    XActiveDataSourceRef(markable, kQuery)->setOutputStream(file);
    file.clear();  // the chain holds it; a failure below releases it with the chain
    chain->writeObject(XPersistObjectRef(group, kQuery));
    chain.close();  // delivers the bytes: the file is replaced whole
  } catch (...) {
    untie(group);
    throw;
  }
  untie(group);
  std::error_code error;
  auto size = std::filesystem::file_size(path, error);
  out << "saved the demo graph (a group of 3 nodes, a shared node, a cycle) to " << path;
  if (!error) out << ": " << size << " bytes";
  out << '\n';
  return kExitOk;
}

// An object other than a group of sample nodes: the tool knows it only by its
// service name, so it shows the file's records as dump does. They hold what
// was read: each object's service name and id, its data, the objects nested
// in it, and where an object is shared (a back reference).
void showRecords(const XPersistObjectRef& root, const std::string& path, std::ostream& out) {
  out << "read one " << narrow(root->getServiceName())
      << ", not a group of sample nodes; the file's records, as 'stmtool dump' shows them:\n";
  std::ifstream file(path, std::ios::binary);
  InputReader reader(file, InputForm::kRaw, path);
  std::string fault;
  if (!dumpRecords([&](Bytes& bytes, size_t count) { return reader.append(bytes, count); }, out, fault)) {
    out << "after the object read: " << fault << '\n';
  }
}

int load(ToolHost& host, const std::string& path, std::ostream& out) {
  XInputStreamRef file = openFile([&] { return host::openFileInputStream(path); });
  auto objects = host.create<XObjectInputStream>(kObjectInputService, "XObjectInputStream");
  auto markable = host.create<XInputStream>(kMarkableInputService, "XInputStream");
  XActiveDataSinkRef(markable, kQuery)->setInputStream(file);
  XActiveDataSinkRef(objects, kQuery)->setInputStream(markable);
  XPersistObjectRef root;
  try {
    root = objects->readObject();
  } catch (...) {
    objects->closeInput();
    throw;
  }
  objects->closeInput();  // closes the file too
  XSampleGroupRef group(root, kQuery);
  if (!root.is()) {
    out << "the file holds no object (a null record)\n";
  } else if (!group.is()) {
    showRecords(root, path, out);
  } else {
    out << groupSize(group->getCount()) << '\n';
    for (INT32 i = 0; i < group->getCount(); ++i) {
      out << "  member " << i << ": ";
      XPersistObjectRef member = group->getMember(i);
      if (XSampleNodeRef node(member, kQuery); node.is()) {
        out << "node  value " << node->getValue() << "  label \"" << displayText(node->getLabel().view())
            << "\"  next -> " << describeNext(group, node->getNext()) << '\n';
      } else {
        out << (member.is() ? narrow(member->getServiceName()) : std::string("nothing")) << '\n';
      }
    }
    untie(group);
  }
  return kExitOk;
}

// Runs `command` on the invocation's one FILE with a host that has the library
// and the sample component loaded.
int runOnFile(const Invocation& invocation, std::ostream& out,
              int (*command)(ToolHost& host, const std::string& path, std::ostream& out)) {
  const std::string& path = onlyFile(invocation);
  ToolHost host;
  loadModules(host, invocation, Needs::kLibraryAndSamples);
  return command(host, path, out);
}

}  // namespace

int runSave(const Invocation& invocation, std::ostream& out) { return runOnFile(invocation, out, &save); }

int runLoad(const Invocation& invocation, std::ostream& out) { return runOnFile(invocation, out, &load); }

}  // namespace stmtool
