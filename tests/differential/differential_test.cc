// The differential runs over tables of scripts and layouts: every script
// through every layout of its kind, directly and with forwarders between every
// two library streams; then what was written, intact, cut short and with
// bytes spoilt, read back through every input layout the same two ways. Both
// runs of a pair must show the same trace; across layouts, the operations'
// results and what the stream next to the writing or reading end sees must be
// the same too, since a foreign stream anywhere in the chain must not change
// what happens on either side of it.
#include "tests/differential/differential.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace {

using namespace stm::differential;
using E = Element;

Op value(Op::Kind kind, int64_t number) { return Op{kind, number, 0, u""}; }
Op real(Op::Kind kind, double v) { return Op{kind, 0, v, u""}; }
Op text(std::u16string t) { return Op{Op::kUTF, 0, 0, std::move(t)}; }
Op object(int node) { return Op{Op::kObject, node, 0, u""}; }

struct Case {
  const char* name;
  Script script;
  // A record fails inside write. The object output stream then forgets the
  // failed record; inside the library's own markable stream that drops its
  // bytes, but a foreign markable stream keeps them behind the record's marks,
  // so what reaches the end differs there (and only there).
  bool failsARecord = false;
};

// Scripts of typed values only, for the data streams (and the object streams,
// which are data streams too).
std::vector<Case> valueCases() {
  const std::u16string oneByte = u"plain ascii";
  const std::u16string twoByte = u"\u00e9\u00f1\u03a9\u0100";
  // A lone surrogate unit is a three-byte unit like any other.
  const std::u16string threeByte = std::u16string(u"\u20ac\u4e2d\uffff") + char16_t{0xD800};
  const std::u16string withZero(u"a\0b", 3);  // the zero unit takes two bytes
  return {
      {"every fixed-size kind",
       {{},
        {value(Op::kBoolean, 1), value(Op::kByte, 0xAB), value(Op::kChar, 0x20AC), value(Op::kShort, -2),
         value(Op::kLong, 0x12345678), value(Op::kHyper, -0x123456789ABCDEF), real(Op::kFloat, 1.5),
         real(Op::kDouble, -0.0), value(Op::kAvailable, 0), Op{Op::kFlush, 0, 0, u""}}}},
      {"strings of every unit width",
       {{},
        {text(u""), text(oneByte), text(twoByte), text(threeByte), text(withZero),
         text(oneByte + twoByte + threeByte)}}},
      {"skips between values",
       {{}, {value(Op::kLong, 1), value(Op::kSkip, 2), value(Op::kShort, 3), value(Op::kSkip, 0), text(u"end")}}},
  };
}

// Strings at the edge of the two header forms: the longest with the short
// header, and the shortest with the long one (of three-byte units).
// The largest text of the short header form, and the smallest of the long.
std::vector<Case> shortHeaderCases() {
  return {{"the largest short header", {{}, {text(std::u16string(0xFFFE, u'a')), value(Op::kLong, 7)}}}};
}
std::vector<Case> longHeaderCases() {
  return {{"the smallest long header", {{}, {text(std::u16string(0xFFFF / 3, u'\u20ac')), value(Op::kLong, 7)}}}};
}

// Scripts with records: sharing, cycles, nulls, the object's own marks and
// failures inside write and read.
std::vector<Case> objectCases() {
  return {
      {"shared children and a null",
       {{{1, u"root", {1, 2, 1, -1}}, {2, u"left", {2}}, {3, u"leaf", {}}},
        {object(0), object(1), object(-1), value(Op::kLong, 99)}}},
      {"a cycle back to the root and to itself",
       {{{1, u"a", {1}}, {2, u"b\u00e9\u20ac", {0, 1}}}, {object(0), text(u"after")}}},
      {"marks made by the objects themselves",
       {{{1, u"outer", {1, 1}, true}, {2, u"inner", {}, true}}, {object(0), value(Op::kShort, 5)}}},
      {"a failure inside write",
       {{{1, u"parent", {1, 2}}, {2, u"broken", {}, false, true}, {3, u"fine", {}}},
        {object(0), value(Op::kLong, 7), object(2), object(1)}},
       true},
      {"a failure two records deep after whole records",
       {{{1, u"top", {1}}, {2, u"middle", {2}, true}, {3, u"deep", {}, false, true}, {4, u"first", {}}},
        {object(3), object(-1), object(0), object(3), text(u"refused")}},
       true},
      {"labels of every unit width and both header forms inside records",
       {{{1, u"\u00e9\u20ac\uffff\u0000z", {1, 2}},
         {2, std::u16string(0xFFFF / 3, u'\u20ac'), {}},
         {3, std::u16string(0xFFFE, u'a'), {0}}},
        {object(0), object(2)}}},
      {"reads after a failure inside read",
       {{{1, u"first", {}}, {2, kFailsInRead, {0}}, {3, u"after", {0}}},
        {object(0), object(1), value(Op::kLong, 9), text(u"t\u00e9xt"), object(2)}}},
      {"a deep chain of one class, then back references",
       {{{1, u"n1", {1}}, {2, u"n2", {2}}, {3, u"n3", {3}}, {4, u"n\u20ac", {-1}}},
        {object(0), object(3), object(2), object(-1)}}},
      {"a failure inside read and a partial read",
       {{{1, u"parent", {1, 2}}, {2, kFailsInRead, {}}, {3, kReadsPartly, {0}}},
        {object(2), object(0), value(Op::kLong, 8), object(-1)}}},
  };
}

// The first layout of each list is the one that the others are held against;
// it has a library stream next to the end stream.
const std::vector<Layout> kDataOutputs = {
    {E::kDataOutput, E::kMarkableOutput}, {E::kDataOutput}, {E::kDataOutput, E::kPipe}};
const std::vector<Layout> kDataInputs = {
    {E::kMarkableInput, E::kDataInput}, {E::kDataInput}, {E::kPipe, E::kDataInput}};
const std::vector<Layout> kObjectOutputs = {
    {E::kObjectOutput, E::kMarkableOutput},
    {E::kObjectOutput, E::kMarkableOutput, E::kPipe},
    {E::kObjectOutput, E::kForeign, E::kMarkableOutput},
    {E::kObjectOutput, E::kForeignMarkable, E::kMarkableOutput},
    {E::kObjectOutput, E::kDataOutput, E::kMarkableOutput, E::kPipe},
};
const std::vector<Layout> kObjectInputs = {
    {E::kMarkableInput, E::kObjectInput},
    {E::kPipe, E::kMarkableInput, E::kObjectInput},
    {E::kMarkableInput, E::kForeign, E::kObjectInput},
    {E::kMarkableInput, E::kForeignMarkable, E::kObjectInput},
    {E::kPipe, E::kMarkableInput, E::kDataInput, E::kObjectInput},
};
// Readers behind a pipe and a markable stream, or two markable streams: each
// of the library's streams then reads from another of its own. Left out of
// the long strings, whose literal runs make a call per byte.
std::vector<Layout> withReadersBehindOwnStreams(std::vector<Layout> layouts, bool objects) {
  const Element reader = objects ? E::kObjectInput : E::kDataInput;
  for (Layout layout :
       {Layout{E::kPipe, E::kMarkableInput, reader}, Layout{E::kPipe, E::kMarkableInput, E::kMarkableInput, reader}}) {
    if (std::find(layouts.begin(), layouts.end(), layout) == layouts.end()) layouts.push_back(layout);
  }
  return layouts;
}

// What a run shows that no layout may change: the operations and the objects'
// calls, with their results.
std::vector<std::string> outcomes(const Trace& trace) {
  std::vector<std::string> out;
  for (const std::string& line : trace.lines) {
    if (line.rfind("sink: ", 0) != 0 && line.rfind("source: ", 0) != 0 && line.rfind("pipe holds", 0) != 0) {
      out.push_back(line);
    }
  }
  return out;
}

// The byte-stream calls seen by the forwarder next to the chain's end
// stream (`first`: the writing end, else the reading end), without the
// walks of the chain and the mark calls that only a markable forwarder gets.
std::vector<std::string> besideTheEnd(const Trace& trace, const Layout& layout, bool forwardEverywhere, bool first) {
  std::vector<std::string> out;
  if (layout.size() < 2) return out;
  const size_t place = first ? 1 : layout.size() - 1;
  const bool ownForwarder = layout[first ? 1 : layout.size() - 2] == E::kForeign ||
                            layout[first ? 1 : layout.size() - 2] == E::kForeignMarkable;
  const std::string name = ownForwarder        ? "layout " + std::to_string(first ? 1 : layout.size() - 2)
                           : forwardEverywhere ? "added " + std::to_string(place)
                                               : "";
  auto found = trace.forwarders.find(name);
  if (found == trace.forwarders.end()) return out;
  static const char* const kLeftOut[] = {"get", "createMark", "deleteMark", "jumpTo", "offsetToMark"};
  for (const std::string& call : found->second) {
    if (std::none_of(std::begin(kLeftOut), std::end(kLeftOut),
                     [&](const char* prefix) { return call.rfind(prefix, 0) == 0; })) {
      out.push_back(call);
    }
  }
  return out;
}

// The inputs that a reader gets from what was written: intact, cut short at
// a spread of lengths, and with single bytes spoilt.
// Long inputs are cut and spoilt at a few places only: each read of them
// makes a call per byte of text.
std::vector<std::pair<std::string, Bytes>> inputsFrom(const Bytes& written) {
  std::vector<std::pair<std::string, Bytes>> inputs{{"intact", written}};
  const size_t n = written.size();
  const bool few = n > 4096;
  std::vector<size_t> cuts;
  if (few) {
    cuts = {3, n / 2};
  } else {
    for (size_t cut = 0; cut < n; cut += std::max<size_t>(1, n / 24)) cuts.push_back(cut);
    if (n > 0) cuts.push_back(n - 1);
  }
  for (size_t cut : cuts) {
    inputs.emplace_back("cut at " + std::to_string(cut), Bytes(written.begin(), written.begin() + cut));
  }
  const std::vector<size_t> spoilt =
      few ? std::vector<size_t>{0} : std::vector<size_t>{0, 1, 3, 7, n / 3, n / 2, n - 2};
  for (size_t at : spoilt) {
    if (at >= n) continue;
    Bytes bytes = written;
    bytes[at] ^= 0xFF;
    inputs.emplace_back("byte " + std::to_string(at) + " spoilt", bytes);
  }
  return inputs;
}

class Differential : public ::testing::Test {
 protected:
  void SetUp() override { host.loadModule(STM_MODULE_PATH); }

  // Runs `cases` through every output and input layout, both ways, and checks
  // what the file's comment says.
  void runAll(const std::vector<Case>& cases, const std::vector<Layout>& outputs, const std::vector<Layout>& inputs) {
    Harness harness(host);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Bytes written;
      std::vector<std::string> writeOutcomes, besideWriter;
      for (size_t l = 0; l < outputs.size(); ++l) {
        SCOPED_TRACE(describe(outputs[l]));
        Trace direct = harness.write(outputs[l], c.script, false);
        Trace forwarded = harness.write(outputs[l], c.script, true);
        ASSERT_EQ(firstDifference(direct, forwarded), "");
        if (l == 0) {
          written = direct.downstream;
          writeOutcomes = outcomes(direct);
          besideWriter = besideTheEnd(forwarded, outputs[l], true, true);
          ASSERT_FALSE(besideWriter.empty());
        } else {
          const bool foreignMarkable =
              std::find(outputs[l].begin(), outputs[l].end(), E::kForeignMarkable) != outputs[l].end();
          if (!(c.failsARecord && foreignMarkable)) {
            EXPECT_EQ(direct.downstream, written);
          }
          EXPECT_EQ(outcomes(direct), writeOutcomes);
          if (outputs[l].size() > 1) {
            EXPECT_EQ(besideTheEnd(forwarded, outputs[l], true, true), besideWriter);
          }
        }
      }
      for (const auto& [what, input] : inputsFrom(written)) {
        SCOPED_TRACE(what);
        std::vector<std::string> readOutcomes, besideReader;
        for (size_t l = 0; l < inputs.size(); ++l) {
          SCOPED_TRACE(describe(inputs[l]));
          Trace direct = harness.read(inputs[l], c.script, input, false);
          Trace forwarded = harness.read(inputs[l], c.script, input, true);
          ASSERT_EQ(firstDifference(direct, forwarded), "");
          if (l == 0) {
            readOutcomes = outcomes(direct);
            besideReader = besideTheEnd(forwarded, inputs[l], true, false);
          } else {
            EXPECT_EQ(outcomes(direct), readOutcomes);
            if (inputs[l].size() > 1) {
              EXPECT_EQ(besideTheEnd(forwarded, inputs[l], true, false), besideReader);
            }
          }
        }
      }
    }
  }

  host::Host host;
};

// ---- Neighbours that act

// Short scripts, since each is run again for every call of every neighbour:
// values whose bytes are letters (so that the other source's upper-cased
// bytes read differently), raw bytes, a string, and a small graph whose
// second node makes marks of its own.
Case actingValueCase() {
  return {"a few values, raw bytes and a string",
          {{},
           {value(Op::kLong, 0x61626364), text(u"abc"), value(Op::kAvailable, 0), value(Op::kBytes, 3),
            value(Op::kShort, 0x6566), value(Op::kByte, 'g')}}};
}
Case actingObjectCase() {
  return {"a small graph between values",
          {{{1, u"leaf", {1, 0}}, {2, u"b", {}, true}},
           {object(0), value(Op::kLong, 0x61626364), object(1), value(Op::kAvailable, 0), value(Op::kBytes, 2),
            object(-1), text(u"z")}}};
}

class ActingNeighbours : public Differential {
 protected:
  // For every layout: the script once without an act, which counts the
  // neighbours' calls, then once for every act that those calls allow, both
  // ways; both runs of each pair must agree. Reads take what the first
  // output layout wrote. Returns the kinds of call at which an act was made.
  std::set<Call> runActing(const Case& c, const std::vector<Layout>& outputs, const std::vector<Layout>& inputs) {
    Harness harness(host);
    std::set<Call> tried;
    const auto check = [&](const Layout& layout, const std::function<Trace(const std::optional<Act>&, bool)>& run) {
      SCOPED_TRACE(describe(layout));
      const Trace quiet = run(std::nullopt, false);
      int divergent = 0;
      std::string first;
      for (const Act& act : Harness::everyAct(layout, quiet)) {
        tried.insert(act.call);
        const std::string difference = firstDifference(run(act, false), run(act, true));
        if (!difference.empty() && divergent++ == 0) first = describe(act) + ": " + difference;
      }
      EXPECT_EQ(divergent, 0) << "first: " << first;
    };
    SCOPED_TRACE(c.name);
    const Bytes written = harness.write(outputs.front(), c.script, false).downstream;
    for (const Layout& layout : outputs) {
      check(layout, [&](const std::optional<Act>& act, bool forwarded) {
        return harness.write(layout, c.script, forwarded, act);
      });
    }
    for (const Layout& layout : inputs) {
      check(layout, [&](const std::optional<Act>& act, bool forwarded) {
        return harness.read(layout, c.script, written, forwarded, act);
      });
    }
    return tried;
  }
};

// The layouts of the acting runs: each has two library streams side by side
// (in the others both runs are the same chain), and a foreign sink or source
// at its end or persistable objects.
TEST_F(ActingNeighbours, SeeTheSameThroughTheDataStreams) {
  const std::set<Call> tried =
      runActing(actingValueCase(), {{E::kDataOutput, E::kMarkableOutput}},
                {{E::kMarkableInput, E::kDataInput}, {E::kMarkableInput, E::kMarkableInput, E::kDataInput}});
  EXPECT_EQ(tried, (std::set<Call>{Call::kWriteBytes, Call::kReadBytes, Call::kReadSomeBytes, Call::kAvailable}));
}

TEST_F(ActingNeighbours, SeeTheSameThroughTheObjectStreams) {
  const std::set<Call> tried = runActing(actingObjectCase(),
                                         {{E::kObjectOutput, E::kMarkableOutput},
                                          {E::kObjectOutput, E::kMarkableOutput, E::kPipe},
                                          {E::kObjectOutput, E::kDataOutput, E::kMarkableOutput, E::kPipe}},
                                         {{E::kMarkableInput, E::kObjectInput},
                                          {E::kMarkableInput, E::kMarkableInput, E::kObjectInput},
                                          {E::kPipe, E::kMarkableInput, E::kObjectInput},
                                          {E::kPipe, E::kMarkableInput, E::kDataInput, E::kObjectInput}});
  std::set<Call> every;
  for (int kind = 0; kind < kCallKinds; ++kind) every.insert(static_cast<Call>(kind));
  EXPECT_EQ(tried, every);
}

// An act shows in the trace: where it happens, and every call that the
// other stream or the tap then receives.
TEST_F(ActingNeighbours, TracesShowTheActAndWhatTheExtraStreamsReceive) {
  Harness harness(host);
  const Script script{{}, {value(Op::kLong, 0x61626364), value(Op::kShort, 0x6566)}};
  const auto has = [](const Trace& trace, const std::string& line) {
    return std::find(trace.lines.begin(), trace.lines.end(), line) != trace.lines.end();
  };
  const Layout output{E::kDataOutput, E::kMarkableOutput};
  const Trace quiet = harness.write(output, script, false);
  EXPECT_EQ(quiet.calls[static_cast<size_t>(Call::kWriteBytes)], 2);
  // The head stream chained to another sink at the first write: the second
  // value goes there.
  const Trace other = harness.write(output, script, false, Act{Call::kWriteBytes, 0, Act::kHead, Act::kOther});
  EXPECT_TRUE(has(other, "act: " + describe(Act{Call::kWriteBytes, 0, Act::kHead, Act::kOther})));
  EXPECT_TRUE(has(other, "other sink: writeBytes 6566"));
  EXPECT_EQ(other.downstream, (Bytes{0x61, 0x62, 0x63, 0x64}));
  // The caller chained to a tap in front of the sink: the second value
  // passes through it.
  const Trace tap = harness.write(output, script, false, Act{Call::kWriteBytes, 0, Act::kCaller, Act::kTap});
  EXPECT_TRUE(has(tap, "tap: writeBytes 6566 ok"));
  EXPECT_EQ(tap.downstream, quiet.downstream);

  const Layout input{E::kMarkableInput, E::kDataInput};
  const Trace read =
      harness.read(input, script, quiet.downstream, false, Act{Call::kReadBytes, 0, Act::kHead, Act::kOther});
  // The short comes from the start of the upper-cased bytes, "AB".
  EXPECT_TRUE(has(read, "op: readShort -> 16706"));
  EXPECT_TRUE(has(read, "consumed 4, other 2"));
  const Trace nothing =
      harness.read(input, script, quiet.downstream, false, Act{Call::kReadBytes, 0, Act::kHead, Act::kNothing});
  EXPECT_TRUE(has(nothing, "op: readShort throws NotConnectedException (no input stream is set) 'u0:'"));
}

TEST_F(Differential, TypedValuesThroughTheDataStreams) {
  runAll(valueCases(), kDataOutputs, withReadersBehindOwnStreams(kDataInputs, false));
}

TEST_F(Differential, TypedValuesThroughTheObjectStreams) {
  runAll(valueCases(), kObjectOutputs, withReadersBehindOwnStreams(kObjectInputs, true));
}

TEST_F(Differential, LongStringsThroughTheDataStreams) {
  runAll(shortHeaderCases(), kDataOutputs, kDataInputs);
  runAll(longHeaderCases(), kDataOutputs, kDataInputs);
}

// One test for each header form: each takes a while under the sanitizers.
TEST_F(Differential, TheLargestShortHeaderThroughTheObjectStreams) {
  runAll(shortHeaderCases(), kObjectOutputs, kObjectInputs);
}

TEST_F(Differential, TheSmallestLongHeaderThroughTheObjectStreams) {
  runAll(longHeaderCases(), kObjectOutputs, kObjectInputs);
}

TEST_F(Differential, RecordsThroughTheObjectStreams) {
  runAll(objectCases(), kObjectOutputs, withReadersBehindOwnStreams(kObjectInputs, true));
}

// Bytes that no object output stream wrote (another format, a stray byte,
// nothing): both paths fail alike, with the same causes.
TEST_F(Differential, BytesOfAnotherFormatThroughTheObjectStreams) {
  Harness harness(host);
  const Script script{{}, {object(0), object(0)}};
  struct Input {
    const char* name;
    Bytes bytes;
    const char* causeHas;  // in the first read's failure
  };
  const Input inputs[] = {
      {"nothing", {}, "(the data ended at offset 0, where a record would begin)"},
      {"a stray byte", {0x00}, "1 byte into a record header that begins at offset 0"},
      {"a text file", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n'}, "(not an object stream here)"},
      {"an ELF file",
       {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0x3E, 0, 1, 0, 0, 0, 0x98},
       "(not an object stream here)"},
      {"a header length below the smallest", {0x00, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "(not an object stream here)"},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    for (const Layout& layout : kObjectInputs) {
      SCOPED_TRACE(describe(layout));
      const Trace direct = harness.read(layout, script, input.bytes, false);
      EXPECT_EQ(firstDifference(direct, harness.read(layout, script, input.bytes, true)), "");
      const auto first = std::find_if(direct.lines.begin(), direct.lines.end(),
                                      [](const std::string& line) { return line.starts_with("op: readObject"); });
      ASSERT_NE(first, direct.lines.end());
      EXPECT_NE(first->find(input.causeHas), std::string::npos) << *first;
    }
  }
}

// The harness sees what it must: a read of intact bytes reports the values
// and the graph written, and a forwarder placed by the layout next to the
// object stream sees its bytes and, when markable, its marks.
TEST_F(Differential, TracesShowTheValuesTheGraphAndTheForwardersCalls) {
  Harness harness(host);
  const Script script{{{5, u"x", {0, -1}, true}}, {value(Op::kLong, 0x0102), object(0), text(u"\u20ac")}};
  Trace written = harness.write({E::kObjectOutput, E::kForeignMarkable, E::kMarkableOutput}, script, false);
  const std::vector<std::string>& marks = written.forwarders.at("layout 1");
  const auto seen = [&](const char* prefix) {
    return std::any_of(marks.begin(), marks.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(seen("createMark -> "));
  EXPECT_TRUE(seen("jumpToMark "));
  EXPECT_TRUE(seen("writeBytes 00000102 ok"));  // the first value, literally

  Trace read = harness.read({E::kMarkableInput, E::kObjectInput}, script, written.downstream, false);
  const std::vector<std::string> expected = {"op: readLong -> 258", "op: readObject -> N0{5 u1:0078 [@0 null ]}",
                                             "op: readUTF -> u1:20ac"};
  for (const std::string& line : expected) {
    EXPECT_NE(std::find(read.lines.begin(), read.lines.end(), line), read.lines.end()) << line;
  }
}

}  // namespace
