// Fuzz target: readObject over arbitrary bytes.
//
// Input: one flag byte, then the bytes that the source holds. The chain is
// source -> markable input stream -> (a data input stream, when flag bit 0
// is set) -> object input stream; with flag bit 1 the object input stream
// has no service manager. readObject runs until the data is used up.
//
// The fixture service manager knows three names: "fz.Reader" makes an object
// whose read is driven by the data (each step a byte that says what to read
// next: a long, a string, a double, a short, a nested object, a nested object
// whose WrongFormatException it catches and reads on after, or a fixture
// failure), "fz.Plain" an object without XPersistObject, and "fz.Throws"
// makes the manager itself throw. Every other name is unknown.
//
// Checked: no crash, hang, leak or sanitizer report; only the documented
// exception kinds come out (UnexpectedEOFException, WrongFormatException, and
// the fixture's own IllegalArgumentException passing through unchanged); a
// record that readObject returns leaves the source exactly at its end (H + L
// bytes after its start, or the end of the data); a null record returns an
// empty reference; closeInput reaches the source and, by clearing the chain
// links, lets the streams and every fixture object go.
#include <atomic>

#include "data/data_input.h"
#include "fuzz_support.h"
#include "markable/markable_input.h"
#include "object/object_input.h"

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

class ODataDrivenObject : public XPersistObject, public OWeakObject {
 public:
  ODataDrivenObject() { ++gLiveObjects; }
  ~ODataDrivenObject() override { --gLiveObjects; }

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  OUString getServiceName() override { return OUString(kReaderName); }
  void write(const XObjectOutputStreamRef&) override {}

  // Reads what the data says, keeping nothing it reads (so no cycle of
  // fixture objects can keep itself alive).
  void read(const XObjectInputStreamRef& stream) override {
    struct Depth {
      Depth() { ++gNesting; }
      ~Depth() { --gNesting; }
    } depth;
    for (int step = 0; step < kMaxSteps; ++step) {
      switch (stream->readByte() % 8) {
        case 0: return;
        case 1: (void)stream->readLong(); break;
        case 2: (void)stream->readUTF(); break;
        case 3:
          if (gNesting >= kMaxNesting) return;
          (void)stream->readObject();
          break;
        case 4:
          if (gNesting >= kMaxNesting) return;
          try {
            (void)stream->readObject();
          } catch (const WrongFormatException&) {
            // A nested record that could not be loaded was passed over, or
            // was malformed; either way read on.
          }
          break;
        case 5: (void)stream->readDouble(); break;
        case 6: (void)stream->readShort(); break;
        default: fixtureFailure();
      }
    }
  }
};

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
    if (name == OUString(kReaderName)) return XInterfaceRef(static_cast<OWeakObject*>(new ODataDrivenObject));
    if (name == OUString(kPlainName)) return XInterfaceRef(static_cast<OWeakObject*>(new OPlainObject));
    if (name == OUString(kThrowsName)) fixtureFailure();
    return XInterfaceRef();
  }
  Sequence<OUString> getAvailableServiceNames() override {
    const OUString names[] = {OUString(kReaderName), OUString(kPlainName), OUString(kThrowsName)};
    return Sequence<OUString>(names, 3);
  }
};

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

void runOne(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const uint8_t flags = input.byte();
  const Bytes block = input.take(input.remaining());
  {
    Reference<BlockSource> source(new BlockSource(block));
    XMultiServiceFactoryRef manager;
    if (!(flags & 2)) manager = XMultiServiceFactoryRef(new OFixtureServiceManager);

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
      }
      // Any other exception escapes and ends the run as a crash. No object
      // jumps back, so every call reads on from the source.
      check(source->consumed() > start, "readObject consumed nothing");
    }
    check(gNesting == 0, "nesting count");
    // The chain's two-way links keep it alive until a close clears them.
    in->closeInput();
    check(source->closes == 1, "closeInput reached the source");
  }
  check(gLiveObjects == 0, "fixture objects kept alive after the streams went", std::to_string(gLiveObjects));
}

}  // namespace
}  // namespace stm::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stm::fuzz::runOne(data, size);
  return 0;
}
