// `stmtool demo`: the typical request, shown step by step. A graph of sample
// persistable objects, with a shared object and a cycle, is written through an
// object output stream, a markable output stream and a pipe on one thread and
// read back through a markable input stream and an object input stream on
// another. Every stream and object is created through the service manager.
//
// The threads print nothing themselves: each keeps a log that is printed after
// both have ended, so the output does not depend on their interleaving.
#include <map>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "samples/sample_interfaces.h"
#include "tarn/services.h"
#include "tools/byte_tap.h"
#include "tools/commands.h"
#include "tools/record_dump.h"
#include "tools/sample_graph.h"
#include "tools/tokens.h"
#include "tools/tool_host.h"

namespace stmtool {
namespace {

using namespace tarn;
using samples::XSampleGroupRef;
using samples::XSampleNodeRef;

// Chains are short; a walk that goes on longer than this has found a loop.
constexpr int kLongestChain = 16;

std::string quoted(const OUString& s) { return "\"" + displayText(s.view()) + "\""; }

// Numbers the objects of a graph in the order in which a depth-first walk
// (a node's next before the group's next member) first meets them, which is
// the order in which an object output stream gives out ids.
class GraphNumbering {
 public:
  explicit GraphNumbering(const XPersistObjectRef& root) { visit(root); }

  const std::vector<XPersistObjectRef>& objects() const { return objects_; }
  // Looks the object up by its implementation pointer, so references through different interfaces
  // must lead to the same pointer. Numbers start at 1; 0 means the walk did not meet the object.
  int numberOf(const XPersistObjectRef& object) const {
    auto it = numbers_.find(object.is() ? object->getImplementation() : nullptr);
    return it == numbers_.end() ? 0 : it->second;
  }
  std::string name(const XPersistObjectRef& object) const {
    return object.is() ? "object " + std::to_string(numberOf(object)) : "nothing";
  }

  // One line per object: its kind, its fields and its references by number.
  void print(std::ostream& out, const char* indent) const {
    for (const XPersistObjectRef& object : objects_) {
      out << indent << name(object) << ": ";
      if (XSampleGroupRef group(object, kQuery); group.is()) {
        out << groupSize(group->getCount()) << ':';
        for (INT32 i = 0; i < group->getCount(); ++i) out << (i == 0 ? " " : ", ") << name(group->getMember(i));
      } else if (XSampleNodeRef node(object, kQuery); node.is()) {
        out << "node  value " << node->getValue() << "  label " << quoted(node->getLabel()) << "  next -> "
            << name(node->getNext());
      } else {
        out << narrow(object->getServiceName()) << " (not a sample object)";
      }
      out << '\n';
    }
  }

 private:
  // An object gets its number before its references are followed, which is what ends the walk in a
  // cycle. For a group of A, B and C, where A's next is B and B's next is A, the numbers are group
  // 1, A 2, B 3, C 4: B is met through A, and its turn as second member returns at once.
  void visit(const XPersistObjectRef& object) {
    if (!object.is() || numbers_.count(object->getImplementation()) > 0) return;
    objects_.push_back(object);
    // The size after push_back is the object's index plus one.
    numbers_[object->getImplementation()] = static_cast<int>(objects_.size());
    if (XSampleGroupRef group(object, kQuery); group.is()) {
      for (INT32 i = 0; i < group->getCount(); ++i) visit(group->getMember(i));
    } else if (XSampleNodeRef node(object, kQuery); node.is()) {
      visit(node->getNext());
    }
  }

  std::vector<XPersistObjectRef> objects_;
  // The keys are plain pointers; the references in objects_ keep the objects alive for as long as
  // the numbering is in use.
  std::map<XInterface*, int> numbers_;
};

// Runs the whole demo and holds everything it creates: the streams of both sides, the written and
// the read graph, and one log and one error text per thread. The destructor takes the links apart,
// so this also happens when run leaves by an exception.
class Demo {
 public:
  Demo(ToolHost& host, std::ostream& out) : host_(host), out_(out) {}
  ~Demo() { takeApart(); }

  int run(const Invocation& invocation) {
    out_ << "stmtool demo: a graph of persistable objects written through an object stream on one thread\n"
            "and read back through a pipe on another\n";
    section(1, "Load the modules through their entry points");
    for (const LoadedModule& module : loadModules(host_, invocation, Needs::kLibraryAndSamples)) {
      out_ << "   " << module.path << ": " << module.services << " services\n";
    }

    section(2, "Create the streams through the service manager and chain them");
    buildChain();
    showChain();

    section(3, "Build the graph from sample objects, created through the service manager");
    buildGraph();

    // The reader starts first: its readObject blocks in the pipe until the
    // writer's record arrives.
    std::thread reader([this] { readSide(); });
    // No lock guards the members: each thread writes only its own log, error text and results, and
    // run looks at them after both joins.
    std::thread writer([this] { writeSide(); });
    writer.join();
    reader.join();

    section(4, "Write (writer thread): writeObject(group), then closeOutput()");
    out_ << writerLog_.str();
    section(5, "Read (reader thread, started before the writer): readObject()");
    out_ << readerLog_.str();
    // Both logs are already printed here, so the cause of a failure is visible. The check is
    // skipped because readRoot_ may be empty.
    if (!writerError_.empty() || !readerError_.empty()) {
      out_ << "\nThe demo failed.\n";
      return kExitFailure;
    }
    section(6, "Check the graph read back");
    bool intact = checkGraph();
    out_ << (intact ? "\nThe graph came back with its values, its shared object and its cycle.\n"
                    : "\nThe graph did not come back intact.\n");
    return intact ? kExitOk : kExitFailure;
  }

 private:
  void section(int number, const char* title) { out_ << '\n' << number << ". " << title << '\n'; }

  // Creates all the streams first and links them afterwards, from the object output stream down to
  // the pipe and from the pipe up to the object input stream. The links must be complete before
  // the threads start.
  void buildChain() {
    objectOut_ = host_.create<XObjectOutputStream>(kObjectOutputService, "XObjectOutputStream");
    markableOut_ = host_.create<XOutputStream>(kMarkableOutputService, "XOutputStream");
    pipeOut_ = host_.create<XOutputStream>(kPipeService, "XOutputStream");
    // The second interface of the same pipe object: what the writer puts in through pipeOut_ the
    // reader takes out here.
    pipeIn_ = XInputStreamRef(pipeOut_, kQuery);
    markableIn_ = host_.create<XInputStream>(kMarkableInputService, "XInputStream");
    objectIn_ = host_.create<XObjectInputStream>(kObjectInputService, "XObjectInputStream");
    tap_ = OByteTapRef(new OByteTap);
    if (!pipeIn_.is()) throw Failure("the pipe does not offer XInputStream");

    sourceOf(XInterfaceRef(objectOut_))->setOutputStream(markableOut_);
    // The tap stands where the pipe would, so it sees the calls that leave the markable stream.
    sourceOf(XInterfaceRef(markableOut_))->setOutputStream(XOutputStreamRef(tap_.get()));
    tap_->setNextStream(pipeOut_);
    sinkOf(XInterfaceRef(markableIn_))->setInputStream(pipeIn_);
    sinkOf(XInterfaceRef(objectIn_))->setInputStream(markableIn_);

    out_ << "   writer thread:  ObjectOutputStream -> MarkableOutputStream -> tap -> Pipe\n"
            "   reader thread:  Pipe -> MarkableInputStream -> ObjectInputStream\n"
            "   (the tap is the tool's own output stream: it records each writeBytes call that\n"
            "   leaves the markable output stream and passes the bytes on to the pipe)\n";
  }

  // A query for an interface that the stream lacks gives an empty reference; turning that into a
  // Failure here lets buildChain use the result without a test.
  XActiveDataSourceRef sourceOf(const XInterfaceRef& stream) {
    XActiveDataSourceRef source(stream, kQuery);
    if (!source.is()) throw Failure("a stream of the chain does not offer XActiveDataSource");
    return source;
  }
  XActiveDataSinkRef sinkOf(const XInterfaceRef& stream) {
    XActiveDataSinkRef sink(stream, kQuery);
    if (!sink.is()) throw Failure("a stream of the chain does not offer XActiveDataSink");
    return sink;
  }

  std::string describeStream(const XConnectableRef& link) {
    // The tap is recognised by identity, before any query for XServiceInfo, which its class does
    // not list among its bases. The cast picks one of those bases to convert through.
    if (XInterfaceRef(link) == XInterfaceRef(static_cast<XOutputStream*>(tap_.get()))) return "the tool's tap";
    XServiceInfoRef info(link, kQuery);
    return info.is() ? narrow(info->getImplementationName()) : "(a stream without XServiceInfo)";
  }

  // Walks the XConnectable links from the object output stream and checks
  // that each successor names its predecessor in turn.
  void showChain() {
    out_ << "   The chain, walked with getSuccessor() from the object output stream:\n";
    XConnectableRef link(objectOut_, kQuery);
    XConnectableRef previous;
    bool linkedBack = true;
    int count = 0;
    // The bound ends the walk after 16 streams if the links form a loop.
    while (link.is() && count < kLongestChain) {
      out_ << "     " << describeStream(link) << '\n';
      // The first stream has no previous one, so its own predecessor is not looked at. One
      // mismatch is enough to make the answer NO for the whole chain.
      if (previous.is() && !(link->getPredecessor() == previous)) linkedBack = false;
      previous = link;
      link = link->getSuccessor();
      ++count;
    }
    out_ << "   " << count
         << " streams; each one's getPredecessor() is the one before it: " << (linkedBack ? "yes" : "NO") << '\n';
  }

  // Runs on the main thread before the others start. The written group and nodes are kept because
  // checkGraph compares the read objects with them and takeApart has to untie them. The graph must
  // have at least three nodes, since the first three are taken by index.
  void buildGraph() {
    SampleGraph graph = makeSampleGraph(host_);
    writtenGroup_ = graph.group;
    writtenNodes_ = graph.nodes;
    writtenRoot_ = XPersistObjectRef(writtenGroup_, kQuery);
    const XSampleNodeRef& alpha = writtenNodes_[0];
    const XSampleNodeRef& beta = writtenNodes_[1];
    const XSampleNodeRef& gamma = writtenNodes_[2];

    GraphNumbering numbering(writtenRoot_);
    numbering.print(out_, "   ");
    std::string a = numbering.name(XPersistObjectRef(alpha, kQuery));
    std::string b = numbering.name(XPersistObjectRef(beta, kQuery));
    out_ << "   " << b << " is shared: a member of the group and " << a << "'s next.\n"
         << "   " << b << "'s next is " << a << " again: a cycle.\n"
         << "   " << numbering.name(XPersistObjectRef(gamma, kQuery)) << " has no next: it writes a null record.\n";
  }

  // Body of the writer thread. An exception that left it would end the process, so a library
  // exception becomes writerError_, which run turns into the exit code. The tap is examined only
  // after closeOutput, when no further bytes can arrive.
  void writeSide() {
    std::ostream& log = writerLog_;
    try {
      objectOut_->writeObject(writtenRoot_);
      objectOut_->closeOutput();
    } catch (const plin::OBaseException& e) {
      writerError_ = e.what();
      log << "   failed: " << writerError_ << '\n';
      // A failure of this second close is dropped, as writerError_ already holds the first cause.
      try {
        pipeOut_->closeOutput();  // so that the reader meets the end instead of waiting
      } catch (const plin::OBaseException&) {
      }
      return;
    }
    const std::vector<Bytes>& calls = tap_->calls();
    Bytes bytes = tap_->bytes();
    log << "   The pipe received " << bytes.size() << " bytes in " << calls.size()
        << (calls.size() == 1 ? " writeBytes call" : " writeBytes calls");
    // The sizes are listed only when there is something to compare: calls of 5 and 7 bytes give
    // "12 bytes in 2 writeBytes calls of 5 7 bytes".
    if (calls.size() > 1) {
      log << " of";
      for (const Bytes& call : calls) log << ' ' << call.size();
      log << " bytes";
    }
    log << ": the markable output stream held every byte\n"
        << "   until the outermost record was complete and both lengths of each record were patched.\n"
        << "\n   The bytes that reached the pipe:\n";
    printHexDump(log, bytes, 3);
    log << "\n   The records in them, with their header fields (offsets in the bytes above):\n";
    // The records are first printed into a string, so that each line can be indented to match the
    // rest of the log.
    std::ostringstream tree;
    std::string fault;
    bool whole = dumpRecords(bytes, tree, fault);
    std::istringstream lines(tree.str());
    for (std::string line; std::getline(lines, line);) log << "   " << line << '\n';
    // Bytes that are not whole records fail the demo even if the reader got its object:
    // writerError_ is set, so run returns kExitFailure.
    if (!whole) {
      writerError_ = "the bytes are not whole records: " + fault;
      log << "   " << writerError_ << '\n';
    }
  }

  // Body of the reader thread; like writeSide it keeps library exceptions inside. If something
  // fails after readObject has returned, readRoot_ stays set and takeApart still cuts the cycles
  // of that graph.
  void readSide() {
    std::ostream& log = readerLog_;
    try {
      readRoot_ = objectIn_->readObject();
      log << "   readObject() returned, having created every object through the service manager:\n";
      GraphNumbering numbering(readRoot_);
      numbering.print(log, "   ");
      log << "   Bytes left in the pipe after the record: " << pipeIn_->available() << '\n';
    } catch (const plin::OBaseException& e) {
      readerError_ = e.what();
      log << "   failed: " << readerError_ << '\n';
    }
  }

  // Compares the read graph with the written one, by identity for the links and by value for the
  // fields. The two early returns guard what follows: members 0 to 2 are fetched only from a group
  // of three, and the nodes are used only when all three queries succeeded.
  bool checkGraph() {
    bool all = true;
    // Prints one line per check; once a check has failed, all stays false.
    auto report = [&](bool ok, const std::string& what) {
      out_ << "   " << (ok ? "yes" : "NO ") << "  " << what << '\n';
      all = all && ok;
    };
    XSampleGroupRef group(readRoot_, kQuery);
    report(group.is() && group->getCount() == 3, "the root is a group with 3 members");
    if (!all) return false;
    std::vector<XSampleNodeRef> nodes;
    nodes.reserve(3);
    // A member that is not a sample node gives an empty reference here, which the next check
    // reports.
    for (INT32 i = 0; i < 3; ++i) nodes.emplace_back(group->getMember(i), kQuery);
    report(nodes[0].is() && nodes[1].is() && nodes[2].is(), "the members are nodes");
    if (!all) return false;
    // Comparing references rather than values matters here: a second copy of the shared node would
    // have an equal value and label, yet fail this check.
    report(nodes[0]->getNext() == XInterfaceRef(nodes[1]),
           "member 1 is the very object that member 0's next is: the shared node came back once");
    report(nodes[1]->getNext() == XInterfaceRef(nodes[0]), "member 1's next is member 0 itself: the cycle is closed");
    report(!nodes[2]->getNext().is(), "member 2's next is empty: the null record came back as no object");
    bool fresh = true;
    bool equal = true;
    // Both results are gathered over the nodes and reported once each. Read and written nodes are
    // paired by index, so writtenNodes_ must be in the group's member order.
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (XInterfaceRef(nodes[i]) == XInterfaceRef(writtenNodes_[i])) fresh = false;
      if (nodes[i]->getValue() != writtenNodes_[i]->getValue() ||
          !(nodes[i]->getLabel() == writtenNodes_[i]->getLabel())) {
        equal = false;
      }
    }
    report(fresh && !(XInterfaceRef(group) == XInterfaceRef(writtenGroup_)),
           "no object read back is one that was written: all were created anew");
    report(equal, "the values and labels equal those written");
    return all;
  }

  // Clears every counted link that holds objects in a cycle (stream neighbours,
  // node cycles), so that everything is freed before the modules are unloaded.
  void takeApart() {
    // This runs from the destructor, which an exception must not leave, so a failing close is
    // ignored and the unlinking goes on. objectIn_ is empty when buildChain did not get that far.
    try {
      if (objectIn_.is()) objectIn_->closeInput();
    } catch (const plin::OBaseException&) {
    }
    // Neighbours in the chain hold counted references to each other, so dropping the members below
    // would not be enough to free them.
    for (const XInterfaceRef& stream : {XInterfaceRef(objectOut_), XInterfaceRef(markableOut_),
                                        XInterfaceRef(static_cast<XOutputStream*>(tap_.get())), XInterfaceRef(pipeOut_),
                                        XInterfaceRef(markableIn_), XInterfaceRef(objectIn_)}) {
      unchain(stream);
    }
    untie(writtenGroup_);
    if (readRoot_.is()) {
      // The read root can be any kind of object, so its nodes are found by a walk. The walk is
      // finished before the first link is cut, and the numbering holds a reference to each object:
      // clearing A's next cannot free B before the loop reaches it.
      GraphNumbering numbering(readRoot_);
      for (const XPersistObjectRef& object : numbering.objects()) {
        if (XSampleNodeRef node(object, kQuery); node.is()) node->setNext(XPersistObjectRef());
      }
    }
  }

  ToolHost& host_;
  std::ostream& out_;
  XObjectOutputStreamRef objectOut_;
  XOutputStreamRef markableOut_;
  OByteTapRef tap_;
  XOutputStreamRef pipeOut_;
  XInputStreamRef pipeIn_;
  XInputStreamRef markableIn_;
  XObjectInputStreamRef objectIn_;
  // Index i here is compared with member i of the group read back.
  std::vector<XSampleNodeRef> writtenNodes_;
  XSampleGroupRef writtenGroup_;
  // The same object as writtenGroup_, through the interface that writeObject takes.
  XPersistObjectRef writtenRoot_;
  // Set by the reader thread; the main thread uses it after the join.
  XPersistObjectRef readRoot_;
  std::ostringstream writerLog_;
  std::ostringstream readerLog_;
  std::string writerError_;  // written by the writer thread, read after join
  std::string readerError_;  // written by the reader thread, read after join
};

}  // namespace

// The empty list refuses each flag that the parser did not take as a global option. Flags and
// arguments are checked before the host exists, so a wrong command line loads no module.
int runDemo(const Invocation& invocation, std::ostream& out) {
  checkFlags(invocation, {});
  if (!invocation.arguments.empty()) throw UsageError("demo takes no arguments, got '" + invocation.arguments[0] + "'");
  ToolHost host;
  // The demo's objects go before the host that unloads their modules.
  Demo demo(host, out);
  return demo.run(invocation);
}

}  // namespace stmtool
