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

// The scripted source, which may also report a full read where it delivered
// fewer bytes than asked for.
class Source : public ScriptedInputStream {
 public:
  Source(const Bytes& script, bool lies) : ScriptedInputStream(script), lies(lies) {}
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override {
    const INT32 got = ScriptedInputStream::readBytes(data, count);
    return lies ? count : got;
  }
  const bool lies;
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

// The kind, the message and the cause: what() reads them all.
inline std::string failure(const plin::OBaseException& e) { return std::string("!") + e.what(); }

// The streams between the source and the reader.
enum class Layout {
  kMarkable,      // source <- markable
  kTwoMarkables,  // source <- first markable <- markable
  kPipe,          // pipe holding the script, its writing side closed <- markable
  kPipeOnly,      // the same pipe, no markable stream
};

// One chain, with a forwarding stream after every stream of the layout when
// `foreign`.
struct Chain {
  Chain(const Bytes& script, std::optional<INT32> cap, bool lies, bool foreign, Layout layout,
        XInterfaceRef readerObject)
      : source(new Source(script, lies)), sourceRef(source), reader(std::move(readerObject)) {
    source->deliverAtMost = cap;
    XInputStreamRef next = sourceRef;
    auto forward = [&] {
      if (!foreign) return;
      XInterfaceRef forwarding(static_cast<OWeakObject*>(new Forwarding));
      XActiveDataSinkRef(forwarding, kQuery)->setInputStream(next);
      next = XInputStreamRef(forwarding, kQuery);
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
      forward();
    }
    if (layout == Layout::kTwoMarkables) link(first);
    if (layout != Layout::kPipeOnly) link(markable);
    XActiveDataSinkRef(reader, kQuery)->setInputStream(next);
  }
  ~Chain() {
    for (const XInterfaceRef& s : {first, markable, reader, pipe}) {
      XConnectableRef(s, kQuery)->setPredecessor(XConnectableRef());
      XConnectableRef(s, kQuery)->setSuccessor(XConnectableRef());
    }
  }
  // What is left behind: the source's untouched bytes, what waits in the
  // pipe and the bytes each markable stream still holds behind its read
  // position.
  std::string state() {
    std::string out = "left " + std::to_string(source->remaining()) + " waiting " +
                      std::to_string(XInputStreamRef(pipe, kQuery)->available());
    for (const XInterfaceRef& m : {first, markable}) {
      XMarkableStreamRef marks(m, kQuery);
      const INT32 mark = marks->createMark();
      marks->jumpToFurthest();
      out += " held-ahead " + std::to_string(-marks->offsetToMark(mark));
      marks->deleteMark(mark);
    }
    return out;
  }

  Source* source;
  XInputStreamRef sourceRef;
  XInterfaceRef first = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XInterfaceRef markable = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XInterfaceRef reader;
  XInterfaceRef pipe = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
};

inline std::string calls(const ScriptedInputStream& s) {
  std::string out;
  for (const auto& c : s.calls) out += c.op + "(" + std::to_string(c.argument) + ") ";
  return out;
}

// Runs `ops` on a data input stream: typed reads, plain reads and skips on
// the reader, marks on the markable stream next to it (m j x F) and on the
// first one (M J X). One letter each.
inline std::vector<std::string> runData(Chain& chain, const std::string& ops) {
  XDataInputStreamRef in(chain.reader, kQuery);
  XMarkableStreamRef marks(chain.markable, kQuery);
  XMarkableStreamRef firstMarks(chain.first, kQuery);
  std::vector<INT32> live;
  std::vector<INT32> firstLive;
  std::vector<std::string> log;
  for (char op : ops) {
    try {
      switch (op) {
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
        case 'r': {
          Sequence<BYTE> data;
          log.push_back("r" + std::to_string(in->readBytes(data, 3)) + "/" + std::to_string(data.getLen()));
          break;
        }
        case 'k':
          in->skipBytes(2);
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
// directly and once with the forwarding streams; returns what differs between
// the two runs, or "" when nothing does.
inline std::string compareReadPaths(const Bytes& data, std::optional<INT32> cap, bool lies,
                                    const std::function<XInterfaceRef()>& make,
                                    const std::function<std::vector<std::string>(Chain&)>& script,
                                    Layout layout = Layout::kMarkable) {
  Run runs[2];
  for (int foreign = 0; foreign < 2; ++foreign) {
    Chain chain(data, cap, lies, foreign == 1, layout, make());
    runs[foreign].log = script(chain);
    runs[foreign].calls = calls(*chain.source);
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

// The operation bytes `ops` as a script of runData, run on a data input
// stream over `data` through every layout, both ways; returns the first
// difference, or "" when there is none.
inline std::string compareDataPaths(const Bytes& ops, const Bytes& data, std::optional<INT32> cap, bool lies) {
  static constexpr char kLetters[] = "bcslfduurkmjxFMJX";
  std::string script;
  for (BYTE op : ops) script += kLetters[op % (sizeof kLetters - 1)];
  for (Layout layout : {Layout::kMarkable, Layout::kTwoMarkables, Layout::kPipe, Layout::kPipeOnly}) {
    const std::string difference = compareReadPaths(
        data, cap, lies, [] { return ODataInputStream_CreateInstance(XMultiServiceFactoryRef()); },
        [&](Chain& chain) { return runData(chain, script); }, layout);
    if (!difference.empty()) return "layout " + std::to_string(static_cast<int>(layout)) + ": " + difference;
  }
  return "";
}

}  // namespace stm::test
