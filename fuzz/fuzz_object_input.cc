// Fuzz target: readObject over arbitrary bytes, and writeObject then
// readObject over object graphs drawn from the input.
//
// Input: one flag byte, then the rest. Flag bit 2 clear: the rest is the data
// that the source holds, read with readObject until it is used up. The chain
// is source -> markable input stream -> (a data input stream, when flag bit 0
// is set) -> object input stream; with flag bit 1 the object input stream has
// no service manager.
//
// The fixture service manager knows three kinds of name: names that begin
// with "fz.Reader" make an object whose read is driven by the data (each step
// a byte that says what to read next: a long, a string, a double, a short, a
// nested object, a nested object whose WrongFormatException it catches and
// reads on after, or a fixture failure), "fz.Plain" an object without
// XPersistObject, and "fz.Throws" makes the manager itself throw. Every other
// name is unknown.
//
// Checked: no crash, hang, leak or sanitizer report; only the documented
// exception kinds come out (UnexpectedEOFException, WrongFormatException, and
// the fixture's own IllegalArgumentException passing through unchanged); a
// record that readObject returns leaves the source exactly at its end (H + L
// bytes after its start, or the end of the data); a null record returns an
// empty reference; closeInput reaches the source and, by clearing the chain
// links, lets the streams and every fixture object go.
//
// Flag bit 3 (with bit 1 clear): the object input stream is made with a
// stream factory of an allow-list over the fixture manager that lets through
// only the names that flag bits 4 to 6 pick ("fz.Reader" exactly, "fz.Plain",
// "fz.Throws"), with a limit of 3 objects per stream when bit 7 is set.
// Checked besides: the fixture manager is never asked for a name off the
// list, every object it made was counted by the allow-list, and the only new
// exception is the allow-list's IOException at its limit.
//
// Flag bit 2 set: the rest describes up to eight objects, each with a service
// name of arbitrary units after the fixture's prefix and up to six fields
// (longs, strings, doubles, shorts and references to any of the objects,
// cycles included). Two of them and a null reference are written with
// writeObject through a markable output stream and read back through a
// markable input stream. Checked: the graph comes back with the same shape
// (one object read for each object written, shared objects and cycles kept)
// and the same names and field values, bit for bit, and the records end
// where the data ends.
#include <algorithm>
#include <bit>
#include <map>
#include <optional>
#include <variant>

#include "data/data_input.h"
#include "fuzz_support.h"
#include "host/allow_list.h"
#include "markable/markable_input.h"
#include "markable/markable_output.h"
#include "object/object_input.h"
#include "object/object_output.h"
#include "support/persist_doubles.h"

namespace stm::fuzz {
namespace {

constexpr const char16_t* kReaderName = u"fz.Reader";
constexpr const char16_t* kPlainName = u"fz.Plain";
constexpr const char16_t* kThrowsName = u"fz.Throws";
constexpr const char16_t* kFixtureMessage = u"fixture";
constexpr int kMaxNesting = 48;
constexpr int kMaxSteps = 16;

int gNesting = 0;
// Set when an object swallowed the failure of a nested record.
bool gSwallowedFailure = false;

using test::PlainObject;
using test::TestObject;
using Field = TestObject::Field;

[[noreturn]] void fixtureFailure() { throw IllegalArgumentException(OUString(kFixtureMessage), XInterfaceRef(), 0); }

// The tag byte that stands before a field in an object's data: 1 long,
// 2 string, 3 object, 5 double, 6 short, in the order of Field's types.
uint8_t tagOf(const Field& field) {
  static constexpr uint8_t kTags[] = {1, 6, 5, 2, 3};
  return kTags[field.index()];
}

// A data-driven object writes each field as its tag byte and its value; a 0
// byte ends the data.
void writeFields(const XObjectOutputStreamRef& stream, TestObject& object) {
  for (const Field& f : object.fields) {
    stream->writeByte(tagOf(f));
    if (const auto* v = std::get_if<INT32>(&f))
      stream->writeLong(*v);
    else if (const auto* v = std::get_if<INT16>(&f))
      stream->writeShort(*v);
    else if (const auto* v = std::get_if<double>(&f))
      stream->writeDouble(*v);
    else if (const auto* v = std::get_if<OUString>(&f))
      stream->writeUTF(*v);
    else
      stream->writeObject(std::get<XPersistObjectRef>(f));
  }
  stream->writeByte(0);
}

// It reads what the data says and keeps it in its fields.
void readFields(const XObjectInputStreamRef& stream, TestObject& object) {
  struct Depth {
    Depth() { ++gNesting; }
    ~Depth() { --gNesting; }
  } depth;
  for (int step = 0; step < kMaxSteps; ++step) {
    const uint8_t tag = stream->readByte() % 8;
    switch (tag) {
      case 0:
        return;
      case 1:
        object.fields.emplace_back(stream->readLong());
        break;
      case 2:
        object.fields.emplace_back(stream->readUTF());
        break;
      case 3:
        if (gNesting >= kMaxNesting) return;
        object.fields.emplace_back(stream->readObject());
        break;
      case 4:
        if (gNesting >= kMaxNesting) return;
        try {
          object.fields.emplace_back(stream->readObject());
        } catch (const WrongFormatException&) {
          // A nested record that could not be loaded was passed over, or
          // was malformed; either way read on. After a malformed one the
          // stream refuses further reads, and this object's own record ends
          // with that refusal.
          gSwallowedFailure = true;
        }
        break;
      case 5:
        object.fields.emplace_back(stream->readDouble());
        break;
      case 6:
        object.fields.emplace_back(stream->readShort());
        break;
      default:
        fixtureFailure();
    }
  }
}

TestObject* newDataDriven(const OUString& name) {
  return new TestObject(std::u16string(name.view()), writeFields, readFields);
}

// The fixture's service manager: data-driven objects for names that begin
// with kReaderName, a plain object for kPlainName, a fixture failure for
// kThrowsName, nothing for any other name.
Reference<test::TestServiceManager> fixtureServices() {
  Reference<test::TestServiceManager> services(new test::TestServiceManager);
  services->addPrefix(
      kReaderName, [](const OUString& name) { return XInterfaceRef(static_cast<OWeakObject*>(newDataDriven(name))); });
  services->addPlain(kPlainName);
  services->addMaker(kThrowsName, [](const OUString&) -> XInterfaceRef { fixtureFailure(); });
  return services;
}

int liveObjects() { return TestObject::live() + PlainObject::live(); }

// Where a record that starts at `start` ends by its own header (H + L), or
// nothing when the header does not fit in the data or ends before its fields.
std::optional<size_t> recordEnd(const Bytes& block, size_t start) {
  auto u16 = [&](size_t at) { return static_cast<uint32_t>((block[at] << 8) | block[at + 1]); };
  auto u32 = [&](size_t at) { return (u16(at) << 16) | u16(at + 2); };
  if (start + 8 > block.size()) return std::nullopt;
  const size_t headerLength = u16(start);
  size_t at = start + 6;
  size_t nameBytes = u16(at);
  at += 2;
  if (nameBytes == 0xFFFF) {
    if (at + 4 > block.size()) return std::nullopt;
    nameBytes = static_cast<uint32_t>(static_cast<int32_t>(u32(at)) < 0 ? 0 : u32(at));
    at += 4;
  }
  at += nameBytes;
  if (at + 4 > block.size()) return std::nullopt;
  // L may be negative when H makes up for it: only the sum places the end.
  const int64_t end = static_cast<int64_t>(start + headerLength) + static_cast<int32_t>(u32(at));
  if (end < static_cast<int64_t>(at + 4)) return std::nullopt;
  return static_cast<size_t>(end);
}

constexpr const char16_t* kAllowListLimitMessage = u"allow-list: more objects than its limit";
constexpr std::string_view kAllowListLimitCause = "the limit of 3 per stream; ";

std::optional<int32_t> recordId(const Bytes& block, size_t start) {
  if (start + 6 > block.size()) return std::nullopt;
  return static_cast<int32_t>((uint32_t{block[start + 2]} << 24) | (uint32_t{block[start + 3]} << 16) |
                              (uint32_t{block[start + 4]} << 8) | block[start + 5]);
}

void readArbitrary(FuzzInput& input, uint8_t flags) {
  const Bytes block = input.take(input.remaining());
  {
    Reference<BlockSource> source(new BlockSource(block));
    XMultiServiceFactoryRef manager;
    Reference<test::TestServiceManager> services;
    if (!(flags & 2)) {
      services = fixtureServices();
      manager = services->ref();
    }
    std::vector<std::u16string> allowed;
    std::optional<host::OAllowList> allowList;
    if ((flags & 8) && !(flags & 2)) {
      if (flags & 16) allowed.emplace_back(kReaderName);
      if (flags & 32) allowed.emplace_back(kPlainName);
      if (flags & 64) allowed.emplace_back(kThrowsName);
      host::ObjectLimits limits;
      if (flags & 128) limits.perStream = 3;
      std::vector<OUString> names(allowed.begin(), allowed.end());
      allowList.emplace(manager, names, limits);
      manager = allowList->newStreamFactory();
    }

    XInterfaceRef markable = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
    XActiveDataSinkRef(markable, kQuery)->setInputStream(XInputStreamRef(source.get()));
    XInputStreamRef below(markable, kQuery);
    if (flags & 1) {
      XInterfaceRef between = ODataInputStream_CreateInstance(XMultiServiceFactoryRef());
      XActiveDataSinkRef(between, kQuery)->setInputStream(below);
      below = XInputStreamRef(between, kQuery);
    }
    XInterfaceRef object = OObjectInputStream_CreateInstance(manager);
    XActiveDataSinkRef(object, kQuery)->setInputStream(below);
    XObjectInputStreamRef in(object, kQuery);
    check(in.is(), "object input stream offers XObjectInputStream");

    while (source->left() > 0) {
      const size_t start = source->consumed();
      gSwallowedFailure = false;
      try {
        XPersistObjectRef result = in->readObject();
        const std::optional<size_t> end = recordEnd(block, start);
        check(end.has_value(), "a record returned without a whole header");
        check(source->consumed() == std::min(*end, block.size()), "a returned record left the source off its end",
              [&] { return std::to_string(source->consumed()) + " vs " + std::to_string(*end); });
        if (recordId(block, start) == 0) check(!result.is(), "a null record returned an object");
      } catch (const UnexpectedEOFException&) {
      } catch (const WrongFormatException&) {
      } catch (const IllegalArgumentException& e) {
        check(e.Message == OUString(kFixtureMessage), "IllegalArgumentException that the fixture did not throw");
      } catch (const NotConnectedException& e) {
        // The stream is chained anew after every failure, so a refusal comes
        // only from inside a record whose object swallowed a nested failure.
        check(gSwallowedFailure, "a refusal without a swallowed failure", [&] { return kindOf(e); });
      } catch (const IOException& e) {
        check(allowList && e.Message == OUString(kAllowListLimitMessage) && e.Cause.starts_with(kAllowListLimitCause),
              "IOException other than the limit's", [&] { return kindOf(e); });
      }
      // Any other exception escapes and ends the run as a crash. No object
      // jumps back, so every call reads on from the source.
      check(source->consumed() > start, "readObject consumed nothing");
      // A record that failed unfinished leaves the stream refusing reads
      // until it is chained anew (a record passed over does not); chaining it
      // to the same stream again reads on where the failure left the bytes.
      XActiveDataSinkRef(object, kQuery)->setInputStream(below);
    }
    check(gNesting == 0, "nesting count");
    if (allowList) {
      for (const std::u16string& name : services->requests) {
        check(std::find(allowed.begin(), allowed.end(), name) != allowed.end(),
              "a name off the allow-list was created");
      }
      // Every allowed request makes an object, except those the fixture fails.
      const auto made = std::count_if(services->requests.begin(), services->requests.end(),
                                      [](const std::u16string& name) { return name != kThrowsName; });
      check(allowList->counts().created == made, "objects made past the allow-list",
            [&] { return std::to_string(made); });
    }
    // The chain's two-way links keep it alive until a close clears them.
    in->closeInput();
    check(source->closes == 1, "closeInput reached the source");
  }
  TestObject::dropAllReferences();
  check(liveObjects() == 0, "fixture objects kept alive after the streams went",
        [] { return std::to_string(liveObjects()); });
}

// The bits of a scalar field.
uint64_t bitsOf(const Field& field) {
  if (const auto* v = std::get_if<INT32>(&field)) return static_cast<uint32_t>(*v);
  if (const auto* v = std::get_if<INT16>(&field)) return static_cast<uint16_t>(*v);
  return std::bit_cast<uint64_t>(std::get<double>(field));
}

// Compares a graph read back with the graph written, object by object, and
// maps each written object to the one read for it.
void compareGraphs(TestObject* written, XPersistObject* read, std::map<TestObject*, XPersistObject*>& readFor) {
  auto known = readFor.find(written);
  if (known != readFor.end()) {
    check(known->second == read, "a shared object came back as two objects");
    return;
  }
  for (const auto& [w, r] : readFor) check(r != read, "two objects came back as one");
  readFor[written] = read;
  check(read != nullptr, "an object came back empty");
  auto* back = static_cast<TestObject*>(read);
  check(back->getServiceName() == written->getServiceName(), "service name");
  check(back->fields.size() == written->fields.size(), "field count",
        [&] { return std::to_string(back->fields.size()) + " vs " + std::to_string(written->fields.size()); });
  for (size_t i = 0; i < written->fields.size(); ++i) {
    const Field& w = written->fields[i];
    const Field& r = back->fields[i];
    check(w.index() == r.index(), "field tag");
    if (const auto* child = std::get_if<XPersistObjectRef>(&w)) {
      const XPersistObjectRef& childBack = std::get<XPersistObjectRef>(r);
      check(child->is() == childBack.is(), "null reference");
      if (child->is()) compareGraphs(&test::asTestObject(*child), childBack.get(), readFor);
    } else if (const auto* text = std::get_if<OUString>(&w)) {
      check(*text == std::get<OUString>(r), "string field");
    } else {
      check(bitsOf(w) == bitsOf(r), "field value");
    }
  }
}

// Passes every output call on to `next`, one to one; offers
// XActiveDataSource so that an object stream's search walks through it. Of
// foreign identity, so the streams beside it take their public paths.
class Forwarder : public XOutputStream, public XActiveDataSource, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XOutputStream, XActiveDataSource>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  void writeBytes(const Sequence<BYTE>& data) override { next->writeBytes(data); }
  void flush() override { next->flush(); }
  void closeOutput() override { next->closeOutput(); }
  void setOutputStream(const XOutputStreamRef& stream) override { next = stream; }
  XOutputStreamRef getOutputStream() override { return next; }

  XOutputStreamRef next;
};

void roundTrip(FuzzInput& input) {
  {
    // The objects and their fields.
    std::vector<Reference<TestObject>> objects;
    const size_t count = 1 + input.byte() % 8;
    for (size_t i = 0; i < count; ++i) {
      // Service names of any units after the prefix that the fixture knows.
      std::u16string name(kReaderName);
      const size_t extra = input.byte() % 4;
      for (size_t u = 0; u < extra; ++u) name.push_back(static_cast<char16_t>(input.u16()));
      objects.emplace_back(newDataDriven(OUString(std::u16string_view(name))));
    }
    for (auto& object : objects) {
      const size_t fields = input.byte() % 7;
      for (size_t f = 0; f < fields; ++f) {
        static const uint8_t kTags[] = {1, 2, 3, 5, 6};
        const uint8_t tag = kTags[input.byte() % 5];
        Field field;
        if (tag == 3) {
          const size_t target = input.byte() % (count + 1);
          field = target < count ? objects[target]->ref() : XPersistObjectRef();
        } else if (tag == 2) {
          const size_t units = input.byte() % 12;
          std::u16string text;
          for (size_t u = 0; u < units; ++u) text.push_back(static_cast<char16_t>(input.u16()));
          field = OUString(std::u16string_view(text));
        } else {
          const uint64_t bits = (uint64_t{input.u32()} << 32) | input.u32();
          if (tag == 1)
            field = static_cast<INT32>(bits);
          else if (tag == 6)
            field = static_cast<INT16>(bits);
          else
            field = std::bit_cast<double>(bits);
        }
        object->fields.push_back(std::move(field));
      }
    }

    // Written through a markable output stream into a sink: once where the
    // object stream's fast paths apply, once with a forwarding stream of
    // foreign identity before and after the markable stream, which forces
    // every step to be a public call. The sink must see the same calls.
    const XPersistObjectRef first(static_cast<XPersistObject*>(objects[0].get()));
    const XPersistObjectRef second(static_cast<XPersistObject*>(objects[count - 1].get()));
    auto writeAll = [&](bool forwarded) {
      Reference<RecordingSink> sink(new RecordingSink);
      Reference<Forwarder> before(new Forwarder);
      Reference<Forwarder> after(new Forwarder);
      XInterfaceRef markableOut = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
      XOutputStreamRef markable(markableOut, kQuery);
      after->next = XOutputStreamRef(sink.get());
      before->next = markable;
      XActiveDataSourceRef(markableOut, kQuery)
          ->setOutputStream(forwarded ? XOutputStreamRef(after.get()) : XOutputStreamRef(sink.get()));
      XInterfaceRef objectOut = OObjectOutputStream_CreateInstance(XMultiServiceFactoryRef());
      XActiveDataSourceRef(objectOut, kQuery)->setOutputStream(forwarded ? XOutputStreamRef(before.get()) : markable);
      XObjectOutputStreamRef out(objectOut, kQuery);
      out->writeObject(first);
      out->writeObject(second);
      out->writeObject(XPersistObjectRef());
      out->closeOutput();
      return sink;
    };
    const Reference<RecordingSink> sink = writeAll(false);
    const Reference<RecordingSink> literal = writeAll(true);
    check(sink->received == literal->received, "the fast path wrote other bytes");
    check(sink->writes == literal->writes && sink->closes == literal->closes,
          "the fast path made other calls on the sink");
    {
      // Read back through a markable input stream.
      Reference<BlockSource> source(new BlockSource(sink->received));
      XInterfaceRef markableIn = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
      XActiveDataSinkRef(markableIn, kQuery)->setInputStream(XInputStreamRef(source.get()));
      XInterfaceRef objectIn = OObjectInputStream_CreateInstance(fixtureServices()->ref());
      XActiveDataSinkRef(objectIn, kQuery)->setInputStream(XInputStreamRef(markableIn, kQuery));
      XObjectInputStreamRef in(objectIn, kQuery);
      const XPersistObjectRef firstBack = in->readObject();
      const XPersistObjectRef secondBack = in->readObject();
      check(!in->readObject().is(), "the null record came back as an object");
      check(source->left() == 0, "bytes left after the records");
      std::map<TestObject*, XPersistObject*> readFor;
      compareGraphs(objects[0].get(), firstBack.get(), readFor);
      compareGraphs(objects[count - 1].get(), secondBack.get(), readFor);
      in->closeInput();
    }
    TestObject::dropAllReferences();
  }
  check(liveObjects() == 0, "objects kept alive after a round trip", [] { return std::to_string(liveObjects()); });
}

void runOne(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t flags = input.byte();
  if (flags & 4)
    roundTrip(input);
  else
    readArbitrary(input, flags);
}

}  // namespace
}  // namespace stm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stm::fuzz::runOne(data, size);
  return 0;
}
