// The differential harness: runs one script of stream operations through a
// chain of the library's streams twice, once as the layout gives it and once
// with a transparent forwarding stream of foreign identity between every two
// of the library's streams, and reports what a neighbour outside the library
// could see in each run.
//
// A forwarder is a component object that is none of the library's classes: it
// offers the byte-stream interface and the chaining interface (and, when asked
// to, the markable interface) and passes every call on unchanged, recording it.
// A library stream next to one can only reach it through its interfaces, so
// the second run takes the literal path everywhere, and whatever a stream does
// between two of the library's own classes must look the same from outside.
//
// What a run shows (a Trace): every operation of the script with its result or
// exception (kind and message); every call that a foreign stream at the ends
// of the chain receives, with its arguments and result, in order; every call
// into a persistable object and the service manager; the bytes that reach the
// end of an output chain; after every operation on an input chain, how much of
// its source has been consumed; and the calls seen by each forwarder that the
// layout itself places. Two runs agree when their traces are equal, apart from
// the forwarders that the second run adds.
//
// The foreign neighbours may act (an Act): at one call that one of them
// receives (the sink's writeBytes; the source's readBytes, readSomeBytes or
// available; a persistable object's getServiceName, getImplementation, write
// or read) it re-chains a stream of the chain, as a component author's code
// may, and then carries on with the call. Both runs re-chain the same stream,
// named by its place in the layout, to the same kind of target; what the
// extra streams receive is part of the trace.
//
// The engine has no test framework in it, so the fuzzers can compile it too.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "tarn/oustring.h"

namespace stm::differential {

using Bytes = std::vector<uint8_t>;

// One object of a graph. Children name other nodes of the graph by index, -1
// for a null reference; any index may repeat (sharing) or point back (cycles).
struct Node {
  int32_t value = 0;
  std::u16string label;
  std::vector<int> children;
  // The object makes marks of its own on the stream: it writes a placeholder
  // for the number of its children, writes them, and patches it.
  bool ownMarks = false;
  // write() throws IOException("node write fails") after writing its value.
  bool failsInWrite = false;
};
// Labels that change how the object reads itself back: it throws
// IOException("node read fails") after its label, or leaves the rest of its
// record unread.
inline constexpr char16_t kFailsInRead[] = u"fails in read";
inline constexpr char16_t kReadsPartly[] = u"reads partly";

// One operation of a script. On an output chain it writes its value; on an
// input chain it reads a value of the same kind and reports what it got.
struct Op {
  enum Kind {
    kBoolean,
    kByte,
    kChar,
    kShort,
    kLong,
    kHyper,
    kFloat,
    kDouble,
    kUTF,
    kObject,
    kFlush,
    kSkip,
    kAvailable,
    // Raw bytes: on an output chain writeBytes of `number` bytes, the letters
    // 'a', 'b', ... ; on an input chain readSomeBytes of at most `number`.
    kBytes
  };
  Kind kind;
  int64_t number = 0;   // the value of a number; the node of kObject (-1: null); the count of kSkip and kBytes
  double real = 0;      // the value of kFloat and kDouble
  std::u16string text;  // the value of kUTF
};

struct Script {
  std::vector<Node> graph;
  std::vector<Op> ops;
};

// The streams of a chain, from the writing end to the reading end. Library
// streams are made through the host's service manager; the foreign ones are
// forwarders that the layout places itself.
enum class Element {
  kObjectOutput,
  kDataOutput,
  kMarkableOutput,
  kObjectInput,
  kDataInput,
  kMarkableInput,
  kPipe,             // at the end of an output chain, or the start of an input chain
  kForeign,          // a forwarder of the byte stream and the chain
  kForeignMarkable,  // a forwarder that also forwards the markable interface
};
using Layout = std::vector<Element>;
std::string describe(const Layout& layout);

// The calls of foreign neighbours at which one may act.
enum class Call {
  kWriteBytes,         // on the sink that ends an output chain
  kReadBytes,          // on the source that begins an input chain
  kReadSomeBytes,      //   "
  kAvailable,          //   "
  kGetServiceName,     // on a persistable object being written
  kGetImplementation,  //   "
  kWrite,              //   "
  kRead,               // on a persistable object being read
};
inline constexpr int kCallKinds = 8;

// A neighbour that acts: at the start of the call of kind `call` numbered
// `index` (from 0, counting every call of that kind that the run's neighbours
// receive) it re-chains `stream` to `target`, then carries on with the call
// as usual.
struct Act {
  enum Stream {
    kHead,    // the data or object stream that the script writes or reads through
    kCaller,  // the library stream that calls the sink or the source itself
  };
  enum Target {
    kOther,    // another foreign end: a second recording sink, or a second source whose
               // bytes are the input with its ASCII letters upper-cased
    kTap,      // a recording forwarder in front of the stream it had
    kNothing,  // an empty reference
  };
  Call call;
  int index;
  Stream stream;
  Target target;
};
std::string describe(const Act& act);

struct Trace {
  // Every line of what the run showed, in order. Lines of the acting
  // neighbour's extra streams begin "other sink: ", "other source: " or
  // "tap: ".
  std::vector<std::string> lines;
  Bytes downstream;
  // The calls seen by each forwarder, by its place in the chain; only the
  // forwarders of the layout are compared between runs.
  std::map<std::string, std::vector<std::string>> forwarders;
  // How many calls of each kind (by Call) the run's foreign neighbours received.
  std::array<int, kCallKinds> calls{};
};

// The first difference between two traces, or "" when they agree. Forwarders
// named in only one of them are left out.
std::string firstDifference(const Trace& direct, const Trace& forwarded);

class Harness {
 public:
  // `host` has the library's module loaded; the harness registers the
  // service of its persistable objects with it.
  explicit Harness(host::Host& host);

  // Runs `script` through an output layout (a writing stream first, a pipe or
  // nothing last: then a recording foreign sink ends the chain), with the
  // forwarders between every two library streams when `forwardEverywhere`.
  // With `act`, one of the neighbours acts as it says.
  Trace write(const Layout& layout, const Script& script, bool forwardEverywhere,
              const std::optional<Act>& act = std::nullopt);
  // Reads `script` back from `input` through an input layout (a pipe or
  // nothing first: then a foreign source that hands out `input` exactly as
  // asked begins the chain), mirroring every operation.
  Trace read(const Layout& layout, const Script& script, const Bytes& input, bool forwardEverywhere,
             const std::optional<Act>& act = std::nullopt);

  // Every act that the neighbours of a run of `layout` can make, given the
  // calls that they received in `quiet`, a run of the same script without
  // one: each call of each kind, each target, on the head stream and, where
  // another stream calls the sink or the source, on that one too.
  static std::vector<Act> everyAct(const Layout& layout, const Trace& quiet);

 private:
  host::Host& host_;
};

}  // namespace stm::differential
