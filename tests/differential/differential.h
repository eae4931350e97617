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
// The engine has no test framework in it, so the fuzzers can compile it too.
#pragma once

#include <cstdint>
#include <map>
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
    kAvailable
  };
  Kind kind;
  int64_t number = 0;   // the value of a number; the node of kObject (-1: null); the count of kSkip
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

struct Trace {
  std::vector<std::string> lines;
  Bytes downstream;
  // The calls seen by each forwarder, by its place in the chain; only the
  // forwarders of the layout are compared between runs.
  std::map<std::string, std::vector<std::string>> forwarders;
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
  Trace write(const Layout& layout, const Script& script, bool forwardEverywhere);
  // Reads `script` back from `input` through an input layout (a pipe or
  // nothing first: then a foreign source that hands out `input` exactly as
  // asked begins the chain), mirroring every operation.
  Trace read(const Layout& layout, const Script& script, const Bytes& input, bool forwardEverywhere);

 private:
  host::Host& host_;
};

}  // namespace stm::differential
