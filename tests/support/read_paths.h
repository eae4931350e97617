// Reading the same operations through the library's fast paths and through
// the literal path, for the tests and the fuzzers.
//
// A chain runs once with the reader next to the library's own streams (it then
// takes its values through their internal read entry) and once with a
// forwarding stream of foreign identity after every stream (every value then
// travels as a sequence through readBytes). The source is a scripted one that
// records every call, may cap what each read delivers and may report more
// bytes than it delivered, or a pipe that holds the script. The two runs
// must give the same values and exceptions, make the same calls on the source
// and leave the same bytes consumed and held.
//
// A script may also arm a re-chain: the foreign source, from inside one of
// its calls, sets the source stream of a stream of the chain (named by its
// place, so that both runs re-chain the same one) to another source, to a tap
// in front of the stream it had, or to nothing, as a component author's code
// may; then it carries on with the call. What the other sources and the taps
// receive is compared too.
#pragma once

#include <bit>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data/data_input.h"
#include "markable/markable_input.h"
#include "pipe/pipe.h"
#include "support/stream_doubles.h"

namespace stm::test {

// The calls of a foreign source from inside which it may re-chain.
enum class SourceCall { kReadBytes, kReadSomeBytes, kAvailable };

// The scripted source, which may also report a full read where it delivered
// fewer bytes than asked for. `onCall`, when set, hears of each readBytes,
// readSomeBytes and available before the source answers it.
class Source : public ScriptedInputStream {
 public:
  Source(const Bytes& script, bool lies) : ScriptedInputStream(script), lies(lies) {}
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override {
    if (onCall) onCall(SourceCall::kReadBytes);
    const INT32 got = ScriptedInputStream::readBytes(data, count);
    return lies ? count : got;
  }
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override {
    if (onCall) onCall(SourceCall::kReadSomeBytes);
    return ScriptedInputStream::readSomeBytes(data, maximum);
  }
  INT32 available() override {
    if (onCall) onCall(SourceCall::kAvailable);
    return ScriptedInputStream::available();
  }
  const bool lies;
  std::function<void(SourceCall)> onCall;
};

// A transparent stream of foreign identity: forwards every call to the stream
// set with setInputStream and offers XActiveDataSink, so that an object stream
// finds the markable stream beyond it.
class Forwarding : public XInputStream, public XActiveDataSink, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XInputStream, XActiveDataSink>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override { return inner->readBytes(data, count); }
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override { return inner->readSomeBytes(data, maximum); }
  void skipBytes(INT32 count) override { inner->skipBytes(count); }
  INT32 available() override { return inner->available(); }
  void closeInput() override { inner->closeInput(); }
  void setInputStream(const XInputStreamRef& stream) override { inner = stream; }
  XInputStreamRef getInputStream() override { return inner; }

 private:
  XInputStreamRef inner;
};

// A forwarding stream that a neighbour puts into the chain: it records the
// calls it forwards, as a scripted source does, and, when `onCall` is set,
// tells of each readBytes, readSomeBytes and available before forwarding it.
class Tap : public Forwarding {
 public:
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override {
    heard(SourceCall::kReadBytes, "readBytes", count);
    return Forwarding::readBytes(data, count);
  }
  INT32 readSomeBytes(Sequence<BYTE>& data, INT32 maximum) override {
    heard(SourceCall::kReadSomeBytes, "readSomeBytes", maximum);
    return Forwarding::readSomeBytes(data, maximum);
  }
  void skipBytes(INT32 count) override {
    record("skipBytes", count);
    Forwarding::skipBytes(count);
  }
  INT32 available() override {
    heard(SourceCall::kAvailable, "available", 0);
    return Forwarding::available();
  }
  void closeInput() override {
    record("closeInput", 0);
    Forwarding::closeInput();
  }

  std::string calls;
  std::function<void(SourceCall)> onCall;

 private:
  void record(const char* op, INT32 argument) { calls += std::string(op) + "(" + std::to_string(argument) + ") "; }
  void heard(SourceCall call, const char* op, INT32 argument) {
    record(op, argument);
    if (onCall) onCall(call);
  }
};

// The kind, the message and the cause: what() reads them all.
inline std::string failure(const plin::OBaseException& e) { return std::string("!") + e.what(); }

// The streams between the source and the reader.
enum class Layout {
  kMarkable,      // source <- markable
  kTwoMarkables,  // source <- first markable <- markable
  kPipe,          // pipe holding the script, its writing side closed <- markable
  kPipeOnly,      // the same pipe, no markable stream
};
inline constexpr int kLayoutCount = 4;

// A re-chain that a script arms: at the call of kind `call` numbered `index`
// (from 0, counting the calls of that kind that the chain's foreign sources
// receive from the arming on), the source that receives it sets the source
// stream of the stream at `place` to `target`, then answers the call.
struct Rechain {
  enum Target {
    kOther,    // a new source of the script with bit 5 of every byte flipped
    kTap,      // a recording forwarder in front of the stream it had
    kNothing,  // an empty reference
  };
  SourceCall call;
  int index;
  // By its place from the reader: 0 the reader, 1 the markable stream next
  // to it, 2 the first markable stream; modulo the layout's streams.
  int place;
  Target target;
};

// A re-chain as one parameter byte p: the call p % 3, the target p / 3 % 3,
// the place p / 9 % 3 and the index p / 27 (0 to 9).
inline Rechain rechainOf(BYTE p) {
  return Rechain{static_cast<SourceCall>(p % 3), p / 27, p / 9 % 3, static_cast<Rechain::Target>(p / 3 % 3)};
}
inline BYTE byteOf(const Rechain& r) {
  return static_cast<BYTE>(static_cast<int>(r.call) + 3 * r.target + 9 * r.place + 27 * r.index);
}

// One chain, with a forwarding stream after every stream of the layout when
// `foreign`. Its foreign sources make the re-chains that the script arms. The
// pipe is the library's own, so with `rechains` (the script arms re-chains) a
// tap that makes them stands in front of it, in both runs alike. Every stream
// that the chain makes is kept until it ends, so that none goes while a call
// of its is under way.
struct Chain {
  Chain(const Bytes& script, std::optional<INT32> cap, bool lies, bool foreign, Layout layout,
        XInterfaceRef readerObject, bool rechains = false)
      : source(new Source(script, lies)),
        sourceRef(source),
        reader(std::move(readerObject)),
        sourceBytes(script),
        sourceCap(cap),
        sourceLies(lies) {
    source->deliverAtMost = cap;
    source->onCall = [this](SourceCall call) { heard(call); };
    XInputStreamRef next = sourceRef;
    auto forward = [&] {
      if (!foreign) return;
      XInterfaceRef forwarding(static_cast<OWeakObject*>(new Forwarding));
      XActiveDataSinkRef(forwarding, kQuery)->setInputStream(next);
      next = XInputStreamRef(forwarding, kQuery);
      made.push_back(forwarding);
    };
    auto link = [&](const XInterfaceRef& sink) {
      XActiveDataSinkRef(sink, kQuery)->setInputStream(next);
      next = XInputStreamRef(sink, kQuery);
      forward();
    };
    if (layout == Layout::kPipe || layout == Layout::kPipeOnly) {
      XOutputStreamRef(pipe, kQuery)->writeBytes(test::seq(script));
      XOutputStreamRef(pipe, kQuery)->closeOutput();
      next = XInputStreamRef(pipe, kQuery);
      if (rechains) next = tapInFrontOf(next, true);
      forward();
    }
    if (layout == Layout::kTwoMarkables) link(first);
    if (layout != Layout::kPipeOnly) link(markable);
    XActiveDataSinkRef(reader, kQuery)->setInputStream(next);
    placed.push_back(reader);
    if (layout != Layout::kPipeOnly) placed.push_back(markable);
    if (layout == Layout::kTwoMarkables) placed.push_back(first);
  }
  ~Chain() {
    for (const XInterfaceRef& s : {first, markable, reader, pipe}) {
      XConnectableRef(s, kQuery)->setPredecessor(XConnectableRef());
      XConnectableRef(s, kQuery)->setSuccessor(XConnectableRef());
    }
  }

  // Arms `rechain`, in place of one armed before that has not happened.
  void arm(const Rechain& rechain) { armed = rechain; }

  // What is left behind: the untouched bytes of every source, what waits in
  // the pipe and the bytes each markable stream still holds behind its read
  // position.
  std::string state() {
    std::string out = "left " + std::to_string(source->remaining());
    for (const Source* other : others) out += " other left " + std::to_string(other->remaining());
    out += " waiting " + std::to_string(XInputStreamRef(pipe, kQuery)->available());
    for (const XInterfaceRef& m : {first, markable}) {
      XMarkableStreamRef marks(m, kQuery);
      const INT32 mark = marks->createMark();
      marks->jumpToFurthest();
      out += " held-ahead " + std::to_string(-marks->offsetToMark(mark));
      marks->deleteMark(mark);
    }
    return out;
  }

  // The calls that every foreign source and tap received, and the re-chains
  // made.
  std::string calls() const;

  Source* source;
  XInputStreamRef sourceRef;
  XInterfaceRef first = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XInterfaceRef markable = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XInterfaceRef reader;
  XInterfaceRef pipe = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());

 private:
  // A call that a foreign source received: the armed re-chain happens when
  // it names this call.
  void heard(SourceCall call) {
    if (!armed || armed->call != call) return;
    if (armed->index > 0) {
      --armed->index;
      return;
    }
    const Rechain rechain = *armed;
    armed.reset();
    const XInterfaceRef& stream = placed[static_cast<size_t>(rechain.place) % placed.size()];
    XActiveDataSinkRef sink(stream, kQuery);
    XInputStreamRef to;
    if (rechain.target == Rechain::kOther) {
      Bytes flipped = sourceBytes;
      for (BYTE& b : flipped) b ^= 0x20;
      auto* other = new Source(flipped, sourceLies);
      other->deliverAtMost = sourceCap;
      other->onCall = [this](SourceCall c) { heard(c); };
      others.push_back(other);
      to = XInputStreamRef(other);
      made.emplace_back(to);
    } else if (rechain.target == Rechain::kTap) {
      to = tapInFrontOf(sink->getInputStream(), false);
    }
    acts += "place " + std::to_string(rechain.place) + " to " + std::to_string(rechain.target);
    try {
      sink->setInputStream(to);
    } catch (const plin::OBaseException& e) {
      acts += failure(e);
    }
    acts += "; ";
  }

  // A new tap in front of `stream`, kept for the rest of the run; it acts
  // when `acting`.
  XInputStreamRef tapInFrontOf(const XInputStreamRef& stream, bool acting) {
    auto* tap = new Tap;
    XInputStreamRef ref(static_cast<XInputStream*>(tap));
    tap->setInputStream(stream);
    if (acting) tap->onCall = [this](SourceCall c) { heard(c); };
    taps.push_back(tap);
    made.emplace_back(ref);
    return ref;
  }

  const Bytes sourceBytes;
  const std::optional<INT32> sourceCap;
  const bool sourceLies;
  // The streams a re-chain may name, by place.
  std::vector<XInterfaceRef> placed;
  std::optional<Rechain> armed;
  std::vector<Source*> others;
  std::vector<Tap*> taps;
  // What the chain made besides its own streams: the forwarding streams, the
  // other sources and the taps.
  std::vector<XInterfaceRef> made;
  std::string acts;
};

inline std::string calls(const ScriptedInputStream& s) {
  std::string out;
  for (const auto& c : s.calls) out += c.op + "(" + std::to_string(c.argument) + ") ";
  return out;
}

inline std::string Chain::calls() const {
  std::string out = test::calls(*source);
  for (const Source* other : others) out += "| other: " + test::calls(*other);
  for (const Tap* tap : taps) out += "| tap: " + tap->calls;
  if (!acts.empty()) out += "| re-chained " + acts;
  return out;
}

// The letters of runData in the order that operation bytes pick them: byte b
// is kDataLetters[b % (sizeof kDataLetters - 1)].
inline constexpr char kDataLetters[] = "bcslfduurkmjxFMJXSaA";

// Runs `ops` on a data input stream: typed reads, plain reads (r S), skips
// and available on the reader, marks on the markable stream next to it
// (m j x F) and on the first one (M J X). One letter each, but for A, which
// arms the re-chain of the character after it (rechainOf).
inline std::vector<std::string> runData(Chain& chain, const std::string& ops) {
  XDataInputStreamRef in(chain.reader, kQuery);
  XMarkableStreamRef marks(chain.markable, kQuery);
  XMarkableStreamRef firstMarks(chain.first, kQuery);
  std::vector<INT32> live;
  std::vector<INT32> firstLive;
  std::vector<std::string> log;
  for (size_t at = 0; at < ops.size(); ++at) {
    try {
      switch (ops[at]) {
        case 'A':
          if (at + 1 < ops.size()) chain.arm(rechainOf(static_cast<BYTE>(ops[++at])));
          break;
        case 'M':
          firstLive.push_back(firstMarks->createMark());
          break;
        case 'J':
          if (!firstLive.empty()) firstMarks->jumpToMark(firstLive.back());
          break;
        case 'X':
          if (!firstLive.empty()) {
            firstMarks->deleteMark(firstLive.back());
            firstLive.pop_back();
          }
          break;
        case 'b':
          log.push_back(std::to_string(in->readByte()));
          break;
        case 'c':
          log.push_back(std::to_string(in->readChar()));
          break;
        case 's':
          log.push_back(std::to_string(in->readShort()));
          break;
        case 'l':
          log.push_back(std::to_string(in->readLong()));
          break;
        case 'f':
          log.push_back(std::to_string(std::bit_cast<uint32_t>(in->readFloat())));
          break;
        case 'd':
          log.push_back(std::to_string(std::bit_cast<uint64_t>(in->readDouble())));
          break;
        case 'u': {
          const OUString text = in->readUTF();
          log.push_back("u" + std::to_string(text.getLength()) + ":" +
                        std::to_string(std::hash<std::u16string_view>()(text.view())));
          break;
        }
        case 'r':
        case 'S': {
          Sequence<BYTE> data;
          const INT32 got = ops[at] == 'r' ? in->readBytes(data, 3) : in->readSomeBytes(data, 3);
          std::string line = ops[at] + std::to_string(got) + "/" + std::to_string(data.getLen()) + ":";
          for (INT32 i = 0; i < data.getLen(); ++i) line += std::to_string(data[i]) + ",";
          log.push_back(std::move(line));
          break;
        }
        case 'k':
          in->skipBytes(2);
          break;
        case 'a':
          log.push_back("a" + std::to_string(in->available()));
          break;
        case 'm':
          live.push_back(marks->createMark());
          break;
        case 'j':
          if (!live.empty()) marks->jumpToMark(live.back());
          break;
        case 'x':
          if (!live.empty()) {
            marks->deleteMark(live.back());
            live.pop_back();
          }
          break;
        case 'F':
          marks->jumpToFurthest();
          break;
      }
    } catch (const plin::OBaseException& e) {
      log.push_back(failure(e));
    }
  }
  return log;
}

struct Run {
  std::vector<std::string> log;
  std::string calls;
  std::string state;
};

// Runs `script` on a chain of `layout` made with a reader from `make`, once
// directly and once with the forwarding streams (`rechains`: the script arms
// re-chains, see Chain); returns what differs between the two runs, or ""
// when nothing does.
inline std::string compareReadPaths(const Bytes& data, std::optional<INT32> cap, bool lies,
                                    const std::function<XInterfaceRef()>& make,
                                    const std::function<std::vector<std::string>(Chain&)>& script,
                                    Layout layout = Layout::kMarkable, bool rechains = false) {
  Run runs[2];
  for (int foreign = 0; foreign < 2; ++foreign) {
    Chain chain(data, cap, lies, foreign == 1, layout, make(), rechains);
    runs[foreign].log = script(chain);
    runs[foreign].calls = chain.calls();
    runs[foreign].state = chain.state();
  }
  auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + " | ";
    return out;
  };
  if (runs[0].log != runs[1].log) return "results: " + join(runs[0].log) + " against " + join(runs[1].log);
  if (runs[0].calls != runs[1].calls) return "source calls: " + runs[0].calls + " against " + runs[1].calls;
  if (runs[0].state != runs[1].state) return "left behind: " + runs[0].state + " against " + runs[1].state;
  return "";
}

// The operation bytes `ops` as a script of runData: each byte picks a letter
// of kDataLetters, and the byte after one that picks A is that re-chain's
// parameter, as it is.
inline std::string dataScriptOf(const Bytes& ops) {
  std::string script;
  script.reserve(ops.size());
  for (size_t at = 0; at < ops.size(); ++at) {
    script += kDataLetters[ops[at] % (sizeof kDataLetters - 1)];
    if (script.back() == 'A' && ++at < ops.size()) script += static_cast<char>(ops[at]);
  }
  return script;
}

// The operation bytes `ops` as a script of runData, run on a data input
// stream over `data` in `layout`, both ways; returns the difference, or ""
// when there is none.
inline std::string compareDataPaths(const Bytes& ops, const Bytes& data, std::optional<INT32> cap, bool lies,
                                    Layout layout) {
  const std::string script = dataScriptOf(ops);
  return compareReadPaths(
      data, cap, lies, [] { return ODataInputStream_CreateInstance(XMultiServiceFactoryRef()); },
      [&](Chain& chain) { return runData(chain, script); }, layout, script.find('A') != std::string::npos);
}

}  // namespace stm::test
