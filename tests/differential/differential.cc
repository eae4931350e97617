#include "tests/differential/differential.h"

#include <bit>
#include <cstdio>
#include <functional>
#include <type_traits>
#include <utility>

#include "frame/runtime.h"

namespace stm::differential {

namespace {

using Log = std::vector<std::string>;

constexpr char16_t kNodeService[] = u"test.differential.Node";

// ---- Text of what a run sees

std::string hexOf(const BYTE* bytes, INT32 n) {
  std::string out;
  char two[4];
  for (INT32 i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    out += two;
  }
  return out;
}
std::string textOf(const Sequence<BYTE>& s) { return hexOf(s.getConstArray(), s.getLen()); }
std::string textOf(const std::string& s) { return s; }
template <class Integer>
requires std::is_integral_v<Integer> std::string textOf(Integer v) { return std::to_string(v); }
std::string textOf(float v) { return "f" + std::to_string(std::bit_cast<uint32_t>(v)); }
std::string textOf(double v) { return "d" + std::to_string(std::bit_cast<uint64_t>(v)); }
std::string textOf(const OUString& s) {
  // Every unit, so that strings that differ anywhere read differently.
  std::string out = "u" + std::to_string(s.getLength()) + ":";
  char unit[8];
  for (char16_t c : s.view()) {
    std::snprintf(unit, sizeof unit, "%04x", static_cast<unsigned>(c));
    out += unit;
  }
  return out;
}

// The graph that a read delivered (defined with the objects below).
std::string textOf(const XPersistObjectRef& object);

std::string exceptionText(const plin::OBaseException& e) {
  // what() carries the kind, the message and the cause.
  std::string out = std::string("throws ") + e.what();
  if (const auto* withMessage = dynamic_cast<const Exception*>(&e)) out += " '" + textOf(withMessage->Message) + "'";
  return out;
}

// Runs `call`, logging `what` with its result, or with the exception it
// throws, which then goes on to the caller.
template <class Call>
auto logged(Log& log, const std::string& what, Call&& call) -> decltype(call()) {
  try {
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      log.push_back(what + " ok");
    } else {
      auto result = call();
      log.push_back(what + " -> " + textOf(result));
      return result;
    }
  } catch (const plin::OBaseException& e) {
    log.push_back(what + " " + exceptionText(e));
    throw;
  }
}

// ---- Foreign streams

// The markable interface of a forwarder, passed on to the markable stream
// behind it and recorded in `log_`, each line after `who_`.
class MarkForwarder : public XMarkableStream {
 public:
  INT32 createMark() override {
    return logged(log_, who_ + "createMark", [&] { return marks()->createMark(); });
  }
  void deleteMark(INT32 mark) override {
    logged(log_, who_ + "deleteMark " + textOf(mark), [&] { marks()->deleteMark(mark); });
  }
  void jumpToMark(INT32 mark) override {
    logged(log_, who_ + "jumpToMark " + textOf(mark), [&] { marks()->jumpToMark(mark); });
  }
  void jumpToFurthest() override {
    logged(log_, who_ + "jumpToFurthest", [&] { marks()->jumpToFurthest(); });
  }
  INT32 offsetToMark(INT32 mark) override {
    return logged(log_, who_ + "offsetToMark " + textOf(mark), [&] { return marks()->offsetToMark(mark); });
  }

 protected:
  MarkForwarder(Log& log, std::string who) : log_(log), who_(std::move(who)) {}
  ~MarkForwarder() = default;
  // The markable stream behind; throws NotConnectedException when there is none.
  virtual XMarkableStreamRef marks() = 0;

  Log& log_;
  const std::string who_;
};

// Forwards the byte-output and chain interfaces, and the markable interface
// when told to, to the stream set as its output. `who` begins each line it
// logs.
class ForwardingOutput : public XOutputStream, public XActiveDataSource, public MarkForwarder, public OWeakObject {
 public:
  ForwardingOutput(Log& log, bool markable, std::string who = "")
      : MarkForwarder(log, std::move(who)), markable_(markable) {}
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XOutputStream>(key, out, this) || answerQuery<XActiveDataSource>(key, out, this) ||
           (markable_ && answerQuery<XMarkableStream>(key, out, this)) || OWeakObject::queryInterface(key, out);
  }

  void writeBytes(const Sequence<BYTE>& data) override {
    logged(log_, who_ + "writeBytes " + textOf(data), [&] { next()->writeBytes(data); });
  }
  void flush() override {
    logged(log_, who_ + "flush", [&] { next()->flush(); });
  }
  void closeOutput() override {
    logged(log_, who_ + "closeOutput", [&] { next()->closeOutput(); });
  }
  void setOutputStream(const XOutputStreamRef& stream) override { next_ = stream; }
  XOutputStreamRef getOutputStream() override {
    log_.push_back(who_ + "getOutputStream");
    return next_;
  }

 private:
  const XOutputStreamRef& next() {
    if (!next_.is()) raise<NotConnectedException>();
    return next_;
  }
  XMarkableStreamRef marks() override {
    XMarkableStreamRef found(next(), kQuery);
    if (!found.is()) raise<NotConnectedException>();
    return found;
  }

  bool markable_;
  XOutputStreamRef next_;
};

// Forwards the byte-input and chain interfaces, and the markable interface
// when told to, to the stream set as its input. `who` begins each line it
// logs.
class ForwardingInput : public XInputStream, public XActiveDataSink, public MarkForwarder, public OWeakObject {
 public:
  ForwardingInput(Log& log, bool markable, std::string who = "")
      : MarkForwarder(log, std::move(who)), markable_(markable) {}
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XInputStream>(key, out, this) || answerQuery<XActiveDataSink>(key, out, this) ||
           (markable_ && answerQuery<XMarkableStream>(key, out, this)) || OWeakObject::queryInterface(key, out);
  }

  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override {
    INT32 n = logged(log_, who_ + "readBytes " + textOf(count), [&] { return source()->readBytes(data, count); });
    log_.push_back(who_ + "  delivered " + textOf(data));
    return n;
  }
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override {
    INT32 n =
        logged(log_, who_ + "readSomeBytes " + textOf(maximum), [&] { return source()->readSomeBytes(data, maximum); });
    log_.push_back(who_ + "  delivered " + textOf(data));
    return n;
  }
  void skipBytes(INT32 count) override {
    logged(log_, who_ + "skipBytes " + textOf(count), [&] { source()->skipBytes(count); });
  }
  INT32 available() override {
    return logged(log_, who_ + "available", [&] { return source()->available(); });
  }
  void closeInput() override {
    logged(log_, who_ + "closeInput", [&] { source()->closeInput(); });
  }
  void setInputStream(const XInputStreamRef& stream) override { source_ = stream; }
  XInputStreamRef getInputStream() override {
    log_.push_back(who_ + "getInputStream");
    return source_;
  }

 private:
  const XInputStreamRef& source() {
    if (!source_.is()) raise<NotConnectedException>();
    return source_;
  }
  XMarkableStreamRef marks() override {
    XMarkableStreamRef found(source(), kQuery);
    if (!found.is()) raise<NotConnectedException>();
    return found;
  }

  bool markable_;
  XInputStreamRef source_;
};

class ScriptedSource;

// What the foreign neighbours of one run share: the count of the calls they
// receive, by kind, and the act, which re-chains a stream of the chain at the
// call it names. One run at a time (see gNeighbours).
class Neighbours {
 public:
  Neighbours(Trace& trace, const std::optional<Act>& act, bool writing, const Bytes& input)
      : trace_(trace), act_(act), writing_(writing), input_(input) {}

  // The streams that an act may re-chain.
  void setStreams(XInterfaceRef head, XInterfaceRef caller) {
    head_ = std::move(head);
    caller_ = std::move(caller);
  }
  // Counts a call of `kind` that a neighbour received; when it is the call
  // that the act names, re-chains the act's stream first.
  void received(Call kind) {
    const int number = trace_.calls[static_cast<size_t>(kind)]++;
    if (act_ && act_->call == kind && act_->index == number) rechain();
  }
  // How much of the other source, if any, has been consumed.
  std::string otherConsumed() const;

 private:
  void rechain();

  Trace& trace_;
  const std::optional<Act> act_;
  const bool writing_;
  const Bytes& input_;
  XInterfaceRef head_;
  XInterfaceRef caller_;
  // The streams that the act made, kept for the rest of the run.
  std::vector<XInterfaceRef> made_;
  ScriptedSource* otherSource_ = nullptr;
};

// The neighbours of the run that is current; null between runs, so that
// calls made while a chain is taken apart are neither counted nor logged.
Neighbours* gNeighbours = nullptr;

void received(Call kind) {
  if (gNeighbours != nullptr) gNeighbours->received(kind);
}

// The foreign end of an output chain: records every call (each line after
// `name`) and keeps the bytes. The end that the layout gives acts; the other
// sink that an act chains in only records.
class RecordingSink : public XOutputStream, public OWeakObject {
 public:
  RecordingSink(Trace& trace, std::string name, bool acts) : trace_(trace), name_(std::move(name)), acts_(acts) {}
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XOutputStream>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  void writeBytes(const Sequence<BYTE>& data) override {
    if (acts_) received(Call::kWriteBytes);
    trace_.lines.push_back(name_ + ": writeBytes " + textOf(data));
    if (acts_) {
      trace_.downstream.insert(trace_.downstream.end(), data.getConstArray(), data.getConstArray() + data.getLen());
    }
  }
  void flush() override { trace_.lines.push_back(name_ + ": flush"); }
  void closeOutput() override { trace_.lines.push_back(name_ + ": closeOutput"); }

 private:
  Trace& trace_;
  const std::string name_;
  const bool acts_;
};

// The foreign start of an input chain: hands out its bytes exactly as asked
// (all of a readBytes while they last) and records every call (each line
// after `name`). The source that the layout gives acts; the other source
// that an act chains in only records.
class ScriptedSource : public XInputStream, public OWeakObject {
 public:
  ScriptedSource(Trace& trace, const Bytes& bytes, std::string name, bool acts)
      : trace_(trace), bytes_(bytes), name_(std::move(name)), acts_(acts) {}
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XInputStream>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override {
    if (acts_) received(Call::kReadBytes);
    return deliver("readBytes", data, count);
  }
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override {
    if (acts_) received(Call::kReadSomeBytes);
    return deliver("readSomeBytes", data, maximum);
  }
  void skipBytes(INT32 count) override {
    trace_.lines.push_back(name_ + ": skipBytes " + textOf(count));
    at_ += std::min<size_t>(std::max(count, 0), bytes_.size() - at_);
  }
  INT32 available() override {
    if (acts_) received(Call::kAvailable);
    trace_.lines.push_back(name_ + ": available");
    return static_cast<INT32>(bytes_.size() - at_);
  }
  void closeInput() override { trace_.lines.push_back(name_ + ": closeInput"); }

  size_t consumed() const { return at_; }

 private:
  INT32 deliver(const char* call, Sequence<BYTE>& data, INT32 count) {
    const auto n = static_cast<INT32>(std::min<size_t>(std::max(count, 0), bytes_.size() - at_));
    data = Sequence<BYTE>(bytes_.data() + at_, n);
    at_ += static_cast<size_t>(n);
    trace_.lines.push_back(name_ + ": " + call + " " + textOf(count) + " -> " + textOf(n));
    return n;
  }

  Trace& trace_;
  const Bytes bytes_;
  const std::string name_;
  const bool acts_;
  size_t at_ = 0;
};

// `bytes` with every ASCII letter upper-cased.
Bytes upperCased(Bytes bytes) {
  for (BYTE& b : bytes) {
    if (b >= 'a' && b <= 'z') b = static_cast<BYTE>(b - 'a' + 'A');
  }
  return bytes;
}

// Runs one step, logging it; an exception is logged and kept from the rest
// of the run, as a caller that goes on would do.
void attempt(const std::function<void()>& step) {
  try {
    step();
  } catch (const plin::OBaseException&) {
    // logged already, by `logged`
  }
}

// The neighbour stream of a chain interface, got and set.
XOutputStreamRef neighbourOf(const XActiveDataSourceRef& source) { return source->getOutputStream(); }
XInputStreamRef neighbourOf(const XActiveDataSinkRef& sink) { return sink->getInputStream(); }
void setNeighbour(const XActiveDataSourceRef& source, const XOutputStreamRef& stream) {
  source->setOutputStream(stream);
}
void setNeighbour(const XActiveDataSinkRef& sink, const XInputStreamRef& stream) { sink->setInputStream(stream); }

// Sets the neighbour stream of `stream`, reached through its chain interface
// `Hop`, to what `target` says: what `makeOther` makes, a new `Tap` in front
// of the neighbour it had, or nothing. What it set is kept in `made`.
template <class Hop, class Tap, class StreamRef>
void rechainThrough(const XInterfaceRef& stream, Act::Target target, const std::function<StreamRef()>& makeOther,
                    Log& log, std::vector<XInterfaceRef>& made) {
  const Reference<Hop> hop(stream, kQuery);
  StreamRef to;
  if (target == Act::kOther) {
    to = makeOther();
  } else if (target == Act::kTap) {
    auto* tap = new Tap(log, false, "tap: ");
    to = StreamRef(tap);
    setNeighbour(Reference<Hop>(tap), neighbourOf(hop));
  }
  made.emplace_back(to);
  attempt([&] { logged(log, "act: re-chain", [&] { setNeighbour(hop, to); }); });
}

void Neighbours::rechain() {
  const XInterfaceRef& stream = act_->stream == Act::kHead ? head_ : caller_;
  trace_.lines.push_back("act: " + describe(*act_));
  if (writing_) {
    rechainThrough<XActiveDataSource, ForwardingOutput, XOutputStreamRef>(
        stream, act_->target,
        [&] { return XOutputStreamRef(static_cast<XOutputStream*>(new RecordingSink(trace_, "other sink", false))); },
        trace_.lines, made_);
  } else {
    rechainThrough<XActiveDataSink, ForwardingInput, XInputStreamRef>(
        stream, act_->target,
        [&] {
          otherSource_ = new ScriptedSource(trace_, upperCased(input_), "other source", false);
          return XInputStreamRef(static_cast<XInputStream*>(otherSource_));
        },
        trace_.lines, made_);
  }
}

std::string Neighbours::otherConsumed() const {
  return otherSource_ != nullptr ? ", other " + textOf(static_cast<int64_t>(otherSource_->consumed())) : "";
}

// ---- Persistable objects

// A node of a script's graph. On the writing side it writes what its Node
// says; on the reading side (made by the service manager) it reads a node
// back and keeps what it found. Children are held as plain pointers: the
// object streams keep every object they wrote or read while a run lasts, and
// counted references along a cycle would never be released.
class PersistNode : public XPersistObject, public OWeakObject {
 public:
  // The writing side: node `index` of `graph`, whose objects are `objects`.
  PersistNode(Trace& trace, const std::vector<Node>& graph, const std::vector<XPersistObjectRef>& objects, int index)
      : trace_(trace), graph_(&graph), objects_(&objects), index_(index) {}
  // The reading side.
  PersistNode(Trace& trace, int ordinal) : trace_(trace), index_(ordinal) {}

  void acquire() override { OWeakObject::acquire(); }
  void release() override { OWeakObject::release(); }
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  // The same identity at every call, also at the one where it acts.
  XInterface* getImplementation() override {
    if (graph_ != nullptr && gNeighbours != nullptr) {
      received(Call::kGetImplementation);
      trace_.lines.push_back(name() + ".getImplementation");
    }
    return OWeakObject::getImplementation();
  }

  OUString getServiceName() override {
    if (graph_ != nullptr) received(Call::kGetServiceName);
    trace_.lines.push_back(name() + ".getServiceName");
    return OUString(kNodeService);
  }

  void write(const XObjectOutputStreamRef& out) override {
    received(Call::kWrite);
    trace_.lines.push_back(name() + ".write");
    const Node& node = (*graph_)[static_cast<size_t>(index_)];
    Log& log = trace_.lines;
    const std::string me = name() + ": ";
    logged(log, me + "writeLong", [&] { out->writeLong(node.value); });
    if (node.failsInWrite) throw IOException(OUString(u"node write fails"), XInterfaceRef());
    logged(log, me + "writeUTF", [&] { out->writeUTF(OUString(node.label)); });
    logged(log, me + "writeBoolean", [&] { out->writeBoolean(node.ownMarks ? 1 : 0); });
    XMarkableStreamRef marks(out, kQuery);
    INT32 mark = 0;
    if (node.ownMarks) {
      mark = logged(log, me + "createMark", [&] { return marks->createMark(); });
      logged(log, me + "writeLong placeholder", [&] { out->writeLong(0); });
    }
    logged(log, me + "writeShort", [&] { out->writeShort(static_cast<INT16>(node.children.size())); });
    for (int child : node.children) {
      XPersistObjectRef ref = child < 0 ? XPersistObjectRef() : (*objects_)[static_cast<size_t>(child)];
      logged(log, me + "writeObject " + textOf(child), [&] { out->writeObject(ref); });
    }
    if (node.ownMarks) {
      INT32 offset = logged(log, me + "offsetToMark", [&] { return marks->offsetToMark(mark); });
      logged(log, me + "jumpToMark", [&] { marks->jumpToMark(mark); });
      logged(log, me + "writeLong patch", [&] { out->writeLong(offset); });
      logged(log, me + "jumpToFurthest", [&] { marks->jumpToFurthest(); });
      logged(log, me + "deleteMark", [&] { marks->deleteMark(mark); });
    }
  }

  void read(const XObjectInputStreamRef& in) override {
    received(Call::kRead);
    trace_.lines.push_back(name() + ".read");
    Log& log = trace_.lines;
    const std::string me = name() + ": ";
    value = logged(log, me + "readLong", [&] { return in->readLong(); });
    label = logged(log, me + "readUTF", [&] { return in->readUTF(); });
    if (label == OUString(kFailsInRead)) throw IOException(OUString(u"node read fails"), XInterfaceRef());
    if (label == OUString(kReadsPartly)) return;
    const bool ownMarks = logged(log, me + "readBoolean", [&] { return in->readBoolean(); }) != 0;
    if (ownMarks) logged(log, me + "readLong offset", [&] { return in->readLong(); });
    const INT16 count = logged(log, me + "readShort", [&] { return in->readShort(); });
    for (INT16 i = 0; i < count; ++i) {
      XPersistObjectRef child = logged(log, me + "readObject", [&] { return in->readObject(); });
      children.push_back(child.is() ? static_cast<PersistNode*>(child.get()) : nullptr);
    }
  }

  std::string name() const { return (graph_ != nullptr ? "w" : "r") + std::to_string(index_); }

  int32_t value = 0;
  OUString label;
  std::vector<PersistNode*> children;

 private:
  Trace& trace_;
  const std::vector<Node>* graph_ = nullptr;
  const std::vector<XPersistObjectRef>* objects_ = nullptr;
  int index_;
};

std::string textOf(const XPersistObjectRef& object) {
  // The graph as read: nodes numbered in the order first met.
  std::map<const PersistNode*, int> seen;
  std::function<std::string(const PersistNode*)> walk = [&](const PersistNode* node) -> std::string {
    if (node == nullptr) return "null";
    auto found = seen.find(node);
    if (found != seen.end()) return "@" + std::to_string(found->second);
    const int number = static_cast<int>(seen.size());
    seen.emplace(node, number);
    std::string out = "N" + std::to_string(number) + "{" + textOf(node->value) + " " + textOf(node->label) + " [";
    for (const PersistNode* child : node->children) out += walk(child) + " ";
    return out + "]}";
  };
  return walk(object.is() ? static_cast<const PersistNode*>(object.get()) : nullptr);
}

// Makes the reading side's nodes for the service manager, numbering them
// within the run that is current.
class NodeFactory : public XSingleServiceFactory, public OWeakObject {
 public:
  NodeFactory(Trace*& current, int& made) : current_(current), made_(made) {}
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XSingleServiceFactory>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  XInterfaceRef createInstance() override {
    current_->lines.push_back("factory: createInstance");
    return XInterfaceRef(static_cast<OWeakObject*>(new PersistNode(*current_, made_++)));
  }

 private:
  Trace*& current_;
  int& made_;
};

const char16_t* serviceOf(Element e) {
  switch (e) {
    case Element::kObjectOutput:
      return u"com.brix.quill.io.ObjectOutputStream";
    case Element::kDataOutput:
      return u"com.brix.quill.io.DataOutputStream";
    case Element::kMarkableOutput:
      return u"com.brix.quill.io.MarkableOutputStream";
    case Element::kObjectInput:
      return u"com.brix.quill.io.ObjectInputStream";
    case Element::kDataInput:
      return u"com.brix.quill.io.DataInputStream";
    case Element::kMarkableInput:
      return u"com.brix.quill.io.MarkableInputStream";
    case Element::kPipe:
      return u"com.brix.quill.io.Pipe";
    default:
      return nullptr;
  }
}

bool isForeign(Element e) { return e == Element::kForeign || e == Element::kForeignMarkable; }

std::string opName(const Op& op) {
  static const char* const kNames[] = {"Boolean", "Byte", "Char",   "Short", "Long", "Hyper",     "Float",
                                       "Double",  "UTF",  "Object", "flush", "skip", "available", "Bytes"};
  return kNames[op.kind];
}

}  // namespace

std::string describe(const Layout& layout) {
  static const char* const kNames[] = {"ObjectOutput",  "DataOutput", "MarkableOutput", "ObjectInput",    "DataInput",
                                       "MarkableInput", "Pipe",       "Foreign",        "ForeignMarkable"};
  std::string out;
  for (Element e : layout) out += (out.empty() ? "" : " > ") + std::string(kNames[static_cast<int>(e)]);
  return out;
}

std::string firstDifference(const Trace& direct, const Trace& forwarded) {
  const size_t common = std::min(direct.lines.size(), forwarded.lines.size());
  for (size_t i = 0; i < common; ++i) {
    if (direct.lines[i] != forwarded.lines[i]) {
      return "line " + std::to_string(i) + ": '" + direct.lines[i] + "' against '" + forwarded.lines[i] + "'";
    }
  }
  if (direct.lines.size() != forwarded.lines.size()) {
    const Trace& longer = direct.lines.size() > forwarded.lines.size() ? direct : forwarded;
    return "line " + std::to_string(common) + " only in one run: '" + longer.lines[common] + "'";
  }
  if (direct.downstream != forwarded.downstream) return "the bytes downstream differ";
  for (const auto& [name, calls] : direct.forwarders) {
    auto other = forwarded.forwarders.find(name);
    if (other == forwarded.forwarders.end()) continue;
    if (other->second != calls) {
      const size_t n = std::min(calls.size(), other->second.size());
      size_t i = 0;
      while (i < n && calls[i] == other->second[i]) ++i;
      return "forwarder " + name + ", call " + std::to_string(i) + ": '" + (i < calls.size() ? calls[i] : "none") +
             "' against '" + (i < other->second.size() ? other->second[i] : "none") + "'";
    }
  }
  return "";
}

std::string describe(const Act& act) {
  static const char* const kCalls[] = {"writeBytes",     "readBytes",         "readSomeBytes", "available",
                                       "getServiceName", "getImplementation", "write",         "read"};
  static const char* const kTargets[] = {"another stream", "a tap in front of its stream", "nothing"};
  return std::string(act.stream == Act::kHead ? "the head stream" : "the caller") + " re-chained to " +
         kTargets[act.target] + " at " + kCalls[static_cast<int>(act.call)] + " #" + std::to_string(act.index);
}

Harness::Harness(host::Host& host) : host_(host) {}

namespace {

// The trace that the node factory writes into, and the nodes it made in that
// run; one run at a time.
Trace* gCurrent = nullptr;
int gMade = 0;

void ensureFactory(host::Host& host) {
  if (host.serviceManager()->getFactory(OUString(kNodeService)).is()) return;
  host.serviceManager()->insertFactory(
      OUString(kNodeService),
      XSingleServiceFactoryRef(static_cast<XSingleServiceFactory*>(new NodeFactory(gCurrent, gMade))));
}

bool isOutput(const Layout& layout) {
  return layout.front() == Element::kObjectOutput || layout.front() == Element::kDataOutput;
}

// The place in `layout` of the library stream that calls the foreign end (the
// sink after an output chain, the source before an input chain), or -1 when
// a pipe is that end.
int placeOfCaller(const Layout& layout) {
  const bool output = isOutput(layout);
  if ((output ? layout.back() : layout.front()) == Element::kPipe) return -1;
  const int n = static_cast<int>(layout.size());
  for (int k = 0; k < n; ++k) {
    const int place = output ? n - 1 - k : k;
    if (!isForeign(layout[static_cast<size_t>(place)])) return place;
  }
  return -1;
}

// The objects of a chain: the layout's, with a plain forwarder between every
// two library streams when `forwardEverywhere`. Forwarders log into `trace`
// under "layout <index>" or "added <index>". `neighbours` gets the streams
// that an act may re-chain, found by their places in the layout.
template <class Forwarder>
std::vector<XInterfaceRef> makeChain(host::Host& host, const Layout& layout, bool forwardEverywhere, Trace& trace,
                                     Neighbours& neighbours) {
  std::vector<XInterfaceRef> objects;
  std::vector<size_t> places;  // the index in `objects` of each element of the layout
  for (size_t i = 0; i < layout.size(); ++i) {
    const Element e = layout[i];
    if (forwardEverywhere && i > 0 && !isForeign(e) && !isForeign(layout[i - 1])) {
      Log& log = trace.forwarders["added " + std::to_string(i)];
      objects.emplace_back(static_cast<OWeakObject*>(new Forwarder(log, false)));
    }
    places.push_back(objects.size());
    if (isForeign(e)) {
      Log& log = trace.forwarders["layout " + std::to_string(i)];
      objects.emplace_back(static_cast<OWeakObject*>(new Forwarder(log, e == Element::kForeignMarkable)));
    } else {
      objects.push_back(host.createInstance(OUString(serviceOf(e))));
    }
  }
  const int caller = placeOfCaller(layout);
  neighbours.setStreams(objects[isOutput(layout) ? places.front() : places.back()],
                        caller >= 0 ? objects[places[static_cast<size_t>(caller)]] : XInterfaceRef());
  return objects;
}

// Clears the chain links of every object of `chain` that has them. Links are
// counted both ways, and a chain that an act left half closed would keep
// itself alive through them.
void unlink(const std::vector<XInterfaceRef>& chain) {
  for (const XInterfaceRef& object : chain) {
    XConnectableRef links(object, kQuery);
    if (!links.is()) continue;
    links->setPredecessor(XConnectableRef());
    links->setSuccessor(XConnectableRef());
  }
}

// The bytes of a kBytes operation: `count` letters from 'a' on.
Sequence<BYTE> letters(int64_t count) {
  Bytes bytes;
  for (int64_t i = 0; i < count; ++i) bytes.push_back(static_cast<BYTE>('a' + i % 26));
  return Sequence<BYTE>(bytes.data(), static_cast<INT32>(bytes.size()));
}

}  // namespace

std::vector<Act> Harness::everyAct(const Layout& layout, const Trace& quiet) {
  const int head = isOutput(layout) ? 0 : static_cast<int>(layout.size()) - 1;
  const int caller = placeOfCaller(layout);
  std::vector<Act> acts;
  for (int kind = 0; kind < kCallKinds; ++kind) {
    const auto call = static_cast<Call>(kind);
    const bool streamCall = call == Call::kWriteBytes || call == Call::kReadBytes || call == Call::kReadSomeBytes ||
                            call == Call::kAvailable;
    for (int index = 0; index < quiet.calls[static_cast<size_t>(kind)]; ++index) {
      for (Act::Stream stream : {Act::kHead, Act::kCaller}) {
        if (stream == Act::kCaller && (!streamCall || caller < 0 || caller == head)) continue;
        for (Act::Target target : {Act::kOther, Act::kTap, Act::kNothing}) {
          acts.push_back(Act{call, index, stream, target});
        }
      }
    }
  }
  return acts;
}

Trace Harness::write(const Layout& layout, const Script& script, bool forwardEverywhere,
                     const std::optional<Act>& act) {
  ensureFactory(host_);
  Trace trace;
  gCurrent = &trace;
  const Bytes noInput;
  Neighbours neighbours(trace, act, true, noInput);
  gNeighbours = &neighbours;
  std::vector<XInterfaceRef> chain = makeChain<ForwardingOutput>(host_, layout, forwardEverywhere, trace, neighbours);
  XInputStreamRef pipe;
  if (layout.back() == Element::kPipe) {
    pipe = XInputStreamRef(chain.back(), kQuery);
  } else {
    chain.emplace_back(static_cast<OWeakObject*>(new RecordingSink(trace, "sink", true)));
  }
  for (size_t i = 0; i + 1 < chain.size(); ++i) {
    XActiveDataSourceRef(chain[i], kQuery)->setOutputStream(XOutputStreamRef(chain[i + 1], kQuery));
  }
  XDataOutputStreamRef out(chain.front(), kQuery);
  XObjectOutputStreamRef objects(chain.front(), kQuery);

  std::vector<XPersistObjectRef> nodes;
  for (size_t i = 0; i < script.graph.size(); ++i) {
    nodes.emplace_back(static_cast<XPersistObject*>(new PersistNode(trace, script.graph, nodes, static_cast<int>(i))));
  }
  Log& log = trace.lines;
  for (const Op& op : script.ops) {
    const std::string what = "op: write" + opName(op);
    attempt([&] {
      switch (op.kind) {
        case Op::kBoolean:
          return logged(log, what, [&] { out->writeBoolean(static_cast<BYTE>(op.number)); });
        case Op::kByte:
          return logged(log, what, [&] { out->writeByte(static_cast<BYTE>(op.number)); });
        case Op::kChar:
          return logged(log, what, [&] { out->writeChar(static_cast<Char>(op.number)); });
        case Op::kShort:
          return logged(log, what, [&] { out->writeShort(static_cast<INT16>(op.number)); });
        case Op::kLong:
          return logged(log, what, [&] { out->writeLong(static_cast<INT32>(op.number)); });
        case Op::kHyper:
          return logged(log, what, [&] { out->writeHyper(op.number); });
        case Op::kFloat:
          return logged(log, what, [&] { out->writeFloat(static_cast<float>(op.real)); });
        case Op::kDouble:
          return logged(log, what, [&] { out->writeDouble(op.real); });
        case Op::kUTF:
          return logged(log, what, [&] { out->writeUTF(OUString(op.text)); });
        case Op::kObject:
          return logged(log, what + " " + textOf(op.number), [&] {
            objects->writeObject(op.number < 0 ? XPersistObjectRef() : nodes[static_cast<size_t>(op.number)]);
          });
        case Op::kFlush:
          return logged(log, what, [&] { out->flush(); });
        case Op::kBytes:
          return logged(log, what + " " + textOf(op.number), [&] { out->writeBytes(letters(op.number)); });
        case Op::kSkip:
        case Op::kAvailable:
          return;  // reading operations: nothing to write
      }
    });
    if (pipe.is()) log.push_back("pipe holds " + textOf(pipe->available()));
  }
  attempt([&] { logged(log, "op: closeOutput", [&] { out->closeOutput(); }); });
  if (pipe.is()) {
    Sequence<BYTE> rest;
    pipe->readBytes(rest, pipe->available());
    trace.downstream.assign(rest.getConstArray(), rest.getConstArray() + rest.getLen());
  }
  gNeighbours = nullptr;
  gCurrent = nullptr;
  unlink(chain);
  return trace;
}

Trace Harness::read(const Layout& layout, const Script& script, const Bytes& input, bool forwardEverywhere,
                    const std::optional<Act>& act) {
  ensureFactory(host_);
  Trace trace;
  gCurrent = &trace;
  gMade = 0;
  Neighbours neighbours(trace, act, false, input);
  gNeighbours = &neighbours;
  std::vector<XInterfaceRef> chain = makeChain<ForwardingInput>(host_, layout, forwardEverywhere, trace, neighbours);
  ScriptedSource* source = nullptr;
  XInputStreamRef pipe;
  if (layout.front() == Element::kPipe) {
    pipe = XInputStreamRef(chain.front(), kQuery);
    XOutputStreamRef feed(chain.front(), kQuery);
    if (!input.empty()) feed->writeBytes(Sequence<BYTE>(input.data(), static_cast<INT32>(input.size())));
    feed->closeOutput();
  } else {
    source = new ScriptedSource(trace, input, "source", true);
    chain.emplace(chain.begin(), static_cast<OWeakObject*>(source));
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    XActiveDataSinkRef(chain[i], kQuery)->setInputStream(XInputStreamRef(chain[i - 1], kQuery));
  }
  XDataInputStreamRef in(chain.back(), kQuery);
  XObjectInputStreamRef objects(chain.back(), kQuery);
  const auto consumed = [&]() -> size_t {
    return source != nullptr ? source->consumed() : input.size() - static_cast<size_t>(pipe->available());
  };

  Log& log = trace.lines;
  for (const Op& op : script.ops) {
    const std::string what = "op: read" + opName(op);
    attempt([&] {
      switch (op.kind) {
        case Op::kBoolean:
          return void(logged(log, what, [&] { return int64_t{in->readBoolean()}; }));
        case Op::kByte:
          return void(logged(log, what, [&] { return int64_t{in->readByte()}; }));
        case Op::kChar:
          return void(logged(log, what, [&] { return int64_t{in->readChar()}; }));
        case Op::kShort:
          return void(logged(log, what, [&] { return int64_t{in->readShort()}; }));
        case Op::kLong:
          return void(logged(log, what, [&] { return int64_t{in->readLong()}; }));
        case Op::kHyper:
          return void(logged(log, what, [&] { return int64_t{in->readHyper()}; }));
        case Op::kFloat:
          return void(logged(log, what, [&] { return in->readFloat(); }));
        case Op::kDouble:
          return void(logged(log, what, [&] { return in->readDouble(); }));
        case Op::kUTF:
          return void(logged(log, what, [&] { return in->readUTF(); }));
        case Op::kObject:
          return void(logged(log, what, [&] { return objects->readObject(); }));
        case Op::kSkip:
          return logged(log, what + " " + textOf(op.number), [&] { in->skipBytes(static_cast<INT32>(op.number)); });
        case Op::kAvailable:
          return void(logged(log, what, [&] { return int64_t{in->available()}; }));
        case Op::kBytes:
          return void(logged(log, what + " " + textOf(op.number), [&] {
            Sequence<BYTE> data;
            const INT32 n = in->readSomeBytes(data, static_cast<INT32>(op.number));
            return textOf(n) + " " + textOf(data);
          }));
        case Op::kFlush:
          return;  // a writing operation: nothing to read
      }
    });
    log.push_back("consumed " + textOf(static_cast<int64_t>(consumed())) + neighbours.otherConsumed());
  }
  attempt([&] { logged(log, "op: closeInput", [&] { in->closeInput(); }); });
  gNeighbours = nullptr;
  gCurrent = nullptr;
  unlink(chain);
  return trace;
}

}  // namespace stm::differential
