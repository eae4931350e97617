// Every allocation of each workload made to fail in turn (every_allocation.h):
// chains built through the service manager, a graph written through a
// markable stream to a pipe, a file and a socket, read back with and without
// an allow-list, a document saved whole over an old one (FileMode::kReplace,
// the chain owned by a ClosingChain), strings of every header form, marks
// held and released, a pipe between two threads, and a module loaded and
// registered.
#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "allocfail/every_allocation.h"
#include "host/allow_list.h"
#include "host/closing_chain.h"
#include "host/file_stream.h"
#include "host/socket_stream.h"
#include "streams/graph.h"
#include "support/test_heap.h"

namespace allocfail {
namespace {

using namespace tarn;
using streamtest::bytesOf;
using streamtest::LoadedHost;
using streamtest::textOf;

constexpr const Char* kPipe = u"com.brix.quill.io.Pipe";
constexpr const Char* kMarkableOutput = u"com.brix.quill.io.MarkableOutputStream";
constexpr const Char* kMarkableInput = u"com.brix.quill.io.MarkableInputStream";
constexpr const Char* kDataOutput = u"com.brix.quill.io.DataOutputStream";
constexpr const Char* kDataInput = u"com.brix.quill.io.DataInputStream";
constexpr const Char* kObjectOutput = u"com.brix.quill.io.ObjectOutputStream";
constexpr const Char* kObjectInput = u"com.brix.quill.io.ObjectInputStream";

// A new object of `service` as interface T; an empty answer is an error of
// the step that asked.
template <class T>
Reference<T> create(const host::Host& host, const Char* service) {
  Reference<T> made(host.createInstance(OUString(service)), kQuery);
  if (!made.is()) throw std::runtime_error("the service manager made no " + host::toUtf8(OUString(service)));
  return made;
}

// Every byte the pipe holds, taken out.
std::string drain(const XInputStreamRef& pipe) {
  Sequence<BYTE> data;
  pipe->readBytes(data, pipe->available());
  return textOf(data);
}

std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

int openDescriptors() {
  int count = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
  }
  return count;
}

// A fresh file path; the file is removed with the object.
struct TempFile {
  TempFile() {
    std::string pattern = ::testing::TempDir() + "stm-allocfail-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd >= 0) close(fd);
    path = pattern;
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string path;
};

// The graph of streamtest::makeGraph as text: values, labels, and which
// members are the same object.
std::string describe(const XPersistObjectRef& object, std::vector<XInterface*>& seen) {
  if (!object.is()) return "null";
  XInterface* identity = object->getImplementation();
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == identity) return "#" + std::to_string(i);
  }
  seen.push_back(identity);
  if (streamtest::XSampleGroupRef group(object, kQuery); group.is()) {
    std::string text = "group(";
    for (INT32 i = 0; i < group->getCount(); ++i) text += describe(group->getMember(i), seen) + " ";
    return text + ")";
  }
  streamtest::XSampleNodeRef node(object, kQuery);
  if (!node.is()) return "?";
  return "node(" + std::to_string(node->getValue()) + " " + host::toUtf8(node->getLabel()) + " " +
         describe(node->getNext(), seen) + ")";
}

std::string describe(const XPersistObjectRef& object) {
  std::vector<XInterface*> seen;
  return describe(object, seen);
}

void expectRefused(const std::function<void()>& call, const char* what) {
  EXPECT_THROW(call(), NotConnectedException) << what << " after a refusal";
}

// The bytes that `pipe` holds, for Script::progress.
std::string pipeProgress(const XOutputStreamRef& pipe) {
  if (!pipe.is()) return "0";
  try {
    return std::to_string(XInputStreamRef(pipe, kQuery)->available());
  } catch (const NotConnectedException&) {
    return "closed";
  }
}

// A value went out in part from `out` to `pipe`: the writes refuse, and the
// pipe holds more than before the value (`before` bytes) and less than after
// it. Closes both ends of the chain.
void checkValueInPart(const XDataOutputStreamRef& out, const XOutputStreamRef& pipe, const XDataInputStreamRef& in,
                      const std::string& before, const std::string& after, const char* step) {
  expectRefused([&] { out->writeLong(1); }, "writeLong");
  expectRefused([&] { out->writeUTF(OUString(u"x")); }, "writeUTF");
  const INT32 held = XInputStreamRef(pipe, kQuery)->available();
  EXPECT_GT(held, std::stoi(before)) << step;
  EXPECT_LT(held, std::stoi(after)) << step;
  out->closeOutput();
  in->closeInput();
}

// ---- Chains through the service manager

class Chains : public Script {
 public:
  Chains() {
    steps = {
        {"create data output", [this] { out = create<XDataOutputStream>(h.host, kDataOutput); }},
        {"create markable output", [this] { marksOut = create<XOutputStream>(h.host, kMarkableOutput); }},
        {"create pipe", [this] { pipe = create<XOutputStream>(h.host, kPipe); }},
        {"create markable input", [this] { marksIn = create<XInputStream>(h.host, kMarkableInput); }},
        {"create data input", [this] { in = create<XDataInputStream>(h.host, kDataInput); }},
        {"create object output", [this] { objectsOut = create<XObjectOutputStream>(h.host, kObjectOutput); }},
        {"create object input", [this] { objectsIn = create<XObjectInputStream>(h.host, kObjectInput); }},
        {"chain output",
         [this] {
           XActiveDataSourceRef(out, kQuery)->setOutputStream(marksOut);
           XActiveDataSourceRef(marksOut, kQuery)->setOutputStream(pipe);
         }},
        {"chain input",
         [this] {
           XActiveDataSinkRef(marksIn, kQuery)->setInputStream(XInputStreamRef(pipe, kQuery));
           XActiveDataSinkRef(in, kQuery)->setInputStream(marksIn);
         }},
        {"writeLong", [this] { out->writeLong(42); }, true},
        {"writeUTF", [this] { out->writeUTF(OUString(u"chain")); }, true},
        {"closeOutput", [this] { out->closeOutput(); }},
        {"readLong", [this] { number = in->readLong(); }},
        {"readUTF", [this] { text = in->readUTF(); }},
        {"closeInput", [this] { in->closeInput(); }},
    };
  }
  std::string progress() override { return pipeProgress(pipe); }
  void checkRefusal(size_t step, const Unfailed& reference) override {
    checkValueInPart(out, pipe, in, reference.progress[step], reference.progress[step + 1], steps[step].name);
  }
  std::string outcome() override {
    return std::to_string(number) + " " + host::toUtf8(text) + " " +
           (XServiceInfoRef(objectsOut, kQuery).is() && XServiceInfoRef(objectsIn, kQuery).is() ? "objects" : "");
  }

 private:
  LoadedHost h;
  XDataOutputStreamRef out;
  XOutputStreamRef marksOut, pipe;
  XInputStreamRef marksIn;
  XDataInputStreamRef in;
  XObjectOutputStreamRef objectsOut;
  XObjectInputStreamRef objectsIn;
  INT32 number = 0;
  OUString text;
};

TEST(AllocationFailure, ChainsThroughTheServiceManager) {
  everyAllocation("chains", [] { return std::make_unique<Chains>(); });
}

// ---- A graph written: object output -> markable output -> pipe, file or socket

// What a graph goes through on its way from the writer to the reader.
enum class Medium { kPipe, kFile, kSocket };

// Both ends of a new socketpair, each adopted as a stream. A failure leaves
// no descriptor open: adoptSocket closes the one it was given, and the other
// is closed here.
std::pair<host::SocketStream, host::SocketStream> socketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
  host::SocketStream first;
  try {
    first = host::adoptSocket(fds[0]);
  } catch (...) {
    close(fds[1]);
    throw;
  }
  return {first, host::adoptSocket(fds[1])};
}

class GraphWrite : public Script {
 public:
  explicit GraphWrite(Medium to) : to(to), descriptors(openDescriptors()) {
    graph = streamtest::makeGraph(h);
    out = create<XObjectOutputStream>(h.host, kObjectOutput);
    marks = create<XOutputStream>(h.host, kMarkableOutput);
    XActiveDataSourceRef(out, kQuery)->setOutputStream(marks);
    if (to == Medium::kFile) {
      steps.push_back({"open file", [this] {
                         sink = host::openFileOutputStream(file.path);
                         XActiveDataSourceRef(marks, kQuery)->setOutputStream(sink);
                       }});
    } else if (to == Medium::kSocket) {
      // The written end's peer holds what arrived, as the pipe does.
      steps.push_back({"adopt socket pair", [this] {
                         const auto [written, peer] = socketPair();
                         sink = written.output;
                         pipe = peer.input;
                         XActiveDataSourceRef(marks, kQuery)->setOutputStream(sink);
                       }});
    } else {
      sink = create<XOutputStream>(h.host, kPipe);
      pipe = XInputStreamRef(sink, kQuery);
      XActiveDataSourceRef(marks, kQuery)->setOutputStream(sink);
    }
    // The markable stream holds each record, and the pipe queues it.
    const bool grows = true;
    steps.insert(steps.end(), {
                                  {"writeObject", [this] { out->writeObject(graph); }, grows},
                                  {"writeLong", [this] { out->writeLong(-5); }, grows},
                                  {"writeObject again", [this] { out->writeObject(graph); }, grows},
                                  {"writeObject null", [this] { out->writeObject(XPersistObjectRef()); }, grows},
                                  {"writeUTF", [this] { out->writeUTF(OUString(u"end")); }, grows},
                                  {"closeOutput", [this] { out->closeOutput(); }, grows},
                              });
  }
  ~GraphWrite() override {
    sink.clear();
    pipe.clear();
    EXPECT_EQ(openDescriptors(), descriptors) << "a descriptor was left open";
  }

  // The bytes that the sink holds.
  std::string progress() override {
    if (to != Medium::kFile) return pipe.is() ? std::to_string(pipe->available()) : "0";
    if (!sink.is()) return "0";
    if (XActiveDataSourceRef(marks, kQuery)->getOutputStream().is()) sink->flush();
    return std::to_string(std::filesystem::file_size(file.path));
  }
  std::string outcome() override { return to == Medium::kFile ? fileContents(file.path) : drain(pipe); }

  // Closed, the sink holds what the run without failures wrote before the
  // step, and for a record step the whole record or nothing of it (the
  // record when only its release failed); a value may have gone out in part.
  void checkRefusal(size_t step, const Unfailed& reference) override {
    expectRefused([this] { out->writeLong(1); }, "writeLong");
    expectRefused([this] { out->writeObject(XPersistObjectRef()); }, "writeObject");
    out->closeOutput();
    const std::string written = outcome();
    const size_t before = std::stoul(reference.progress[step]);
    const size_t after = std::stoul(reference.progress[step + 1]);
    EXPECT_EQ(written, reference.outcome.substr(0, written.size())) << "after the refusal of " << steps[step].name;
    if (std::string_view(steps[step].name).starts_with("writeObject")) {
      EXPECT_TRUE(written.size() == before || written.size() == after)
          << "after the refusal of " << steps[step].name << ": " << written.size() << " bytes, not " << before << " or "
          << after;
    } else {
      EXPECT_GE(written.size(), before) << steps[step].name;
      EXPECT_LE(written.size(), after) << steps[step].name;
    }
  }

 private:
  Medium to;
  int descriptors;
  LoadedHost h;
  TempFile file;
  XPersistObjectRef graph;
  XObjectOutputStreamRef out;
  XOutputStreamRef marks, sink;
  XInputStreamRef pipe;  // what the pipe or the socket's peer holds
};

TEST(AllocationFailure, GraphToMarkableToPipe) {
  everyAllocation("graph to pipe", [] { return std::make_unique<GraphWrite>(Medium::kPipe); });
}

TEST(AllocationFailure, GraphToMarkableToFile) {
  everyAllocation("graph to file", [] { return std::make_unique<GraphWrite>(Medium::kFile); });
}

TEST(AllocationFailure, GraphToMarkableToSocket) {
  everyAllocation("graph to socket", [] { return std::make_unique<GraphWrite>(Medium::kSocket); });
}

// ---- The graph read back: pipe or file -> markable input -> object input

// The bytes of GraphWrite, made once without failures.
const std::string& graphBytes() {
  static const std::string bytes = [] {
    stm::test::TakePart none;  // counted, but nothing is to fail
    GraphWrite write(Medium::kPipe);
    for (const Step& step : write.steps) step.call();
    return write.outcome();
  }();
  return bytes;
}

class GraphRead : public Script {
 public:
  GraphRead(bool allowListed, Medium from) : from(from), descriptors(openDescriptors()) {
    if (allowListed) {
      allowed.emplace(h.host.serviceFactory(),
                      std::vector<OUString>{OUString(samples::kNodeServiceName), OUString(samples::kGroupServiceName)},
                      host::ObjectLimits{.perStream = 1000});
    }
    if (from == Medium::kFile) {
      std::ofstream(file.path, std::ios::binary) << graphBytes();
      steps.push_back({"open file", [this] { source = host::openFileInputStream(file.path); }});
    } else if (from == Medium::kSocket) {
      // The peer sends the whole graph and closes its writing side.
      steps.push_back({"adopt socket pair", [this, bytes = bytesOf(graphBytes())] {
                         const auto [sender, peer] = socketPair();
                         sender.output->writeBytes(bytes);
                         sender.output->closeOutput();
                         source = peer.input;
                       }});
    } else {
      XOutputStreamRef filled = create<XOutputStream>(h.host, kPipe);
      filled->writeBytes(bytesOf(graphBytes()));
      filled->closeOutput();
      source = XInputStreamRef(filled, kQuery);
    }
    steps.insert(steps.end(),
                 {
                     {"create markable input", [this] { marks = create<XInputStream>(h.host, kMarkableInput); }},
                     {"create object input",
                      [this] {
                        in = allowed ? host::createAllowListedObjectInputStream(*h.streams, h.host.serviceManager(),
                                                                                *allowed)
                                     : create<XObjectInputStream>(h.host, kObjectInput);
                      }},
                     {"chain",
                      [this] {
                        XActiveDataSinkRef(marks, kQuery)->setInputStream(source);
                        XActiveDataSinkRef(in, kQuery)->setInputStream(marks);
                      }},
                     {"readObject", [this] { first = in->readObject(); }, true},
                     {"readLong", [this] { number = in->readLong(); }, true},
                     {"readObject again", [this] { again = in->readObject(); }, true},
                     {"readObject null", [this] { null = in->readObject(); }, true},
                     {"readUTF", [this] { text = in->readUTF(); }, true},
                     {"closeInput", [this] { in->closeInput(); }},
                 });
  }

  std::string outcome() override {
    return describe(first) + " " + std::to_string(number) + " " + (again == first ? "same" : "other") + " " +
           (null.is() ? "object" : "null") + " " + host::toUtf8(text);
  }

  ~GraphRead() override {
    in.clear();
    marks.clear();
    source.clear();
    EXPECT_EQ(openDescriptors(), descriptors) << "a descriptor was left open";
  }

  // The refusal takes no byte.
  void checkRefusal(size_t step, const Unfailed&) override {
    const bool fromFile = from == Medium::kFile;
    const INT32 waiting = fromFile ? 0 : source->available();
    expectRefused([this] { in->readObject(); }, "readObject");
    expectRefused([this] { in->readLong(); }, "readLong");
    if (!fromFile) {
      EXPECT_EQ(source->available(), waiting) << "the refusal after " << steps[step].name << " took bytes";
    }
    in->closeInput();
  }

 private:
  Medium from;
  int descriptors;
  LoadedHost h;
  TempFile file;
  std::optional<host::OAllowList> allowed;
  XInputStreamRef source, marks;
  XObjectInputStreamRef in;
  XPersistObjectRef first, again, null;
  INT32 number = 0;
  OUString text;
};

TEST(AllocationFailure, GraphReadFromPipe) {
  everyAllocation("graph read from a pipe", [] { return std::make_unique<GraphRead>(false, Medium::kPipe); });
}

TEST(AllocationFailure, GraphReadFromSocket) {
  everyAllocation("graph read from a socket", [] { return std::make_unique<GraphRead>(false, Medium::kSocket); });
}

TEST(AllocationFailure, GraphReadAllowListedFromFile) {
  everyAllocation("graph read allow-listed from a file",
                  [] { return std::make_unique<GraphRead>(true, Medium::kFile); });
}

// ---- A document saved whole: object output -> markable output -> a file
// that replaces the old document (FileMode::kReplace), the chain owned by a
// ClosingChain as a program's save owns it

// A fresh folder, removed with everything in it with the object.
struct TempFolder {
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "stm-allocfail-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no folder made at " << pattern;
    path = pattern;
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::string path;
};

// The names of the files in `folder`, sorted, each followed by a space.
std::string listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::string all;
  for (const std::string& name : names) all += name + " ";
  return all;
}

std::string oldDocument() {
  std::string text;
  for (int line = 0; line < 100; ++line) text += "the old document, line " + std::to_string(line) + "\n";
  return text;
}

// How the save's chain is closed, and what lies beside the old document.
enum class SaveCase {
  kClosed,         // close() closes the chain
  kClosedByScope,  // the ClosingChain closes it as its scope ends; a failure comes from its handler
  kOverLeftover,   // close(), beside the temporary of a writer that died
};

class SaveReplacing : public Script {
 public:
  explicit SaveReplacing(SaveCase how)
      : byScope(how == SaveCase::kClosedByScope),
        document(folder.path + "/document"),
        old(oldDocument()),
        descriptors(openDescriptors()) {
    graph = streamtest::makeGraph(h);
    std::ofstream(document, std::ios::binary) << old;
    if (how == SaveCase::kOverLeftover) {
      leftover = ".document.stm-save-999999999-0";
      std::ofstream(folder.path + "/" + leftover, std::ios::binary) << "a part of a save";
    }
    steps = {{"save", [this] { saveOrCheck(); }, true}};
  }
  ~SaveReplacing() override { EXPECT_EQ(openDescriptors(), descriptors) << "a descriptor was left open"; }

  // The folder and the document: the graph's bytes, and no other file (a
  // dead writer's temporary removed).
  std::string outcome() override {
    const std::string saved = fileContents(document);
    EXPECT_EQ(saved, graphBytes()) << "the saved document is not the graph's bytes";
    return listing(folder.path) + ": " + saved;
  }

 private:
  // A save that fails leaves the old document whole and nothing else in its
  // folder (a dead writer's temporary removed or not), before the failure
  // reaches the caller.
  void saveOrCheck() {
    try {
      save();
    } catch (...) {
      const stm::test::SitOut bookkeeping;
      const std::string files = listing(folder.path);
      EXPECT_TRUE(files == "document " || (!leftover.empty() && files == leftover + " document "))
          << "a failed save left a file beside the document: " << files;
      EXPECT_TRUE(fileContents(document) == old) << "a failed save changed the document";
      EXPECT_EQ(openDescriptors(), descriptors) << "a failed save left a descriptor open";
      throw;
    }
  }

  void save() {
    XObjectOutputStreamRef out = create<XObjectOutputStream>(h.host, kObjectOutput);
    XOutputStreamRef marks = create<XOutputStream>(h.host, kMarkableOutput);
    std::exception_ptr closing;
    {
      host::ClosingChain<XObjectOutputStream> chain(
          out, [&closing](const std::exception&) { closing = std::current_exception(); });
      XActiveDataSourceRef(out, kQuery)->setOutputStream(marks);
      XActiveDataSourceRef(marks, kQuery)
          ->setOutputStream(host::openFileOutputStream(document, host::FileMode::kReplace));
      // What GraphWrite writes.
      chain->writeObject(graph);
      chain->writeLong(-5);
      chain->writeObject(graph);
      chain->writeObject(XPersistObjectRef());
      chain->writeUTF(OUString(u"end"));
      if (!byScope) chain.close();
    }
    if (closing) std::rethrow_exception(closing);
  }

  bool byScope;
  TempFolder folder;
  const std::string document;
  const std::string old;
  std::string leftover;  // the name of a dead writer's temporary, if any
  int descriptors;
  LoadedHost h;
  XPersistObjectRef graph;
};

TEST(AllocationFailure, SaveReplacingClosed) {
  everyAllocation("save replacing, closed", [] { return std::make_unique<SaveReplacing>(SaveCase::kClosed); });
}

TEST(AllocationFailure, SaveReplacingClosedByItsScope) {
  everyAllocation("save replacing, closed by its scope",
                  [] { return std::make_unique<SaveReplacing>(SaveCase::kClosedByScope); });
}

TEST(AllocationFailure, SaveReplacingBesideADeadWritersTemporary) {
  everyAllocation("save replacing beside a dead writer's temporary",
                  [] { return std::make_unique<SaveReplacing>(SaveCase::kOverLeftover); });
}

// ---- Strings of every header form: data output -> pipe -> data input

std::vector<OUString> headerForms() {
  std::vector<OUString> texts = {
      OUString(),         OUString(u"a"),          OUString(u"\u00e9t\u00e9"), OUString(u"\u20ac"),
      OUString(u"\0", 1), OUString(u"\U0001F600"), OUString(u"\xD800", 1)};
  // The longest text of the short header, and the shortest of the long one,
  // in one-, two- and three-byte units.
  texts.push_back(OUString(std::u16string(0xFFFE, u'x')));
  texts.push_back(OUString(std::u16string(0xFFFF, u'y')));
  texts.push_back(OUString(std::u16string(0x8000, u'\u00e9')));
  texts.push_back(OUString(std::u16string(0x5555, u'\u20ac')));
  return texts;
}

class Strings : public Script {
 public:
  Strings() : texts(headerForms()) {
    out = create<XDataOutputStream>(h.host, kDataOutput);
    pipe = create<XOutputStream>(h.host, kPipe);
    in = create<XDataInputStream>(h.host, kDataInput);
    XActiveDataSourceRef(out, kQuery)->setOutputStream(pipe);
    XActiveDataSinkRef(in, kQuery)->setInputStream(XInputStreamRef(pipe, kQuery));
    for (const OUString& text : texts) steps.push_back({"writeUTF", [this, &text] { out->writeUTF(text); }, true});
    steps.push_back({"closeOutput", [this] { out->closeOutput(); }});
    read.resize(texts.size());
    for (OUString& text : read) steps.push_back({"readUTF", [this, &text] { text = in->readUTF(); }, true});
    steps.push_back({"closeInput", [this] { in->closeInput(); }});
  }
  std::string progress() override { return pipeProgress(pipe); }
  void checkRefusal(size_t step, const Unfailed& reference) override {
    checkValueInPart(out, pipe, in, reference.progress[step], reference.progress[step + 1], steps[step].name);
  }
  std::string outcome() override {
    std::string all;
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_TRUE(read[i] == texts[i]) << "text " << i;
      all += std::to_string(read[i].getLength()) + ":" + host::toUtf8(read[i]) + " ";
    }
    return all;
  }

 private:
  LoadedHost h;
  const std::vector<OUString> texts;
  std::vector<OUString> read;
  XDataOutputStreamRef out;
  XOutputStreamRef pipe;
  XDataInputStreamRef in;
};

TEST(AllocationFailure, StringsOfEveryHeaderForm) {
  everyAllocation("strings", [] { return std::make_unique<Strings>(); });
}

// ---- Marks held and released

Sequence<BYTE> letters(char first, INT32 count) {
  Sequence<BYTE> data(count);
  for (INT32 i = 0; i < count; ++i) data.getArray()[i] = static_cast<BYTE>(first + i % 26);
  return data;
}

// markable output -> pipe: a length patched in, overwrites behind a jump back.
class MarksOut : public Script {
 public:
  MarksOut() {
    marks = create<XOutputStream>(h.host, kMarkableOutput);
    XOutputStreamRef sink = create<XOutputStream>(h.host, kPipe);
    pipe = XInputStreamRef(sink, kQuery);
    XActiveDataSourceRef(marks, kQuery)->setOutputStream(sink);
    XMarkableStreamRef m(marks, kQuery);
    const Sequence<BYTE> a = letters('a', 6), b = letters('A', 300), c = letters('0', 2), d = letters('k', 40);
    steps = {
        {"createMark", [this, m] { first = m->createMark(); }},
        {"writeBytes", [this, a] { marks->writeBytes(a); }, true, true},
        {"createMark", [this, m] { second = m->createMark(); }},
        {"writeBytes", [this, b] { marks->writeBytes(b); }, true, true},
        {"offsetToMark", [this, m] { note(m->offsetToMark(first)); }},
        {"jumpToMark", [this, m] { m->jumpToMark(second); }},
        {"writeBytes over", [this, c] { marks->writeBytes(c); }, true, true},
        {"offsetToMark", [this, m] { note(m->offsetToMark(second)); }},
        {"jumpToFurthest", [m] { m->jumpToFurthest(); }, true},
        {"deleteMark", [this, m] { m->deleteMark(first); }, true},
        {"writeBytes", [this, d] { marks->writeBytes(d); }, true, true},
        {"deleteMark", [this, m] { m->deleteMark(second); }, true},
        {"writeBytes through", [this, a] { marks->writeBytes(a); }, true, true},
        {"createMark", [this, m] { third = m->createMark(); }},
        {"closeOutput", [this] { marks->closeOutput(); }, true},
    };
  }
  std::string outcome() override {
    return offsets + std::to_string(first) + std::to_string(second) + std::to_string(third) + " " + drain(pipe);
  }

 private:
  void note(INT32 offset) {
    const stm::test::SitOut bookkeeping;
    offsets += std::to_string(offset) + " ";
  }
  LoadedHost h;
  XOutputStreamRef marks;
  XInputStreamRef pipe;
  INT32 first = -1, second = -1, third = -1;
  std::string offsets;
};

TEST(AllocationFailure, MarksHeldAndReleasedOnOutput) {
  everyAllocation("marks on output", [] { return std::make_unique<MarksOut>(); });
}

// pipe -> markable input: reads again from marks, jumps to the furthest.
class MarksIn : public Script {
 public:
  MarksIn() {
    XOutputStreamRef filled = create<XOutputStream>(h.host, kPipe);
    filled->writeBytes(letters('a', 400));
    filled->closeOutput();
    marks = create<XInputStream>(h.host, kMarkableInput);
    XActiveDataSinkRef(marks, kQuery)->setInputStream(XInputStreamRef(filled, kQuery));
    XMarkableStreamRef m(marks, kQuery);
    steps = {
        {"createMark", [this, m] { first = m->createMark(); }},
        {"readBytes", [this] { take(10); }, true},
        {"jumpToMark", [this, m] { m->jumpToMark(first); }},
        {"readBytes again", [this] { take(4); }, true},
        {"createMark", [this, m] { second = m->createMark(); }},
        {"readBytes", [this] { take(200); }, true},
        {"readSomeBytes",
         [this] {
           Sequence<BYTE> data;
           marks->readSomeBytes(data, 30);
           const stm::test::SitOut bookkeeping;
           got += textOf(data) + "|";
         },
         true},
        {"offsetToMark",
         [this, m] {
           const INT32 offset = m->offsetToMark(first);
           const stm::test::SitOut bookkeeping;
           got += std::to_string(offset) + "|";
         }},
        {"deleteMark", [this, m] { m->deleteMark(first); }},
        {"jumpToMark", [this, m] { m->jumpToMark(second); }},
        {"skipBytes", [this] { marks->skipBytes(20); }, true},
        {"readBytes", [this] { take(50); }, true},
        {"deleteMark", [this, m] { m->deleteMark(second); }},
        {"jumpToFurthest", [m] { m->jumpToFurthest(); }},
        {"readBytes rest", [this] { take(400); }, true},
        {"closeInput", [this] { marks->closeInput(); }},
    };
  }
  std::string outcome() override { return std::to_string(first) + std::to_string(second) + " " + got; }

 private:
  void take(INT32 count) {
    Sequence<BYTE> data;
    const INT32 n = marks->readBytes(data, count);
    const stm::test::SitOut bookkeeping;
    got += std::to_string(n) + ":" + textOf(data) + "|";
  }
  LoadedHost h;
  XInputStreamRef marks;
  INT32 first = -1, second = -1;
  std::string got;
};

TEST(AllocationFailure, MarksHeldAndReleasedOnInput) {
  everyAllocation("marks on input", [] { return std::make_unique<MarksIn>(); });
}

// ---- A pipe between two threads: data output -> pipe on this thread, pipe ->
// data input on another

// What the writer writes, as calls on the data output stream.
std::vector<std::function<void(const XDataOutputStreamRef&)>> writerCalls() {
  std::vector<std::function<void(const XDataOutputStreamRef&)>> calls;
  for (INT32 i = 0; i < 24; ++i) {
    calls.emplace_back([i](const XDataOutputStreamRef& out) { out->writeLong(i * 1000003); });
    if (i % 6 == 0) {
      calls.emplace_back([i](const XDataOutputStreamRef& out) {
        out->writeUTF(OUString(std::u16string(static_cast<size_t>(40 + i), u'\u00e9')));
      });
      calls.emplace_back([i](const XDataOutputStreamRef& out) { out->writeBytes(letters('a', 700 + 100 * i)); });
    }
  }
  calls.emplace_back([](const XDataOutputStreamRef& out) { out->closeOutput(); });
  return calls;
}

// The reads that take what writerCalls writes, each adding what it read to
// `got`.
std::vector<std::function<void(const XDataInputStreamRef&, std::string&)>> readerCalls() {
  std::vector<std::function<void(const XDataInputStreamRef&, std::string&)>> calls;
  auto note = [](std::string& got, const std::string& text) {
    const stm::test::SitOut bookkeeping;
    got += text + "|";
  };
  for (INT32 i = 0; i < 24; ++i) {
    calls.emplace_back([note](const XDataInputStreamRef& in, std::string& got) {
      const INT32 value = in->readLong();
      note(got, std::to_string(value));
    });
    if (i % 6 == 0) {
      calls.emplace_back([note](const XDataInputStreamRef& in, std::string& got) {
        const OUString text = in->readUTF();
        note(got, std::to_string(text.getLength()));
      });
      calls.emplace_back([note, i](const XDataInputStreamRef& in, std::string& got) {
        const Sequence<BYTE> written = letters('a', 700 + 100 * i);
        Sequence<BYTE> data;
        const INT32 n = in->readBytes(data, written.getLen());
        note(got, std::to_string(n) + (data == written ? "" : " other bytes"));
      });
    }
  }
  calls.emplace_back([](const XDataInputStreamRef& in, std::string&) { in->closeInput(); });
  return calls;
}

// How a call of one side ended.
enum class Ending { kMade, kRefused, kGone };

// Makes `call`, and after a failure of the allocation failing (which must
// come as std::bad_alloc or, for `buffer`, as BufferSizeExceededException)
// makes it again, nothing failing any more: it works, or it refuses. Any
// other failure is an error, unless the other side has gone (`otherGone`).
// What goes wrong goes to `errors`.
template <class Call>
Ending withRetry(const Call& call, bool buffer, const std::atomic<bool>& otherGone, std::vector<std::string>& errors) {
  try {
    call();
    return Ending::kMade;
  } catch (const std::bad_alloc&) {
  } catch (const BufferSizeExceededException& e) {
    if (!buffer) errors.push_back(std::string("BufferSizeExceededException where no buffer grows: ") + e.what());
  } catch (const std::exception& e) {
    if (!otherGone) errors.push_back(e.what());
    return Ending::kGone;
  }
  stm::test::stopFailing();
  if (!stm::test::allocationFailed()) errors.push_back("a failure with no allocation failed");
  try {
    call();
    return Ending::kMade;
  } catch (const NotConnectedException&) {
    return Ending::kRefused;
  } catch (const std::exception& e) {
    if (!otherGone) errors.push_back(std::string("made again: ") + e.what());
    return Ending::kGone;
  }
}

// `call` after a refusal: refused too.
template <class Call>
void expectRefusedToo(const Call& call, std::vector<std::string>& errors) {
  try {
    call();
    errors.push_back("not refused after a refusal");
  } catch (const NotConnectedException&) {
  } catch (const std::exception& e) {
    errors.push_back(std::string("after a refusal: ") + e.what());
  }
}

// One run, the `n`th allocation of the writer (or of the reader) failing.
// A side that is refused after its failure closes its end, and the other
// side stops where it meets the closed end: the reader has then read a part
// of what the writer writes. True when the failure was reached; `refusals`
// counts the runs that ended so.
bool pipeRun(uint64_t n, bool andLater, bool writerFails, const std::string& expected, std::string& got,
             uint64_t& refusals) {
  LoadedHost h;
  XDataOutputStreamRef out = create<XDataOutputStream>(h.host, kDataOutput);
  XOutputStreamRef pipe = create<XOutputStream>(h.host, kPipe);
  XDataInputStreamRef in = create<XDataInputStream>(h.host, kDataInput);
  XActiveDataSourceRef(out, kQuery)->setOutputStream(pipe);
  XActiveDataSinkRef(in, kQuery)->setInputStream(XInputStreamRef(pipe, kQuery));
  const auto writes = writerCalls();
  const auto reads = readerCalls();
  std::vector<std::string> writerErrors, readerErrors;
  std::atomic<bool> writerGone{false}, readerGone{false};
  got.clear();
  if (n > 0) stm::test::failNthAllocation(n, andLater);
  std::promise<void> readerDone;
  std::future<void> done = readerDone.get_future();
  std::thread reader([&] {
    std::optional<stm::test::TakePart> part;
    if (!writerFails) part.emplace();
    for (const auto& read : reads) {
      const Ending ending = withRetry([&] { read(in, got); }, false, writerGone, readerErrors);
      if (ending == Ending::kMade) continue;
      if (ending == Ending::kRefused) expectRefusedToo([&] { in->readLong(); }, readerErrors);
      readerGone = true;
      try {
        in->closeInput();
      } catch (const std::exception&) {
      }
      break;
    }
    part.reset();
    readerDone.set_value();
  });
  {
    std::optional<stm::test::TakePart> part;
    if (writerFails) part.emplace();
    for (const auto& write : writes) {
      const Ending ending = withRetry([&] { write(out); }, true, readerGone, writerErrors);
      if (ending == Ending::kMade) continue;
      if (ending == Ending::kRefused) expectRefusedToo([&] { out->writeLong(1); }, writerErrors);
      writerGone = true;
      try {
        out->closeOutput();
      } catch (const std::exception&) {
      }
      break;
    }
  }
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the reader still waits a minute after the writer closed, allocation " << n << " failing";
    std::abort();  // a thread that waits for ever cannot be joined
  }
  reader.join();
  stm::test::stopFailing();
  for (const std::string& e : writerErrors) ADD_FAILURE() << "writer, allocation " << n << " failing: " << e;
  for (const std::string& e : readerErrors) ADD_FAILURE() << "reader, allocation " << n << " failing: " << e;
  if (writerGone || readerGone) {
    ++refusals;
    EXPECT_TRUE(expected.starts_with(got)) << got << " is no part of " << expected;
  } else if (!expected.empty()) {
    EXPECT_EQ(got, expected) << (writerFails ? "writer" : "reader") << ", allocation " << n;
  }
  return stm::test::allocationFailed();
}

TEST(AllocationFailure, PipeBetweenTwoThreads) {
  std::string expected;
  uint64_t refusals = 0;
  pipeRun(0, false, true, "", expected, refusals);
  // Big enough before the blocks are counted: what the reader notes grows
  // no string afterwards.
  std::string got = expected;
  const int64_t start = heldBlocks();
  pipeRun(0, false, true, expected, got, refusals);
  EXPECT_EQ(heldBlocks(), start) << "leaks without any failure";
  for (const auto& [writerFails, andLater] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    uint64_t n = 1;
    refusals = 0;
    for (; n < 100000 && !::testing::Test::HasFailure(); ++n) {
      const int64_t before = heldBlocks();
      const bool reached = pipeRun(n, andLater, writerFails, expected, got, refusals);
      EXPECT_EQ(heldBlocks(), before) << (writerFails ? "writer" : "reader") << ", allocation " << n << ": leaked";
      if (!reached) break;
    }
    std::printf("[allocfail] pipe between threads, the %s failing, %s: %llu points (%llu refused afterwards)\n",
                writerFails ? "writer" : "reader", andLater ? "from the nth on" : "the nth alone",
                static_cast<unsigned long long>(n - 1), static_cast<unsigned long long>(refusals));
  }
}

// ---- Loading and registering a module

class LoadModules : public Script {
 public:
  LoadModules() {
    steps = {
        {"host", [this] { host.emplace(); }},
        {"load the streams", [this] { host->loadModule(STM_MODULE_PATH); }},
        {"load the samples", [this] { host->loadModule(STM_SAMPLES_MODULE_PATH); }},
        {"create",
         [this] {
           created.clear();
           for (const Char* service :
                {kPipe, kMarkableOutput, kMarkableInput, kDataOutput, kDataInput, kObjectOutput, kObjectInput}) {
             const OUString name = create<XServiceInfo>(*host, service)->getImplementationName();
             const stm::test::SitOut bookkeeping;
             created.push_back(name);
           }
           for (const Char* service : {samples::kNodeServiceName, samples::kGroupServiceName}) {
             const OUString name = create<XPersistObject>(*host, service)->getServiceName();
             const stm::test::SitOut bookkeeping;
             created.push_back(name);
           }
         }},
    };
  }
  std::string outcome() override {
    std::string names;
    for (const OUString& name : created) names += host::toUtf8(name) + " ";
    return names;
  }

 private:
  std::optional<host::Host> host;
  std::vector<OUString> created;
};

TEST(AllocationFailure, LoadingAndRegisteringModules) {
  everyAllocation("modules", [] { return std::make_unique<LoadModules>(); });
}

}  // namespace
}  // namespace allocfail
