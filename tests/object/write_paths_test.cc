// The write side's internal paths between the library's own streams against
// the public calls they stand for, and what a failed record leaves.
//
// Every script runs twice: through object stream → markable stream → sink,
// where the fast paths apply, and with a transparent forwarding stream of
// foreign identity before and after the markable stream, which forces every
// step to be a public call. Each writeBytes that reaches the sink (its bytes
// and so the chunking), each exception (kind and message) and the bytes that
// closeOutput delivers must be the same. The data stream's scripts do the
// same with marks that the caller makes on the markable stream.
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <ostream>
#include <string>
#include <vector>

#include "data/data_output.h"
#include "frame/fast_output.h"
#include "markable/markable_output.h"
#include "object/object_output.h"
#include "support/persist_doubles.h"
#include "support/stream_doubles.h"

namespace stm {
namespace {

using test::Bytes;
using test::RecordingOutputStream;
using test::TestObject;

// Passes every call on to the stream set, one to one; offers
// XActiveDataSource so that an object stream's search walks through it.
class Forwarder : public XOutputStream, public XActiveDataSource, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XOutputStream, XActiveDataSource>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  void writeBytes(const Sequence<BYTE>& data) override {
    ++calls;
    writes.push_back(test::bytes(data));
    next->writeBytes(data);
  }
  void flush() override { next->flush(); }
  void closeOutput() override { next->closeOutput(); }
  void setOutputStream(const XOutputStreamRef& stream) override { next = stream; }
  XOutputStreamRef getOutputStream() override { return next; }

  XOutputStreamRef next;
  int calls = 0;
  std::vector<Bytes> writes;  // the bytes of each writeBytes
};

// A markable stream of foreign identity: every call goes on to an own
// markable stream inside it.
class ForeignMarkable : public XOutputStream, public XMarkableStream, public OWeakObject {
 public:
  explicit ForeignMarkable(const XOutputStreamRef& next) { inner->setOutputStream(next); }
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XOutputStream, XMarkableStream>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  void writeBytes(const Sequence<BYTE>& data) override { inner->writeBytes(data); }
  void flush() override { inner->flush(); }
  void closeOutput() override { inner->closeOutput(); }
  INT32 createMark() override { return inner->createMark(); }
  void deleteMark(INT32 mark) override { inner->deleteMark(mark); }
  void jumpToMark(INT32 mark) override { inner->jumpToMark(mark); }
  void jumpToFurthest() override { inner->jumpToFurthest(); }
  INT32 offsetToMark(INT32 mark) override { return inner->offsetToMark(mark); }

  Reference<OMarkableOutputStream> inner{new OMarkableOutputStream(XMultiServiceFactoryRef())};
};

enum class Layout { kDirect, kForwarded, kForeignMarkable };

// A writer chained to a recording sink in one of the layouts.
struct Chain {
  explicit Chain(Layout layout) {
    XOutputStreamRef sinkRef(sink.get());
    XOutputStreamRef first;
    if (layout == Layout::kForeignMarkable) {
      first = XOutputStreamRef(new ForeignMarkable(sinkRef));
    } else {
      markable->setOutputStream(sinkRef);
      first = XOutputStreamRef(markable.get());
      if (layout == Layout::kForwarded) {
        after->setOutputStream(sinkRef);
        markable->setOutputStream(XOutputStreamRef(after.get()));
        before->setOutputStream(XOutputStreamRef(markable.get()));
        first = XOutputStreamRef(before.get());
      }
    }
    firstStream = first;
    objects->setOutputStream(first);
    data->setOutputStream(first);
  }
  // Chain links are counted both ways: clear them so that the streams go.
  ~Chain() {
    for (XConnectableRef c :
         {XConnectableRef(objects.get()), XConnectableRef(data.get()), XConnectableRef(markable.get())}) {
      c->setPredecessor(XConnectableRef());
      c->setSuccessor(XConnectableRef());
    }
  }

  Reference<RecordingOutputStream> sink{new RecordingOutputStream};
  Reference<OMarkableOutputStream> markable{new OMarkableOutputStream(XMultiServiceFactoryRef())};
  Reference<Forwarder> before{new Forwarder};
  Reference<Forwarder> after{new Forwarder};
  Reference<OObjectOutputStream> objects{new OObjectOutputStream(XMultiServiceFactoryRef())};
  Reference<ODataOutputStream> data{new ODataOutputStream(XMultiServiceFactoryRef())};
  XOutputStreamRef firstStream;
};

// A step of a script, on the chain's streams.
using Step = std::function<void(Chain&)>;

// What a script did: each step's exception ("" for none), each write that
// reached the sink before the close, and what the close added.
struct Outcome {
  std::vector<std::string> failures;
  std::vector<Bytes> writes;
  std::vector<Bytes> closeWrites;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome run(Layout layout, const std::vector<Step>& steps) {
  Chain chain(layout);
  Outcome outcome;
  auto attempt = [&](const Step& step) {
    try {
      step(chain);
      return std::string();
    } catch (const Exception& e) {
      return std::string(e.kindName()) + ":" + e.Message.toUtf8() + (e.Cause.empty() ? "" : " (" + e.Cause + ")");
    }
  };
  for (const Step& step : steps) outcome.failures.push_back(attempt(step));
  outcome.writes = chain.sink->writes;
  chain.sink->failWriteNumber.reset();
  outcome.failures.push_back(attempt([](Chain& c) { c.firstStream->closeOutput(); }));
  outcome.closeWrites.assign(chain.sink->writes.begin() + static_cast<std::ptrdiff_t>(outcome.writes.size()),
                             chain.sink->writes.end());
  TestObject::dropAllReferences();
  return outcome;
}

// ---- Objects and their data

XPersistObjectRef object(std::u16string name, TestObject::Write write) {
  return (new TestObject(std::move(name), std::move(write)))->ref();
}

std::u16string repeated(char16_t unit, size_t count) { return std::u16string(count, unit); }

// Every kind of value, strings of each unit width and both header forms.
void writeValues(const XObjectOutputStreamRef& out) {
  out->writeBoolean(2);
  out->writeByte(0x81);
  out->writeChar(u'\u20AC');
  out->writeShort(-2);
  out->writeLong(258);
  out->writeFloat(1.0f);
  out->writeDouble(-2.5);
  out->writeUTF(OUString(u"abcdefgh"));
  out->writeUTF(OUString(u"A\u00E9\u20AC\0z\U0001F600", 7));
  out->writeUTF(OUString());
  out->writeUTF(OUString(repeated(u'\u0800', 21845)));  // 65535 bytes: the long header
  out->writeUTF(OUString(repeated(u'A', 65534)));       // the largest short header
}

// A node that writes a value, a label and the objects given.
XPersistObjectRef node(INT32 value, std::vector<XPersistObjectRef>* next = nullptr) {
  return object(u"test.Node", [value, next](const XObjectOutputStreamRef& out, TestObject&) {
    out->writeLong(value);
    out->writeUTF(OUString(u"n" + std::u16string(7, static_cast<char16_t>(u'0' + value % 10))));
    if (next != nullptr) {
      for (const XPersistObjectRef& o : *next) out->writeObject(o);
    }
  });
}

Step writeObject(XPersistObjectRef o) {
  return [o](Chain& c) { c.objects->writeObject(o); };
}

struct Script {
  const char* name;
  std::function<std::vector<Step>()> make;
  // False for scripts that touch the chain's own markable stream or fail a
  // record: a foreign markable stream keeps a failed record's marks.
  bool sameWithForeignMarkable = true;
};

const std::vector<Script>& objectScripts() {
  static const std::vector<Script> scripts = {
      {"NullNewAndBackReference",
       [] {
         XPersistObjectRef a =
             object(u"test.Values", [](const XObjectOutputStreamRef& out, TestObject&) { writeValues(out); });
         XPersistObjectRef b = object(u"test.\u00DCn\u00EF\u20AC\u0000", {});
         return std::vector<Step>{writeObject(XPersistObjectRef()), writeObject(a), writeObject(a), writeObject(b),
                                  writeObject(b)};
       }},
      {"MarkableStreamWithoutNextStream",
       [] {
         return std::vector<Step>{[](Chain& c) { c.markable->setOutputStream(XOutputStreamRef()); },
                                  writeObject(node(14)),
                                  writeObject(XPersistObjectRef()),
                                  [](Chain& c) { c.objects->setOutputStream(c.firstStream); },
                                  [](Chain& c) { c.markable->setOutputStream(XOutputStreamRef(c.sink.get())); },
                                  writeObject(node(15))};
       },
       false},
      {"SharingAndCycle",
       [] {
         auto* children = new std::vector<XPersistObjectRef>;
         XPersistObjectRef b = node(2);
         XPersistObjectRef a = node(1, children);
         children->push_back(b);
         children->push_back(a);
         children->push_back(XPersistObjectRef());
         children->push_back(b);
         return std::vector<Step>{writeObject(a), writeObject(b), [children](Chain&) { delete children; }};
       }},
      {"ValuesBetweenRecordsPassThrough",
       [] {
         return std::vector<Step>{[](Chain& c) { writeValues(XObjectOutputStreamRef(c.objects.get())); },
                                  writeObject(node(3)), [](Chain& c) { c.objects->writeLong(7); }};
       }},
      {"MarksMadeByTheObject",
       [] {
         XPersistObjectRef a = object(u"test.Marks", [](const XObjectOutputStreamRef& out, TestObject&) {
           XMarkableStreamRef marks(out, kQuery);
           INT32 m = marks->createMark();
           out->writeLong(0);
           out->writeUTF(OUString(u"text"));
           INT32 length = marks->offsetToMark(m);
           marks->jumpToMark(m);
           out->writeLong(length);
           marks->jumpToFurthest();
           marks->deleteMark(m);
         });
         return std::vector<Step>{writeObject(a)};
       }},
      {"ObjectDeletesItsRecordsLengthMark",
       [] {
         // The marks are numbered in the order made: the length mark of the
         // object's record is the one before the object's own.
         XPersistObjectRef inner = object(u"test.Marks", [](const XObjectOutputStreamRef& out, TestObject&) {
           XMarkableStreamRef marks(out, kQuery);
           const INT32 own = marks->createMark();
           marks->deleteMark(own);
           marks->deleteMark(own - 1);
         });
         XPersistObjectRef outer = object(u"test.Level", [inner](const XObjectOutputStreamRef& out, TestObject&) {
           out->writeLong(1);
           out->writeObject(inner);
         });
         return std::vector<Step>{writeObject(outer), writeObject(node(21)),
                                  [](Chain& c) { c.objects->setOutputStream(c.firstStream); }, writeObject(node(22))};
       },
       false},
      {"CallerMarkHoldsRecords",
       [] {
         auto mark = std::make_shared<INT32>();
         return std::vector<Step>{[mark](Chain& c) { *mark = c.objects->createMark(); },
                                  [](Chain& c) { c.objects->writeShort(5); }, writeObject(node(4)),
                                  writeObject(node(5)), [mark](Chain& c) { c.objects->deleteMark(*mark); }};
       }},
      {"RecordsWithoutObjectUseUpTheirMarkIds",
       [] {
         auto mark = std::make_shared<INT32>();
         XPersistObjectRef a = node(20);
         // Held behind the caller's mark, then with nothing held: the
         // records' marks show in the id of the next mark made.
         auto nextId = [](Chain& c) {
           const INT32 m = c.objects->createMark();
           c.objects->writeLong(m);
           c.objects->deleteMark(m);
         };
         return std::vector<Step>{[mark](Chain& c) { *mark = c.objects->createMark(); },
                                  writeObject(XPersistObjectRef()),
                                  writeObject(a),
                                  writeObject(a),
                                  nextId,
                                  [mark](Chain& c) { c.objects->deleteMark(*mark); },
                                  writeObject(a),
                                  writeObject(XPersistObjectRef()),
                                  nextId};
       }},
      {"CallerJumpsBackBeforeARecord",
       [] {
         auto mark = std::make_shared<INT32>();
         return std::vector<Step>{[mark](Chain& c) { *mark = c.objects->createMark(); },
                                  [](Chain& c) { c.objects->writeLong(1); },
                                  [](Chain& c) { c.objects->writeLong(2); },
                                  [mark](Chain& c) { c.objects->jumpToMark(*mark); },
                                  [mark](Chain& c) { c.objects->deleteMark(*mark); },
                                  writeObject(node(6)),
                                  writeObject(XPersistObjectRef()),
                                  [](Chain& c) { c.objects->jumpToFurthest(); },
                                  writeObject(node(16))};
       },
       // Only the library's own markable stream can tell that its write
       // position lies behind held bytes.
       false},
      {"NeighbourRefusesTheRelease",
       [] {
         return std::vector<Step>{[](Chain& c) { c.sink->failWriteNumber = 1; }, writeObject(node(7)),
                                  writeObject(node(8))};
       }},
      {"NeighbourRefusesAValueBetweenRecords",
       [] {
         return std::vector<Step>{[](Chain& c) { c.sink->failWriteNumber = 2; },
                                  [](Chain& c) { c.objects->writeLong(1); }, [](Chain& c) { c.objects->writeLong(2); },
                                  writeObject(node(9))};
       }},
  };
  return scripts;
}

// Failures inside write at several depths; what follows them.
std::vector<Step> failingAt(int depth, bool swallowed) {
  std::function<XPersistObjectRef(int)> level = [&level, depth, swallowed](int d) -> XPersistObjectRef {
    if (d == depth) {
      return object(u"test.Failing", [](const XObjectOutputStreamRef& out, TestObject&) {
        out->writeLong(1);
        throw WrongFormatException(OUString(u"from write"), XInterfaceRef());
      });
    }
    XPersistObjectRef inner = level(d + 1);
    return object(u"test.Level", [inner, swallowed](const XObjectOutputStreamRef& out, TestObject&) {
      out->writeLong(2);
      if (!swallowed) {
        out->writeObject(inner);
        return;
      }
      try {
        out->writeObject(inner);
      } catch (const Exception&) {
      }
    });
  };
  XPersistObjectRef failing = level(1);
  XPersistObjectRef fine = node(10);
  return {writeObject(fine),
          writeObject(failing),
          writeObject(fine),
          writeObject(node(11)),
          [](Chain& c) { c.objects->writeLong(3); },
          [](Chain& c) { c.objects->setOutputStream(c.firstStream); },
          writeObject(fine),
          writeObject(failing),
          [](Chain& c) { c.objects->setOutputStream(c.firstStream); },
          writeObject(node(12))};
}

class ObjectPaths : public testing::TestWithParam<Script> {};

TEST_P(ObjectPaths, FastChainMatchesTheForwardedChain) {
  const Outcome fast = run(Layout::kDirect, GetParam().make());
  const Outcome literal = run(Layout::kForwarded, GetParam().make());
  EXPECT_EQ(fast, literal);
  EXPECT_FALSE(fast.writes.empty() && fast.closeWrites.empty());
}

INSTANTIATE_TEST_SUITE_P(Scripts, ObjectPaths, testing::ValuesIn(objectScripts()),
                         [](const testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

class ForeignMarkablePaths : public testing::TestWithParam<Script> {};

TEST_P(ForeignMarkablePaths, SeeTheSameBytesAsTheFastChain) {
  EXPECT_EQ(run(Layout::kForeignMarkable, GetParam().make()), run(Layout::kDirect, GetParam().make()));
}

std::vector<Script> scriptsWithoutFailedRecords() {
  std::vector<Script> out;
  for (const Script& s : objectScripts()) {
    if (s.sameWithForeignMarkable) out.push_back(s);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Scripts, ForeignMarkablePaths, testing::ValuesIn(scriptsWithoutFailedRecords()),
                         [](const testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

// ---- Recognition

TEST(OwnStream, RecognisesOnlyTheLibrarysOwnMarkableStream) {
  Reference<OMarkableOutputStream> own(new OMarkableOutputStream(XMultiServiceFactoryRef()));
  OFastOutput* const entry = own.get();
  EXPECT_EQ(OFastOutput::of(static_cast<XOutputStream*>(own.get())), entry);
  EXPECT_EQ(OFastOutput::of(static_cast<XMarkableStream*>(own.get())), entry);
  // Through any interface of a foreign object, also one that wraps ours.
  Reference<ForeignMarkable> foreign(new ForeignMarkable(XOutputStreamRef()));
  EXPECT_EQ(OFastOutput::of(static_cast<XOutputStream*>(foreign.get())), nullptr);
  EXPECT_EQ(OFastOutput::of(static_cast<XMarkableStream*>(foreign.get())), nullptr);
  Reference<Forwarder> forwarder(new Forwarder);
  EXPECT_EQ(OFastOutput::of(static_cast<XOutputStream*>(forwarder.get())), nullptr);
  EXPECT_EQ(OFastOutput::of(static_cast<XOutputStream*>(nullptr)), nullptr);
  // A data stream is no byte receiver of the library's.
  Reference<ODataOutputStream> data(new ODataOutputStream(XMultiServiceFactoryRef()));
  EXPECT_EQ(OFastOutput::of(static_cast<XOutputStream*>(data.get())), nullptr);
}

// ---- Failed records

std::string refused() { return std::string("NotConnectedException: (") + OObjectOutputStream::kRefusedCause + ")"; }

TEST(FailedRecord, EachDepthIsForgottenAndRefusedUntilChainedAnew) {
  for (int depth : {1, 2, 3}) {
    SCOPED_TRACE(depth);
    const Outcome fast = run(Layout::kDirect, failingAt(depth, false));
    EXPECT_EQ(fast, run(Layout::kForwarded, failingAt(depth, false)));
    const std::string failure = "WrongFormatException:from write";
    EXPECT_EQ(fast.failures,
              (std::vector<std::string>{"", failure, refused(), refused(), refused(), "", "", failure, "", "", ""}));
    // Only the whole records: the first, the back reference after chaining
    // anew, and the last; nothing of a failed one, not even on close.
    ASSERT_EQ(fast.writes.size(), 3u);
    EXPECT_EQ(fast.writes[1], test::hex("000C 0000 0001 0000 00000000"));
    EXPECT_TRUE(fast.closeWrites.empty());
    // Ids are never handed out twice: the first failed record took 2 to
    // depth + 1, the second the next depth, so the last node gets 2 depth + 2.
    EXPECT_EQ(fast.writes[2][5], static_cast<BYTE>(2 * depth + 2));
  }
}

TEST(FailedRecord, AFailureThatTheObjectSwallowsStillRefusesItsRecord) {
  for (int depth : {2, 3}) {
    SCOPED_TRACE(depth);
    const Outcome fast = run(Layout::kDirect, failingAt(depth, true));
    EXPECT_EQ(fast, run(Layout::kForwarded, failingAt(depth, true)));
    EXPECT_EQ(fast.failures[1], refused());
    ASSERT_EQ(fast.writes.size(), 3u);
    EXPECT_TRUE(fast.closeWrites.empty());
  }
}

TEST(FailedRecord, ANeighbourFailingInsideARecordFailsTheStream) {
  // A value inside the object's data fails because the markable stream has
  // lost its next stream.
  auto steps = [] {
    XPersistObjectRef a = object(u"test.Writer", [](const XObjectOutputStreamRef& out, TestObject&) {
      out->writeLong(1);
      XActiveDataSourceRef source(out, kQuery);
      // The markable stream loses its next stream: its next write fails.
      XActiveDataSourceRef markable(source->getOutputStream(), kQuery);
      markable->setOutputStream(XOutputStreamRef());
      out->writeLong(2);
    });
    return std::vector<Step>{writeObject(a), writeObject(node(13))};
  };
  const Outcome fast = run(Layout::kDirect, steps());
  const std::string unchained = "NotConnectedException: (no output stream is set)";
  EXPECT_EQ(fast.failures, (std::vector<std::string>{unchained, refused(), unchained}));
  EXPECT_TRUE(fast.writes.empty());
}

TEST(FailedRecord, AForeignMarkableStreamKeepsTheFailedRecordsMarks) {
  const Outcome foreign = run(Layout::kForeignMarkable, failingAt(1, false));
  EXPECT_EQ(foreign.failures[1], "WrongFormatException:from write");
  EXPECT_EQ(foreign.failures[2], refused());
  // Its marks hold every later byte until the close delivers them all.
  EXPECT_EQ(foreign.writes.size(), 1u);
  EXPECT_EQ(foreign.closeWrites.size(), 1u);
}

// An object that sets the stream it already has as its output again, by
// identity the same stream: that changes nothing, so it neither rescues its
// record after swallowing a nested failure nor keeps a failure of its own
// from failing the stream.
TEST(FailedRecord, SettingTheSameStreamAgainInsideWriteDoesNotEndTheFailedState) {
  const auto setSame = [](const XObjectOutputStreamRef& out) {
    XActiveDataSourceRef source(out, kQuery);
    source->setOutputStream(source->getOutputStream());
  };
  struct Case {
    const char* what;
    TestObject::Write write;
    std::string failure;
    BYTE nextId;  // the id of the record written after chaining anew
  };
  const Case cases[] = {
      {"after swallowing a nested failure",
       [setSame](const XObjectOutputStreamRef& out, TestObject&) {
         out->writeLong(2);
         try {
           out->writeObject(object(u"test.Failing", [](const XObjectOutputStreamRef& inner, TestObject&) {
             inner->writeLong(1);
             throw WrongFormatException(OUString(u"from write"), XInterfaceRef());
           }));
         } catch (const Exception&) {
         }
         setSame(out);
       },
       refused(), 3},
      {"then failing",
       [setSame](const XObjectOutputStreamRef& out, TestObject&) {
         out->writeLong(2);
         setSame(out);
         throw WrongFormatException(OUString(u"from write"), XInterfaceRef());
       },
       "WrongFormatException:from write", 2},
  };
  for (const Case& c : cases) {
    for (Layout layout : {Layout::kDirect, Layout::kForwarded, Layout::kForeignMarkable}) {
      SCOPED_TRACE(std::string(c.what) + ", layout " + std::to_string(static_cast<int>(layout)));
      const Outcome outcome =
          run(layout, {writeObject(object(u"test.SetsSame", c.write)), writeObject(node(1)),
                       [](Chain& chain) { chain.objects->setOutputStream(XOutputStreamRef()); },
                       [](Chain& chain) { chain.objects->setOutputStream(chain.firstStream); }, writeObject(node(2))});
      EXPECT_EQ(outcome.failures, (std::vector<std::string>{c.failure, refused(), "", "", "", ""}));
      // Nothing of the failed record: the next stream gets the last one only.
      if (layout != Layout::kForeignMarkable) {
        ASSERT_EQ(outcome.writes.size(), 1u);
        EXPECT_EQ(outcome.writes[0][5], c.nextId);  // ids are not handed out twice
        EXPECT_TRUE(outcome.closeWrites.empty());
      }
    }
  }
}

// An object that closes its stream, chains the markable stream to a second
// sink, sets it as its output again and makes a mark there: its record is
// not completed on the new chain, and the object's own mark stays.
TEST(FailedRecord, ARecordIsNotCompletedOnAChainSetUpByItsOwnObject) {
  for (Layout layout : {Layout::kDirect, Layout::kForwarded}) {
    SCOPED_TRACE(static_cast<int>(layout));
    Reference<RecordingOutputStream> second(new RecordingOutputStream);
    auto objectMark = std::make_shared<INT32>(-1);
    const Step closesAndRechains = [second, objectMark](Chain& chain) {
      Chain* at = &chain;
      chain.objects->writeObject(
          object(u"test.Rechains", [at, second, objectMark](const XObjectOutputStreamRef& out, TestObject&) {
            XActiveDataSourceRef source(out, kQuery);
            const XOutputStreamRef kept = source->getOutputStream();
            out->closeOutput();
            at->markable->setOutputStream(XOutputStreamRef(second.get()));
            source->setOutputStream(kept);
            *objectMark = XMarkableStreamRef(out, kQuery)->createMark();
            out->writeLong(0x2A);
          }));
    };
    const Outcome outcome = run(layout, {closesAndRechains, [objectMark](Chain& chain) {
                                           // The object's mark holds its long.
                                           EXPECT_EQ(chain.markable->offsetToMark(*objectMark), 4);
                                           chain.markable->deleteMark(*objectMark);
                                         }});
    EXPECT_EQ(outcome.failures,
              (std::vector<std::string>{
                  "NotConnectedException: (the stream was chained anew in the middle of a record)", "", ""}));
    EXPECT_EQ(second->all(), test::hex("0000002A"));
  }
}

// An object that gives no identity, or an empty service name (whose record
// would read back as a back reference), is refused before anything is
// written: the stream goes on as if the call had not been made.
TEST(RefusedObject, NoIdentityOrAnEmptyServiceNameIsRefusedBeforeAnythingIsWritten) {
  class Faceless : public TestObject {
   public:
    Faceless() : TestObject(u"test.Faceless") {}
    XInterface* getImplementation() override { return nullptr; }
  };
  struct Case {
    const char* what;
    std::function<XPersistObjectRef()> make;
    std::string failure;
  };
  const Case cases[] = {
      {"no identity", [] { return (new Faceless)->ref(); },
       "IllegalArgumentException: (the object to write gives no identity: its getImplementation returned null)"},
      {"empty service name", [] { return object(u"", {}); },
       "WrongFormatException: (the object's service name is empty: its record would read back as a back "
       "reference)"},
  };
  for (const Case& c : cases) {
    for (Layout layout : {Layout::kDirect, Layout::kForwarded, Layout::kForeignMarkable}) {
      SCOPED_TRACE(std::string(c.what) + ", layout " + std::to_string(static_cast<int>(layout)));
      XPersistObjectRef first = node(1);
      const Outcome refused =
          run(layout, {writeObject(first), writeObject(c.make()), writeObject(node(2)), writeObject(first)});
      EXPECT_EQ(refused.failures, (std::vector<std::string>{"", c.failure, "", "", ""}));
      const Outcome without = run(layout, {writeObject(first), writeObject(node(2)), writeObject(first)});
      EXPECT_EQ(refused.writes, without.writes);
      EXPECT_EQ(refused.closeWrites, without.closeWrites);
    }
  }
}

// ---- A record written while the caller has jumped back

// An object that makes a mark, writes `written` bytes of data, jumps back to
// the mark and writes `over` bytes there, then leaves.
XPersistObjectRef leavesBehind(int written, int over) {
  return object(u"test.JumpsBack", [written, over](const XObjectOutputStreamRef& out, TestObject&) {
    XMarkableStreamRef marks(out, kQuery);
    const INT32 mark = marks->createMark();
    for (int i = 0; i < written; ++i) out->writeByte(0xEE);
    marks->jumpToMark(mark);
    for (int i = 0; i < over; ++i) out->writeByte(0x11);
    marks->deleteMark(mark);
  });
}

TEST(JumpedBack, ARecordBehindHeldBytesIsRefusedBeforeAnythingIsWritten) {
  for (Layout layout : {Layout::kDirect, Layout::kForwarded}) {
    SCOPED_TRACE(static_cast<int>(layout));
    auto mark = std::make_shared<INT32>();
    const std::vector<Step> steps{
        [mark](Chain& c) { *mark = c.objects->createMark(); }, [](Chain& c) { c.objects->writeLong(0x01020304); },
        [mark](Chain& c) { c.objects->jumpToMark(*mark); }, writeObject(node(6)),
        // Refused, not failed: the stream goes on.
        [](Chain& c) { c.objects->writeShort(0x0A0B); }, [](Chain& c) { c.objects->jumpToFurthest(); },
        [mark](Chain& c) { c.objects->deleteMark(*mark); }, writeObject(XPersistObjectRef())};
    const Outcome outcome = run(layout, steps);
    const std::string behind =
        "WrongFormatException: (the write position lies behind held bytes (a jump back to a mark): a record there "
        "would not read back)";
    EXPECT_EQ(outcome.failures, (std::vector<std::string>{"", "", "", behind, "", "", "", "", ""}));
    // The caller's bytes as it patched them, then the null record: nothing
    // of the refused record, and its id was not used.
    ASSERT_EQ(outcome.writes.size(), 2u);
    EXPECT_EQ(outcome.writes[0], test::hex("0A0B 0304"));
    EXPECT_EQ(outcome.writes[1], test::hex("000C 00000000 0000 00000000"));
  }
}

TEST(JumpedBack, AnObjectThatLeavesItsDataBehindHeldBytesFailsItsRecord) {
  // Two bytes overwritten, three left behind the write position: the record
  // would end before them and they would follow it.
  const std::vector<Step> steps{writeObject(leavesBehind(5, 2)), writeObject(node(7))};
  const Outcome fast = run(Layout::kDirect, steps);
  EXPECT_EQ(fast, run(Layout::kForwarded, {writeObject(leavesBehind(5, 2)), writeObject(node(7))}));
  EXPECT_EQ(
      fast.failures,
      (std::vector<std::string>{
          "WrongFormatException: (the object of the record with id 1 left the write position behind bytes it wrote)",
          refused(), ""}));
  EXPECT_TRUE(fast.writes.empty());
  EXPECT_TRUE(fast.closeWrites.empty());
  // Written over to its end, the data reads back: the record is whole.
  const Outcome whole = run(Layout::kDirect, {writeObject(leavesBehind(2, 2))});
  EXPECT_EQ(whole.failures, (std::vector<std::string>{"", ""}));
  ASSERT_EQ(whole.writes.size(), 1u);
  const Bytes& record = whole.writes[0];
  // 14-byte header ("test.JumpsBack" is 14 bytes long), L = 2, then 11 11.
  ASSERT_EQ(record.size(), 2u + 4 + 2 + 14 + 4 + 2);
  EXPECT_EQ(Bytes(record.end() - 6, record.end()), test::hex("00000002 1111"));
}

// ---- Data stream: strings and values into a markable stream holding marks

struct DataScript {
  const char* name;
  std::vector<Step> steps;
};

Step mark(std::shared_ptr<INT32> id) {
  return [id](Chain& c) { *id = c.markable->createMark(); };
}

std::vector<DataScript> dataScripts() {
  auto m = std::make_shared<INT32>();
  auto n = std::make_shared<INT32>();
  auto utf = [](std::u16string s) { return Step([s](Chain& c) { c.data->writeUTF(OUString(s)); }); };
  Step values = [](Chain& c) {
    c.data->writeLong(-1);
    c.data->writeDouble(1.0);
    c.data->writeBoolean(0);
  };
  return {
      {"PassingThrough", {utf(u"ab\u00E9"), values}},
      {"MarkAtZero",
       {mark(m), utf(u"abcdefgh"), utf(repeated(u'\u07FF', 40000)), values,
        [m](Chain& c) { c.markable->deleteMark(*m); }}},
      {"MarkAfterHeldBytes",
       {mark(m), values, mark(n), [m](Chain& c) { c.markable->deleteMark(*m); }, utf(u"x\u0800y"), values,
        [n](Chain& c) { c.markable->deleteMark(*n); }}},
      {"JumpedBackWithoutMarks",
       {mark(m), utf(u"abcdefgh"), [m](Chain& c) { c.markable->jumpToMark(*m); },
        [m](Chain& c) { c.markable->deleteMark(*m); }, utf(u"XY"), values, utf(u"\u0000z")}},
      {"ReleaseRefused",
       {[](Chain& c) { c.sink->failWriteNumber = 2; }, mark(m), values, [m](Chain& c) { c.markable->jumpToMark(*m); },
        [m](Chain& c) { c.markable->deleteMark(*m); }, utf(u"abc"), values}},
      {"Unchained", {mark(m), [](Chain& c) { c.markable->setOutputStream(XOutputStreamRef()); }, utf(u"a"), values}},
  };
}

TEST(DataPaths, FastChainMatchesTheForwardedChain) {
  const std::vector<DataScript> fast = dataScripts();
  const std::vector<DataScript> literal = dataScripts();
  for (size_t i = 0; i < fast.size(); ++i) {
    SCOPED_TRACE(fast[i].name);
    // Each data script gets the markable stream directly after the data stream.
    auto direct = [](Chain& c) { c.data->setOutputStream(XOutputStreamRef(c.markable.get())); };
    std::vector<Step> a{direct};
    a.insert(a.end(), fast[i].steps.begin(), fast[i].steps.end());
    std::vector<Step> b{direct};
    b.insert(b.end(), literal[i].steps.begin(), literal[i].steps.end());
    const Outcome viaOwn = run(Layout::kDirect, a);
    // The same with a forwarding stream between data and markable stream.
    std::vector<Step> c{[](Chain& chain) {
      chain.before->setOutputStream(XOutputStreamRef(chain.markable.get()));
      chain.data->setOutputStream(XOutputStreamRef(chain.before.get()));
    }};
    c.insert(c.end(), literal[i].steps.begin(), literal[i].steps.end());
    EXPECT_EQ(viaOwn, run(Layout::kDirect, c));
  }
}

// ---- Neighbours that re-chain the writer from inside their calls
//
// A sink or a persistable object may set the writer's next stream while the
// writer is calling it. From then on each byte goes where the literal path
// sends it: to the stream set at the moment of its write. Each case runs on
// the direct chain (writer → markable stream → sink) and on the literal one
// (a forwarding stream of foreign identity between writer and markable
// stream); the literal outcome is stated, and the direct one must equal it.

// A sink that runs `act` at its writeBytes number `actAt` (from 1), before it
// takes the bytes as the recording sink does.
class ActingSink : public RecordingOutputStream {
 public:
  void writeBytes(const Sequence<BYTE>& data) override {
    if (++calls == actAt && act) act();
    RecordingOutputStream::writeBytes(data);
  }
  int actAt = 0;
  std::function<void()> act;
  int calls = 0;
};

// An object that runs `onName` inside getServiceName.
class NamingObject : public TestObject {
 public:
  NamingObject(std::function<void()> onName, Write onWrite)
      : TestObject(u"Leaf", std::move(onWrite)), onName(std::move(onName)) {}
  OUString getServiceName() override {
    if (onName) onName();
    return TestObject::getServiceName();
  }
  std::function<void()> onName;
};

// A writer (an object or a data output stream) chained to a markable stream
// and an acting sink, directly or through a forwarder; another sink and a
// tap for the acts to chain in.
struct ActingChain {
  ActingChain(bool literal, bool objects)
      : writer(objects ? OObjectOutputStream_CreateInstance(XMultiServiceFactoryRef())
                       : ODataOutputStream_CreateInstance(XMultiServiceFactoryRef())) {
    XActiveDataSourceRef(markable, kQuery)->setOutputStream(XOutputStreamRef(sink.get()));
    XOutputStreamRef next(markable, kQuery);
    if (literal) {
      forwarder->setOutputStream(next);
      next = XOutputStreamRef(forwarder.get());
    }
    XActiveDataSourceRef(writer, kQuery)->setOutputStream(next);
  }
  ~ActingChain() {
    for (const XInterfaceRef& s : {writer, markable}) {
      XConnectableRef(s, kQuery)->setPredecessor(XConnectableRef());
      XConnectableRef(s, kQuery)->setSuccessor(XConnectableRef());
    }
    TestObject::dropAllReferences();
  }

  // Sets the writer's next stream to `to`.
  void rechainWriter(const XOutputStreamRef& to) { XActiveDataSourceRef(writer, kQuery)->setOutputStream(to); }
  // Sets it to the tap, in front of the stream it has now.
  void rechainWriterToTap() {
    tap->setOutputStream(XActiveDataSourceRef(writer, kQuery)->getOutputStream());
    rechainWriter(XOutputStreamRef(tap.get()));
  }
  XObjectOutputStreamRef objects() const { return XObjectOutputStreamRef(writer, kQuery); }
  XMarkableStreamRef marks() const { return XMarkableStreamRef(writer, kQuery); }

  XInterfaceRef writer;
  XInterfaceRef markable = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
  Reference<Forwarder> forwarder{new Forwarder};
  Reference<ActingSink> sink{new ActingSink};
  Reference<RecordingOutputStream> other{new RecordingOutputStream};
  Reference<Forwarder> tap{new Forwarder};
};

// What a case left: the failure of each step ("" for none, else the kind),
// and the writes that each stream received, the markable stream closed.
struct Acted {
  std::vector<std::string> failures;
  std::vector<Bytes> sink;
  std::vector<Bytes> other;
  std::vector<Bytes> tap;
  friend bool operator==(const Acted&, const Acted&) = default;
};

void PrintTo(const Acted& acted, std::ostream* out) {
  const auto list = [&](const char* name, const std::vector<Bytes>& writes) {
    *out << " " << name << ":";
    for (const Bytes& w : writes) {
      *out << " |";
      for (BYTE b : w) *out << ' ' << std::hex << std::setw(2) << std::setfill('0') << int{b} << std::dec;
    }
  };
  *out << "failures:";
  for (const std::string& f : acted.failures) *out << " '" << f << "'";
  list("sink", acted.sink);
  list("other", acted.other);
  list("tap", acted.tap);
}

Acted act(bool literal, bool objects, const std::function<void(ActingChain&)>& setUp,
          const std::vector<std::function<void(ActingChain&)>>& steps) {
  ActingChain chain(literal, objects);
  setUp(chain);
  Acted acted;
  for (const auto& step : steps) {
    try {
      step(chain);
      acted.failures.emplace_back();
    } catch (const Exception& e) {
      acted.failures.emplace_back(e.kindName());
    }
  }
  chain.sink->failWriteNumber.reset();
  chain.sink->act = nullptr;
  XOutputStreamRef(chain.markable, kQuery)->closeOutput();
  acted.sink = chain.sink->writes;
  acted.other = chain.other->writes;
  acted.tap = chain.tap->writes;
  return acted;
}

std::vector<Bytes> writes(const std::vector<std::string>& each) {
  std::vector<Bytes> out;
  for (const std::string& w : each) out.push_back(test::hex(w));
  return out;
}

TEST(RechainedWriter, AnObjectThatRechainsInGetServiceNameGetsTheHeaderOnTheNewStream) {
  const auto setUp = [](ActingChain&) {};
  const std::vector<std::function<void(ActingChain&)>> steps{[](ActingChain& c) {
    ActingChain* chain = &c;
    c.objects()->writeObject(
        (new NamingObject([chain] { chain->rechainWriter(XOutputStreamRef(chain->other.get())); }, {}))->ref());
  }};
  // Every header field as a write of its own, the name byte by byte; then
  // the record is refused, its markable stream being no longer in the chain.
  const Acted literal = act(true, true, setUp, steps);
  EXPECT_EQ(literal.failures, std::vector<std::string>{"NotConnectedException"});
  EXPECT_EQ(literal.other, writes({"0000", "00000001", "0004", "4C", "65", "61", "66", "00000000", "0000"}));
  EXPECT_TRUE(literal.sink.empty());
  EXPECT_EQ(act(false, true, setUp, steps), literal);
}

TEST(RechainedWriter, AnObjectThatRechainsToATapInWriteSendsTheClosingLengthThroughIt) {
  const auto setUp = [](ActingChain&) {};
  const auto steps = std::vector<std::function<void(ActingChain&)>>{[](ActingChain& c) {
    ActingChain* chain = &c;
    XPersistObjectRef leaf = object(u"Leaf", [chain](const XObjectOutputStreamRef& out, TestObject&) {
      out->writeLong(7);
      chain->rechainWriterToTap();
      // Marks made on the stream find the markable stream again, behind the tap.
      XMarkableStreamRef(out, kQuery)->jumpToFurthest();
    });
    c.objects()->writeObject(leaf);
  }};
  const Acted literal = act(true, true, setUp, steps);
  EXPECT_EQ(literal.failures, std::vector<std::string>{""});
  EXPECT_EQ(literal.tap, writes({"00000004"}));
  EXPECT_EQ(literal.sink, writes({"0010 00000001 0004 4C656166 00000004 00000007"}));
  EXPECT_EQ(act(false, true, setUp, steps), literal);
}

TEST(RechainedWriter, ASinkThatRechainsOnAStringHeaderGetsNoneOfItsText) {
  // The markable stream passes its bytes through; the sink re-chains the
  // data stream at the header.
  const auto setUp = [](ActingChain& c) {
    c.sink->actAt = 1;
    c.sink->act = [&c] { c.rechainWriter(XOutputStreamRef(c.other.get())); };
  };
  const std::vector<std::function<void(ActingChain&)>> steps{
      [](ActingChain& c) { XDataOutputStreamRef(c.writer, kQuery)->writeUTF(OUString(u"abc")); }};
  const Acted literal = act(true, false, setUp, steps);
  EXPECT_EQ(literal.failures, std::vector<std::string>{""});
  EXPECT_EQ(literal.sink, writes({"0003"}));
  EXPECT_EQ(literal.other, writes({"61", "62", "63"}));
  EXPECT_EQ(act(false, false, setUp, steps), literal);
}

TEST(RechainedWriter, ASinkThatRechainsAfterARefusedReleaseGetsTheRestOfTheRecordHeader) {
  // The first release (of the jump to the furthest byte after the mark has
  // gone) is refused, so the long stays held; the record's first write
  // releases it, and the sink re-chains the object stream then.
  const auto setUp = [](ActingChain& c) {
    c.sink->failWriteNumber = 1;
    c.sink->actAt = 2;
    c.sink->act = [&c] { c.rechainWriter(XOutputStreamRef(c.other.get())); };
  };
  auto mark = std::make_shared<INT32>();
  const std::vector<std::function<void(ActingChain&)>> steps{
      [mark](ActingChain& c) { *mark = c.marks()->createMark(); },
      [](ActingChain& c) { c.objects()->writeLong(0x01020304); },
      [mark](ActingChain& c) { c.marks()->jumpToMark(*mark); },
      [mark](ActingChain& c) { c.marks()->deleteMark(*mark); },
      [](ActingChain& c) { c.marks()->jumpToFurthest(); },
      [](ActingChain& c) { c.objects()->writeObject(object(u"Leaf", {})); },
  };
  const Acted literal = act(true, true, setUp, steps);
  EXPECT_EQ(literal.failures,
            (std::vector<std::string>{"", "", "", "", "BufferSizeExceededException", "NotConnectedException"}));
  // The id, the name and the object length each as a write of its own, then
  // the header length, which measures what the markable stream got: the
  // placeholder alone.
  EXPECT_EQ(literal.other, writes({"00000001", "0004", "4C", "65", "61", "66", "00000000", "0002"}));
  EXPECT_EQ(literal.sink, writes({"01020304"}));
  EXPECT_EQ(act(false, true, setUp, steps), literal);
}

}  // namespace
}  // namespace stm
