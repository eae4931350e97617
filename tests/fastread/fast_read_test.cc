// The read side's fast paths against the literal path (support/read_paths.h):
// typed values and strings on random scripts, strings of every form, and
// object records whole, cut and corrupted, through every layout.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "data/data_input.h"
#include "data/data_output.h"
#include "markable/markable_input.h"
#include "markable/markable_output.h"
#include "object/object_input.h"
#include "object/object_output.h"
#include "pipe/pipe.h"
#include "support/persist_doubles.h"
#include "support/read_paths.h"
#include "support/stream_doubles.h"

namespace stm {
namespace {

using test::Bytes;
using test::Chain;
using test::failure;
using test::Layout;
using test::runData;
using test::TestObject;
using test::TestServiceManager;

// Bytes that look like strings more often than chance: headers of small
// lengths, lead bytes of every width, following bytes right and wrong.
Bytes stringish(std::mt19937& random, size_t size) {
  static const BYTE kPieces[] = {0x00, 0x01, 0x03, 0x06, 0x41, 0x7F, 0x80, 0xBF, 0xC0, 0xC3,
                                 0xA9, 0xDF, 0xE2, 0x82, 0xAC, 0xED, 0xEF, 0xF0, 0xFF};
  Bytes out(size);
  for (BYTE& b : out) b = random() % 3 == 0 ? static_cast<BYTE>(random()) : kPieces[random() % sizeof kPieces];
  return out;
}

TEST(FastRead, TypedValuesAndStringsMatchTheLiteralPathOnRandomScripts) {
  std::mt19937 random(7);
  const std::string letters = "bcslfduuuurkmmjxFuMJX";
  for (int round = 0; round < 4000; ++round) {
    const Bytes data = stringish(random, random() % 40);
    std::string ops;
    for (int i = 0; i < 24; ++i) ops += letters[random() % letters.size()];
    const std::optional<INT32> cap =
        random() % 3 == 0 ? std::optional<INT32>(static_cast<INT32>(1 + random() % 3)) : std::nullopt;
    const bool lies = random() % 4 == 0;
    ASSERT_EQ(test::compareReadPaths(
                  data, cap, lies, [] { return ODataInputStream_CreateInstance(XMultiServiceFactoryRef()); },
                  [&](Chain& c) { return runData(c, ops); }, static_cast<Layout>(round % 4)),
              "")
        << "round " << round << " ops " << ops;
  }
}

// Scripts in which the source re-chains a stream of the chain from inside its
// calls, now and then, to another source, a tap or nothing.
TEST(FastRead, ReadsMatchTheLiteralPathWhenTheSourceRechainsAStream) {
  std::mt19937 random(11);
  const std::string letters = "bcslfduurSakmjxFMJX";
  for (int round = 0; round < 3000; ++round) {
    const Bytes data = stringish(random, random() % 40);
    std::string ops;
    for (int i = 0; i < 24; ++i) {
      if (random() % 6 == 0)
        ops += std::string("A") + static_cast<char>(random());
      else
        ops += letters[random() % letters.size()];
    }
    const std::optional<INT32> cap =
        random() % 3 == 0 ? std::optional<INT32>(static_cast<INT32>(1 + random() % 3)) : std::nullopt;
    ASSERT_EQ(
        test::compareReadPaths(
            data, cap, random() % 4 == 0, [] { return ODataInputStream_CreateInstance(XMultiServiceFactoryRef()); },
            [&](Chain& c) { return runData(c, ops); }, static_cast<Layout>(round % test::kLayoutCount), true),
        "")
        << "round " << round;
  }
}

// An armed re-chain happens at the start of the call it names, on the stream
// at its place, and the call then goes on; in both runs alike.
TEST(FastRead, AnArmedRechainHappensAtTheCallItNames) {
  using R = test::Rechain;
  using C = test::SourceCall;
  struct Case {
    const char* name;
    Layout layout;
    R rechain;
    std::string ops;
    std::vector<std::string> log;
    std::string calls;
  };
  const std::vector<Case> cases = {
      {"the reader to another source",
       Layout::kMarkable,
       {C::kReadBytes, 0, 0, R::kOther},
       "bb",
       {"97", "65"},
       "readBytes(1) | other: readBytes(1) | re-chained place 0 to 0; "},
      {"the markable stream to nothing at the second read",
       Layout::kMarkable,
       {C::kReadBytes, 1, 1, R::kNothing},
       "bbb",
       {"97", "98", "!IOException: not chained (no input stream is set)"},
       "readBytes(1) readBytes(1) | re-chained place 1 to 2; "},
      {"the markable stream to a tap",
       Layout::kMarkable,
       {C::kReadBytes, 0, 1, R::kTap},
       "bb",
       {"97", "98"},
       "readBytes(1) readBytes(1) | tap: readBytes(1) | re-chained place 1 to 1; "},
      {"the first markable stream to another source",
       Layout::kTwoMarkables,
       {C::kReadBytes, 1, 2, R::kOther},
       "bbb",
       {"97", "98", "65"},
       "readBytes(1) readBytes(1) | other: readBytes(1) | re-chained place 2 to 0; "},
      {"from the tap in front of a pipe",
       Layout::kPipe,
       {C::kReadBytes, 0, 1, R::kOther},
       "bb",
       {"97", "65"},
       "| other: readBytes(1) | tap: readBytes(1) | re-chained place 1 to 0; "},
      {"the reader to a tap, at available",
       Layout::kMarkable,
       {C::kAvailable, 0, 0, R::kTap},
       "ab",
       {"a4", "97"},
       "available(0) readBytes(1) | tap: readBytes(1) | re-chained place 0 to 1; "},
      {"the markable stream to another source, at readSomeBytes",
       Layout::kMarkable,
       {C::kReadSomeBytes, 0, 1, R::kOther},
       "Sb",
       {"S3/3:97,98,99,", "65"},
       "readSomeBytes(3) | other: readBytes(1) | re-chained place 1 to 0; "},
      {"never, at a kind of call not made",
       Layout::kMarkable,
       {C::kReadSomeBytes, 0, 0, R::kOther},
       "bb",
       {"97", "98"},
       "readBytes(1) readBytes(1) "},
  };
  for (const Case& c : cases) {
    for (bool foreign : {false, true}) {
      Chain chain(test::hex("61626364"), std::nullopt, false, foreign, c.layout,
                  ODataInputStream_CreateInstance(XMultiServiceFactoryRef()), true);
      EXPECT_EQ(runData(chain, std::string("A") + static_cast<char>(test::byteOf(c.rechain)) + c.ops), c.log)
          << c.name << (foreign ? ", forwarded" : ", direct");
      EXPECT_EQ(chain.calls(), c.calls) << c.name << (foreign ? ", forwarded" : ", direct");
    }
  }
}

// Strings of every unit width and both header forms, written by the data
// output stream, read whole, cut short and with the text partly held after a
// jump back.
TEST(FastRead, StringsOfEveryFormMatchTheLiteralPath) {
  const std::u16string texts[] = {u"",
                                  u"A",
                                  u"abcdefgh",
                                  std::u16string(64, u'x'),
                                  std::u16string(65, u'y'),
                                  std::u16string{u'\u00e9', u'\0', u'\u07ff'},
                                  std::u16string{u'\u20ac', u'\uffff', char16_t{0xD83D}, char16_t{0xDE00}},
                                  std::u16string(70000, u'\u00e9'),
                                  std::u16string(300, u'\u4e2d') + u"tail"};
  for (const std::u16string& text : texts) {
    auto* sink = new test::RecordingOutputStream;
    XOutputStreamRef sinkRef(sink);
    XInterfaceRef writer = ODataOutputStream_CreateInstance(XMultiServiceFactoryRef());
    XActiveDataSourceRef(writer, kQuery)->setOutputStream(sinkRef);
    XDataOutputStreamRef(writer, kQuery)->writeUTF(OUString(text.data(), static_cast<INT32>(text.size())));
    XDataOutputStreamRef(writer, kQuery)->writeLong(0x01020304);
    const Bytes whole = sink->all();
    for (size_t cut : {whole.size(), whole.size() - 4, whole.size() - 5, whole.size() / 2, size_t{3}, size_t{1}}) {
      const Bytes data(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
      for (const std::string ops : {"ul", "mulju", "mkjul", "mbbbbjxu", "MuJmul", "MbbbJu"}) {
        for (Layout layout : {Layout::kMarkable, Layout::kTwoMarkables, Layout::kPipe, Layout::kPipeOnly}) {
          // The long texts through fewer combinations: the literal path makes
          // a call per byte.
          if (text.size() > 1000 && (ops.size() > 5 || layout == Layout::kTwoMarkables)) continue;
          ASSERT_EQ(
              test::compareReadPaths(
                  data, std::nullopt, false, [] { return ODataInputStream_CreateInstance(XMultiServiceFactoryRef()); },
                  [&](Chain& c) { return runData(c, ops); }, layout),
              "")
              << "units " << text.size() << " cut " << cut << " ops " << ops;
        }
      }
    }
  }
}

// ---- Object records

// The objects of a script: each service name is its read program, one
// letter per step: L a long, S a short, D a double, U a string, O a nested
// object, C a nested object whose failure the object catches, M a long read
// twice through a mark of its own, X a failure of the object's own, P the end
// of what it reads (what follows stays unread).
struct Graphs {
  std::vector<std::string>* log;

  void readProgram(const XObjectInputStreamRef& in, const std::string& program) {
    for (char step : program) {
      switch (step) {
        case 'L':
          log->push_back("L" + std::to_string(in->readLong()));
          break;
        case 'S':
          log->push_back("S" + std::to_string(in->readShort()));
          break;
        case 'D':
          log->push_back("D" + std::to_string(std::bit_cast<uint64_t>(in->readDouble())));
          break;
        case 'U':
          log->push_back("U" + std::to_string(in->readUTF().getLength()));
          break;
        case 'O':
          log->push_back(describe(in->readObject()));
          break;
        case 'C':
          try {
            log->push_back(describe(in->readObject()));
          } catch (const plin::OBaseException& e) {
            log->push_back("caught" + failure(e));
          }
          break;
        case 'M': {
          XMarkableStreamRef marks(in, kQuery);
          const INT32 mark = marks->createMark();
          const INT32 first = in->readLong();
          marks->jumpToMark(mark);
          const INT32 again = in->readLong();
          marks->deleteMark(mark);
          log->push_back("M" + std::to_string(first) + "=" + std::to_string(again));
          break;
        }
        case 'X':
          throw IllegalArgumentException(OUString(u"object fails"), XInterfaceRef(), 0);
        case 'P':
          return;
      }
    }
  }
  std::string describe(const XPersistObjectRef& object) {
    if (!object.is()) return "null";
    TestObject& t = test::asTestObject(object);
    return "obj " + std::string(t.serviceName.begin(), t.serviceName.end()) + " #" + std::to_string(t.value);
  }
};

// A new object whose service name is `program`, with the child objects that
// its O and C steps write.
XPersistObjectRef node(const std::string& program, std::vector<XPersistObjectRef> children = {}) {
  auto write = [program](const XObjectOutputStreamRef& out, TestObject& self) {
    size_t child = 0;
    for (char step : program) {
      switch (step) {
        case 'L':
        case 'M':
        case 'P':
          out->writeLong(static_cast<INT32>(program.size() * 1000 + child));
          break;
        case 'S':
          out->writeShort(-7);
          break;
        case 'D':
          out->writeDouble(2.5);
          break;
        case 'U':
          out->writeUTF(OUString(u"t\u00e9xt\u20ac"));
          break;
        case 'O':
        case 'C':
          out->writeObject(child < self.children.size() ? self.children[child++] : XPersistObjectRef());
          break;
      }
    }
  };
  auto* object = new TestObject(std::u16string(program.begin(), program.end()), write);
  object->children = std::move(children);
  return object->ref();
}

Bytes encode(const std::vector<XPersistObjectRef>& roots) {
  auto* sink = new test::RecordingOutputStream;
  XOutputStreamRef sinkRef(sink);
  XInterfaceRef objects = OObjectOutputStream_CreateInstance(XMultiServiceFactoryRef());
  XInterfaceRef markable = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
  XActiveDataSourceRef(markable, kQuery)->setOutputStream(sinkRef);
  XActiveDataSourceRef(objects, kQuery)->setOutputStream(XOutputStreamRef(markable, kQuery));
  for (const XPersistObjectRef& root : roots) XObjectOutputStreamRef(objects, kQuery)->writeObject(root);
  XOutputStreamRef(markable, kQuery)->closeOutput();
  XConnectableRef(objects, kQuery)->setSuccessor(XConnectableRef());
  return sink->all();
}

// Reads up to five records; after a refusal, one more typed read, then the
// stream chained anew and one more record.
std::vector<std::string> runObjects(Chain& chain, TestServiceManager& services) {
  std::vector<std::string> log;
  Graphs graphs{&log};
  services.createdObjects.clear();
  services.addPrefix(u"", [&](const OUString& name) {
    auto* object =
        new TestObject(std::u16string(name.view()), {}, [&graphs](const XObjectInputStreamRef& in, TestObject& self) {
          graphs.readProgram(in, std::string(self.serviceName.begin(), self.serviceName.end()));
        });
    object->value = static_cast<INT32>(services.createdObjects.size());
    return XInterfaceRef(static_cast<OWeakObject*>(object));
  });
  XObjectInputStreamRef in(chain.reader, kQuery);
  for (int i = 0; i < 5; ++i) {
    try {
      log.push_back(graphs.describe(in->readObject()));
    } catch (const NotConnectedException& e) {
      log.push_back(failure(e));
      try {
        in->readLong();
      } catch (const plin::OBaseException& again) {
        log.push_back("then" + failure(again));
      }
      XActiveDataSinkRef(in, kQuery)->setInputStream(XActiveDataSinkRef(in, kQuery)->getInputStream());
    } catch (const plin::OBaseException& e) {
      log.push_back(failure(e));
    }
  }
  log.push_back(std::to_string(services.requests.size()) + " requests");
  return log;
}

TEST(FastRead, ObjectRecordsMatchTheLiteralPathWholeCutAndCorrupted) {
  const XPersistObjectRef shared = node("LU");
  XPersistObjectRef cycleHead = node("LO");
  const XPersistObjectRef cycleTail = node("UO", {cycleHead});
  test::asTestObject(cycleHead).children = {cycleTail};
  struct Case {
    const char* name;
    std::vector<XPersistObjectRef> roots;
  };
  const std::vector<Case> cases = {
      {"sharing and nulls", {node("LOOOS", {shared, XPersistObjectRef(), shared}), shared}},
      {"a cycle", {cycleHead}},
      {"strings and doubles", {node("UDUL"), node("SSU")}},
      {"a failure three deep", {node("LO", {node("UO", {node("LXL")})}), node("L")}},
      {"a failure caught", {node("LCL", {node("UXL")}), node("U")}},
      {"marks of its own", {node("MLOM", {node("MU")})}},
      {"data left unread", {node("LPUL"), node("UO", {node("PLL")})}},
  };
  for (const Case& c : cases) {
    const Bytes whole = encode(c.roots);
    std::vector<Bytes> inputs = {whole};
    for (size_t cut = 0; cut < whole.size(); cut += 3) inputs.emplace_back(whole.begin(), whole.begin() + cut);
    for (size_t at = 0; at < whole.size(); ++at) {
      for (BYTE flip : {BYTE{0x80}, BYTE{0xFF}}) {
        Bytes corrupted = whole;
        corrupted[at] ^= flip;
        inputs.push_back(corrupted);
      }
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
      // As it is, from a source that reports more than it delivers, through
      // a second markable stream, and from a pipe.
      for (int variant = 0; variant < 4; ++variant) {
        // Each run its own service manager, made with its reader.
        Reference<TestServiceManager> services;
        ASSERT_EQ(test::compareReadPaths(
                      inputs[i], std::nullopt, variant == 1,
                      [&] {
                        services = Reference<TestServiceManager>(new TestServiceManager);
                        return OObjectInputStream_CreateInstance(services->ref());
                      },
                      [&](Chain& chain) { return runObjects(chain, *services); },
                      variant == 2   ? Layout::kTwoMarkables
                      : variant == 3 ? Layout::kPipe
                                     : Layout::kMarkable),
                  "")
            << c.name << " input " << i << " variant " << variant;
      }
    }
  }
  test::asTestObject(cycleHead).children.clear();
}

}  // namespace
}  // namespace stm

namespace stm {
namespace {

// The internal read entry is found behind the library's own markable input
// stream and pipe only: by the object, never by what a foreign stream offers.
TEST(FastRead, OnlyTheLibrarysOwnSourcesAreRecognised) {
  Reference<OMarkableInputStream> markable(new OMarkableInputStream(XMultiServiceFactoryRef()));
  Reference<OPipeImpl> pipe(new OPipeImpl(XMultiServiceFactoryRef()));
  Reference<test::ScriptedInputStream> foreign(new test::ScriptedInputStream(Bytes{}));
  Reference<ODataInputStream> data(new ODataInputStream(XMultiServiceFactoryRef()));
  EXPECT_EQ(OFastInput::of(static_cast<XInputStream*>(markable.get())), static_cast<OFastInput*>(markable.get()));
  EXPECT_EQ(OFastInput::of(static_cast<XInputStream*>(pipe.get())), static_cast<OFastInput*>(pipe.get()));
  EXPECT_EQ(OFastInput::of(static_cast<XInputStream*>(foreign.get())), nullptr);
  EXPECT_EQ(OFastInput::of(static_cast<XInputStream*>(data.get())), nullptr);
  EXPECT_EQ(OFastInput::of(static_cast<XInputStream*>(nullptr)), nullptr);
}

// ---- A source that re-chains the reader from inside its read
//
// From the moment the source sets the reader's source stream, every later
// request of the reader goes to the stream set, as on the literal path. Each
// case runs with the reader behind the markable stream directly and with a
// forwarding stream of foreign identity between them; the literal outcome is
// stated, and the direct one must equal it.

// A scripted source that runs `act` at its readBytes number `actAt` (from
// 1), before it hands out the bytes.
class ActingSource : public test::ScriptedInputStream {
 public:
  using ScriptedInputStream::ScriptedInputStream;
  INT32 readBytes(Sequence<BYTE>& data, INT32 count) override {
    if (++reads == actAt && act) act();
    return ScriptedInputStream::readBytes(data, count);
  }
  int actAt = 0;
  std::function<void()> act;
  int reads = 0;
};

// What a read gave and left: its result or exception kind, the calls that
// each source received and what each has left.
struct ReadOutcome {
  std::string result;
  std::string sourceCalls;
  std::string otherCalls;
  INT32 sourceLeft;
  INT32 otherLeft;
  friend bool operator==(const ReadOutcome&, const ReadOutcome&) = default;
};

void PrintTo(const ReadOutcome& o, std::ostream* out) {
  *out << "result '" << o.result << "' source: " << o.sourceCalls << "(left " << o.sourceLeft
       << ") other: " << o.otherCalls << "(left " << o.otherLeft << ")";
}

// Reads with `read` from `reader` behind a markable stream over `bytes`, the
// source re-chaining the reader to a source of `otherBytes` at its first
// readBytes; through a forwarding stream when `literal`.
ReadOutcome readRechained(bool literal, const XInterfaceRef& reader, const Bytes& bytes, const Bytes& otherBytes,
                          const std::function<std::string()>& read) {
  Reference<ActingSource> source(new ActingSource(bytes));
  Reference<test::ScriptedInputStream> other(new test::ScriptedInputStream(otherBytes));
  XInterfaceRef markable = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XActiveDataSinkRef(markable, kQuery)->setInputStream(XInputStreamRef(source.get()));
  XInputStreamRef next(markable, kQuery);
  if (literal) {
    XInterfaceRef forwarding(static_cast<OWeakObject*>(new test::Forwarding));
    XActiveDataSinkRef(forwarding, kQuery)->setInputStream(next);
    next = XInputStreamRef(forwarding, kQuery);
  }
  XActiveDataSinkRef(reader, kQuery)->setInputStream(next);
  source->actAt = 1;
  source->act = [&] { XActiveDataSinkRef(reader, kQuery)->setInputStream(XInputStreamRef(other.get())); };
  ReadOutcome outcome;
  try {
    outcome.result = read();
  } catch (const plin::OBaseException& e) {
    outcome.result = failure(e);
  }
  outcome.sourceCalls = test::calls(*source);
  outcome.otherCalls = test::calls(*other);
  outcome.sourceLeft = source->remaining();
  outcome.otherLeft = other->remaining();
  for (const XInterfaceRef& s : {markable, reader}) {
    XConnectableRef(s, kQuery)->setPredecessor(XConnectableRef());
    XConnectableRef(s, kQuery)->setSuccessor(XConnectableRef());
  }
  return outcome;
}

TEST(RechainedReader, AStringReadAfterTheSourceRechainsTheReaderComesFromTheNewSource) {
  const auto run = [](bool literal) {
    XInterfaceRef reader = ODataInputStream_CreateInstance(XMultiServiceFactoryRef());
    return readRechained(literal, reader, test::hex("0003 616263"), test::hex("414243"),
                         [&] { return XDataInputStreamRef(reader, kQuery)->readUTF().toUtf8(); });
  };
  // The header from the first source, each byte of the text from the other.
  const ReadOutcome literal = run(true);
  EXPECT_EQ(literal.result, "ABC");
  EXPECT_EQ(literal.sourceCalls, "readBytes(2) ");
  EXPECT_EQ(literal.otherCalls, "readBytes(1) readBytes(1) readBytes(1) ");
  EXPECT_EQ(literal.sourceLeft, 3);
  EXPECT_EQ(literal.otherLeft, 0);
  EXPECT_EQ(run(false), literal);
}

TEST(RechainedReader, ARecordHeaderReadAfterTheSourceRechainsTheReaderComesFromTheNewSource) {
  // A record of "Leaf" with a long of data; the other source holds the same
  // with its letters upper-cased.
  const Bytes record = test::hex("0010 00000001 0004 4C656166 00000004 00000007");
  const Bytes upper = test::hex("0010 00000001 0004 4C454146 00000004 00000007");
  const auto run = [&](bool literal) {
    Reference<TestServiceManager> services(new TestServiceManager);
    services->add(u"Leaf", [](const XObjectInputStreamRef& in, TestObject& self) { self.value = in->readLong(); });
    XInterfaceRef reader = OObjectInputStream_CreateInstance(services->ref());
    ReadOutcome outcome = readRechained(literal, reader, record, upper, [&] {
      const XPersistObjectRef object = XObjectInputStreamRef(reader, kQuery)->readObject();
      return object.is() ? "object " + std::to_string(test::asTestObject(object).value) : std::string("null");
    });
    TestObject::dropAllReferences();
    return outcome;
  };
  // H from the first source; the id, a name of one zero byte and L from the
  // other. The record began on the first chain and is not measured against
  // the other: it fails once its header is read, and nothing is skipped on
  // either source.
  const ReadOutcome literal = run(true);
  EXPECT_EQ(literal.result, "!NotConnectedException (the stream was chained anew in the middle of a record)");
  EXPECT_EQ(literal.sourceCalls, "readBytes(2) ");
  EXPECT_EQ(literal.otherCalls, "readBytes(4) readBytes(2) readBytes(1) readBytes(4) ");
  EXPECT_EQ(literal.sourceLeft, 18);
  EXPECT_EQ(literal.otherLeft, 9);
  EXPECT_EQ(run(false), literal);
}

}  // namespace
}  // namespace stm
