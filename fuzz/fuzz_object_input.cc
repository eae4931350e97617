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

#include "data/data_input.h"
#include "fuzz_support.h"
#include "host/allow_list.h"
#include "markable/markable_input.h"
#include "markable/markable_output.h"
#include "object/object_input.h"
#include "object/object_output.h"

namespace stm::fuzz {
namespace {

constexpr const char16_t* kReaderName = u"fz.Reader";
constexpr const char16_t* kPlainName = u"fz.Plain";
constexpr const char16_t* kThrowsName = u"fz.Throws";
constexpr const char16_t* kFixtureMessage = u"fixture";
constexpr int kMaxNesting = 48;
constexpr int kMaxSteps = 16;

int gLiveObjects = 0;
int gNesting = 0;

[[noreturn]] void fixtureFailure() { throw IllegalArgumentException(OUString(kFixtureMessage), XInterfaceRef(), 0); }

// One field of a round-trip object: a tagged value or a reference.
struct Field {
  uint8_t tag;  // 1 long, 2 string, 3 object, 5 double, 6 short
  uint64_t bits = 0;
  std::u16string text;
  XPersistObjectRef child;
};

class ODataDrivenObject;
std::vector<ODataDrivenObject*> gAllObjects;

class ODataDrivenObject : public XPersistObject, public OWeakObject {
 public:
  explicit ODataDrivenObject(OUString name = OUString(kReaderName)) : name_(std::move(name)) {
    ++gLiveObjects;
    gAllObjects.push_back(this);
  }
  ~ODataDrivenObject() override {
    --gLiveObjects;
    gAllObjects.erase(std::find(gAllObjects.begin(), gAllObjects.end(), this));
  }

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  OUString getServiceName() override { return name_; }

  // Each field as its tag byte and its value; a 0 byte ends the data.
  void write(const XObjectOutputStreamRef& stream) override {
    for (const Field& f : fields) {
      stream->writeByte(f.tag);
      switch (f.tag) {
        case 1: stream->writeLong(static_cast<INT32>(f.bits)); break;
        case 2: stream->writeUTF(OUString(std::u16string_view(f.text))); break;
        case 3: stream->writeObject(f.child); break;
        case 5: stream->writeDouble(std::bit_cast<double>(f.bits)); break;
        default: stream->writeShort(static_cast<INT16>(f.bits)); break;
      }
    }
    stream->writeByte(0);
  }

  // Reads what the data says and keeps it in `fields`.
  void read(const XObjectInputStreamRef& stream) override {
    struct Depth {
      Depth() { ++gNesting; }
      ~Depth() { --gNesting; }
    } depth;
    for (int step = 0; step < kMaxSteps; ++step) {
      const uint8_t tag = stream->readByte() % 8;
      switch (tag) {
        case 0: return;
        case 1: fields.push_back({tag, static_cast<uint32_t>(stream->readLong()), {}, {}}); break;
        case 2: fields.push_back({tag, 0, std::u16string(stream->readUTF().view()), {}}); break;
        case 3:
          if (gNesting >= kMaxNesting) return;
          fields.push_back({tag, 0, {}, stream->readObject()});
          break;
        case 4:
          if (gNesting >= kMaxNesting) return;
          try {
            fields.push_back({3, 0, {}, stream->readObject()});
          } catch (const WrongFormatException&) {
            // A nested record that could not be loaded was passed over, or
            // was malformed; either way read on.
          }
          break;
        case 5: fields.push_back({tag, std::bit_cast<uint64_t>(stream->readDouble()), {}, {}}); break;
        case 6:
          fields.push_back({tag, static_cast<uint16_t>(stream->readShort()), {}, {}});
          break;
        default: fixtureFailure();
      }
    }
  }

  std::vector<Field> fields;

 private:
  OUString name_;
};

// Breaks every cycle among the fixture objects, so that all of them can go.
void dropAllFields() {
  // Moved out first: releasing a field may destroy objects, which leave
  // gAllObjects, so nothing is released while the loop walks it.
  std::vector<std::vector<Field>> dropped;
  for (ODataDrivenObject* o : gAllObjects) {
    dropped.push_back(std::move(o->fields));
    o->fields.clear();
  }
}

class OPlainObject : public OWeakObject {
 public:
  OPlainObject() { ++gLiveObjects; }
  ~OPlainObject() override { --gLiveObjects; }
};

class OFixtureServiceManager : public XMultiServiceFactory, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XMultiServiceFactory>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  XInterfaceRef createInstance(const OUString& name) override {
    if (name.view().starts_with(kReaderName)) return XInterfaceRef(static_cast<OWeakObject*>(new ODataDrivenObject(name)));
    if (name == OUString(kPlainName)) return XInterfaceRef(static_cast<OWeakObject*>(new OPlainObject));
    if (name == OUString(kThrowsName)) fixtureFailure();
    return XInterfaceRef();
  }
  Sequence<OUString> getAvailableServiceNames() override {
    const OUString names[] = {OUString(kReaderName), OUString(kPlainName), OUString(kThrowsName)};
    return Sequence<OUString>(names, 3);
  }
};

// The fixture manager behind an allow-list: stops the run if it is asked for
// a name that the list does not hold.
class OAllowedOnlyManager : public OFixtureServiceManager {
 public:
  explicit OAllowedOnlyManager(std::vector<OUString> allowed) : allowed_(std::move(allowed)) {}
  XInterfaceRef createInstance(const OUString& name) override {
    check(std::find(allowed_.begin(), allowed_.end(), name) != allowed_.end(), "a name off the allow-list was created");
    XInterfaceRef object = OFixtureServiceManager::createInstance(name);
    if (object.is()) ++made;
    return object;
  }
  int64_t made = 0;  // objects handed out

 private:
  std::vector<OUString> allowed_;
};

constexpr const char16_t* kAllowListLimitMessage = u"allow-list: more objects than the limit of 3 per stream";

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
    if (!(flags & 2)) manager = XMultiServiceFactoryRef(new OFixtureServiceManager);
    Reference<OAllowedOnlyManager> allowedOnly;
    std::optional<host::OAllowList> allowList;
    if ((flags & 8) && !(flags & 2)) {
      std::vector<OUString> allowed;
      if (flags & 16) allowed.emplace_back(kReaderName);
      if (flags & 32) allowed.emplace_back(kPlainName);
      if (flags & 64) allowed.emplace_back(kThrowsName);
      allowedOnly = Reference<OAllowedOnlyManager>(new OAllowedOnlyManager(allowed));
      host::ObjectLimits limits;
      if (flags & 128) limits.perStream = 3;
      allowList.emplace(XMultiServiceFactoryRef(allowedOnly.get()), allowed, limits);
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
      try {
        XPersistObjectRef result = in->readObject();
        const std::optional<size_t> end = recordEnd(block, start);
        check(end.has_value(), "a record returned without a whole header");
        check(source->consumed() == std::min(*end, block.size()), "a returned record left the source off its end",
              std::to_string(source->consumed()) + " vs " + std::to_string(*end));
        if (recordId(block, start) == 0) check(!result.is(), "a null record returned an object");
      } catch (const UnexpectedEOFException&) {
      } catch (const WrongFormatException&) {
      } catch (const IllegalArgumentException& e) {
        check(e.Message == OUString(kFixtureMessage), "IllegalArgumentException that the fixture did not throw");
      } catch (const IOException& e) {
        check(allowList && e.Message == OUString(kAllowListLimitMessage), "IOException other than the limit's",
              kindOf(e));
      }
      // Any other exception escapes and ends the run as a crash. No object
      // jumps back, so every call reads on from the source.
      check(source->consumed() > start, "readObject consumed nothing");
    }
    check(gNesting == 0, "nesting count");
    if (allowList) {
      check(allowList->counts().created == allowedOnly->made, "objects made past the allow-list",
            std::to_string(allowedOnly->made));
    }
    // The chain's two-way links keep it alive until a close clears them.
    in->closeInput();
    check(source->closes == 1, "closeInput reached the source");
  }
  dropAllFields();
  check(gLiveObjects == 0, "fixture objects kept alive after the streams went", std::to_string(gLiveObjects));
}

// Compares a graph read back with the graph written, object by object, and
// maps each written object to the one read for it.
void compareGraphs(ODataDrivenObject* written, XPersistObject* read,
                   std::map<ODataDrivenObject*, XPersistObject*>& readFor) {
  auto known = readFor.find(written);
  if (known != readFor.end()) {
    check(known->second == read, "a shared object came back as two objects");
    return;
  }
  for (const auto& [w, r] : readFor) check(r != read, "two objects came back as one");
  readFor[written] = read;
  check(read != nullptr, "an object came back empty");
  auto* back = static_cast<ODataDrivenObject*>(read);
  check(back->getServiceName() == written->getServiceName(), "service name");
  check(back->fields.size() == written->fields.size(), "field count",
        std::to_string(back->fields.size()) + " vs " + std::to_string(written->fields.size()));
  for (size_t i = 0; i < written->fields.size(); ++i) {
    const Field& w = written->fields[i];
    const Field& r = back->fields[i];
    check(w.tag == r.tag, "field tag");
    if (w.tag == 3) {
      check(w.child.is() == r.child.is(), "null reference");
      if (w.child.is()) compareGraphs(static_cast<ODataDrivenObject*>(w.child.get()), r.child.get(), readFor);
    } else {
      const uint64_t mask = w.tag == 1 ? 0xFFFFFFFFu : w.tag == 6 ? 0xFFFFu : ~uint64_t{0};
      check((w.bits & mask) == (r.bits & mask), "field value");
      check(w.text == r.text, "string field");
    }
  }
}

void roundTrip(FuzzInput& input) {
  {
    // The objects and their fields.
    std::vector<Reference<ODataDrivenObject>> objects;
    const size_t count = 1 + input.byte() % 8;
    for (size_t i = 0; i < count; ++i) {
      // Service names of any units after the prefix that the fixture knows.
      std::u16string name(kReaderName);
      const size_t extra = input.byte() % 4;
      for (size_t u = 0; u < extra; ++u) name.push_back(static_cast<char16_t>(input.u16()));
      objects.emplace_back(new ODataDrivenObject(OUString(std::u16string_view(name))));
    }
    for (auto& object : objects) {
      const size_t fields = input.byte() % 7;
      for (size_t f = 0; f < fields; ++f) {
        static const uint8_t kTags[] = {1, 2, 3, 5, 6};
        Field field{kTags[input.byte() % 5], 0, {}, {}};
        if (field.tag == 3) {
          const size_t target = input.byte() % (count + 1);
          if (target < count) field.child = XPersistObjectRef(static_cast<XPersistObject*>(objects[target].get()));
        } else if (field.tag == 2) {
          const size_t units = input.byte() % 12;
          for (size_t u = 0; u < units; ++u) field.text.push_back(static_cast<char16_t>(input.u16()));
        } else {
          field.bits = (uint64_t{input.u32()} << 32) | input.u32();
        }
        object->fields.push_back(std::move(field));
      }
    }

    // Written through a markable output stream into a sink.
    Reference<RecordingSink> sink(new RecordingSink);
    XInterfaceRef markableOut = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
    XActiveDataSourceRef(markableOut, kQuery)->setOutputStream(XOutputStreamRef(sink.get()));
    XInterfaceRef objectOut = OObjectOutputStream_CreateInstance(XMultiServiceFactoryRef());
    XActiveDataSourceRef(objectOut, kQuery)->setOutputStream(XOutputStreamRef(markableOut, kQuery));
    XObjectOutputStreamRef out(objectOut, kQuery);
    const XPersistObjectRef first(static_cast<XPersistObject*>(objects[0].get()));
    const XPersistObjectRef second(static_cast<XPersistObject*>(objects[count - 1].get()));
    out->writeObject(first);
    out->writeObject(second);
    out->writeObject(XPersistObjectRef());
    out->closeOutput();
    {
      // Read back through a markable input stream.
      Reference<BlockSource> source(new BlockSource(sink->received));
      XInterfaceRef markableIn = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
      XActiveDataSinkRef(markableIn, kQuery)->setInputStream(XInputStreamRef(source.get()));
      XInterfaceRef objectIn = OObjectInputStream_CreateInstance(XMultiServiceFactoryRef(new OFixtureServiceManager));
      XActiveDataSinkRef(objectIn, kQuery)->setInputStream(XInputStreamRef(markableIn, kQuery));
      XObjectInputStreamRef in(objectIn, kQuery);
      const XPersistObjectRef firstBack = in->readObject();
      const XPersistObjectRef secondBack = in->readObject();
      check(!in->readObject().is(), "the null record came back as an object");
      check(source->left() == 0, "bytes left after the records");
      std::map<ODataDrivenObject*, XPersistObject*> readFor;
      compareGraphs(objects[0].get(), firstBack.get(), readFor);
      compareGraphs(objects[count - 1].get(), secondBack.get(), readFor);
      in->closeInput();
    }
    dropAllFields();
  }
  check(gLiveObjects == 0, "objects kept alive after a round trip", std::to_string(gLiveObjects));
}

void runOne(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t flags = input.byte();
  if (flags & 4) roundTrip(input);
  else readArbitrary(input, flags);
}

}  // namespace
}  // namespace stm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stm::fuzz::runOne(data, size);
  return 0;
}
