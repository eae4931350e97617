// Hostile lengths: a string header, an object length and an object id of
// 2^31 - 1, each followed by a few bytes and the end of the data. Each must
// fail with its documented exception while the thread allocates no more than
// a fixed cost plus a small multiple of the bytes actually present.
//
// The bytes come through a pipe whose writing side is closed, so the end of
// the data is the pipe's; records go pipe -> markable input stream -> object
// input stream, as in a real chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allocation_counter.h"
#include "data/data_input.h"
#include "markable/markable_input.h"
#include "object/object_input.h"
#include "pipe/pipe.h"

namespace stm {
namespace {

using Bytes = std::vector<BYTE>;

// What one call may cost whatever its input says: the bookkeeping of a
// record (a mark, a created object, a table entry, a few small sequences and
// strings). Far below any allocation that a 2^31 - 1 length would cause.
constexpr uint64_t kFixedCost = 4 * 1024;
constexpr uint64_t kPerByteFactor = 16;

constexpr const char16_t* kNodeName = u"test.Node";

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes be16(uint16_t v) { return {static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)}; }
Bytes be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }
Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes utf(const std::string& asciiText) { return be16(static_cast<uint16_t>(asciiText.size())) + ascii(asciiText); }

constexpr uint32_t kMax = 0x7FFFFFFF;

// A persistable object that reads a long, a string and a nested object.
class TestNode : public XPersistObject, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XPersistObject>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  OUString getServiceName() override { return OUString(kNodeName); }
  void write(const XObjectOutputStreamRef&) override {}
  void read(const XObjectInputStreamRef& stream) override {
    (void)stream->readLong();
    (void)stream->readUTF();
    (void)stream->readObject();
  }
};

class NodeFactory : public XMultiServiceFactory, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XMultiServiceFactory>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  XInterfaceRef createInstance(const OUString& name) override {
    if (name == OUString(kNodeName)) return XInterfaceRef(static_cast<OWeakObject*>(new TestNode));
    return XInterfaceRef();
  }
  Sequence<OUString> getAvailableServiceNames() override { return Sequence<OUString>(); }
};

// A pipe holding `bytes`, its writing side closed.
XInputStreamRef pipeHolding(const Bytes& bytes) {
  XInterfaceRef pipe = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
  XOutputStreamRef out(pipe, kQuery);
  out->writeBytes(Sequence<BYTE>(bytes.data(), static_cast<INT32>(bytes.size())));
  out->closeOutput();
  return XInputStreamRef(pipe, kQuery);
}

// Runs `read` and returns the kind of exception it threw ("" for none) and
// the bytes the thread allocated meanwhile.
template <class F>
std::pair<std::string, uint64_t> failureAndCost(F&& read) {
  hostile::AllocationScope scope;
  std::string kind;
  try {
    read();
  } catch (const Exception& e) {
    kind = e.kindName();
  }
  return {kind, scope.bytes()};
}

uint64_t allowance(const Bytes& present) { return kFixedCost + kPerByteFactor * present.size(); }

TEST(HostileLength, AllocationCounterSeesRuntimeAndHeapAllocations) {
  hostile::AllocationScope scope;
  { Sequence<BYTE> block(1 << 20); }
  EXPECT_GE(scope.bytes(), uint64_t{1} << 20);
  hostile::AllocationScope heap;
  { std::vector<BYTE> block(1 << 20); }
  EXPECT_GE(heap.bytes(), uint64_t{1} << 20);
}

TEST(HostileLength, StringHeaderOf2GiBEndsInUnexpectedEOF) {
  const Bytes present = Bytes{0xFF, 0xFF} + be32(kMax) + ascii("abc");
  XInterfaceRef data = ODataInputStream_CreateInstance(XMultiServiceFactoryRef());
  XActiveDataSinkRef(data, kQuery)->setInputStream(pipeHolding(present));
  XDataInputStreamRef in(data, kQuery);

  const auto [kind, cost] = failureAndCost([&] { (void)in->readUTF(); });
  EXPECT_EQ(kind, "UnexpectedEOFException");
  EXPECT_LE(cost, allowance(present));
  EXPECT_EQ(in->available(), 0);  // every byte that was there was read
  in->closeInput();                // clears the two-way link to the pipe
}

struct RecordCase {
  const char* name;
  Bytes present;
  const char* expected;
  bool drained;  // the record was passed over to the end of the data
};

// Header length, id, name, object length, then a few data bytes.
Bytes header(uint32_t id, const Bytes& name, uint32_t objectLength) {
  return be16(static_cast<uint16_t>(2 + 4 + name.size() + 4)) + be32(id) + name + be32(objectLength);
}

// Data for a TestNode: its long, then the end inside its string.
const Bytes kNodeDataCutShort = be32(7) + Bytes{0x00};

const RecordCase kRecordCases[] = {
    // The node reads its long, then the data ends inside its string.
    {"ObjectLengthOf2GiBForAKnownService", header(1, utf("test.Node"), kMax) + kNodeDataCutShort,
     "UnexpectedEOFException", true},
    // Passed over to the end of the data, then refused.
    {"ObjectLengthOf2GiBForAnUnknownService", header(1, utf("no.such.Service"), kMax) + ascii("abc"),
     "WrongFormatException", true},
    {"BackReferenceWithObjectLengthOf2GiB", header(1, utf(""), kMax) + ascii("abc"), "WrongFormatException", true},
    {"NullRecordWithObjectLengthOf2GiB", header(0, utf(""), kMax) + ascii("abc"), "WrongFormatException", false},
    // A sparse id: the table must not grow to it.
    {"NewObjectIdOf2GiB", header(kMax, utf("test.Node"), 5) + kNodeDataCutShort, "UnexpectedEOFException", true},
    {"NameHeaderOf2GiB", be16(18) + be32(1) + Bytes{0xFF, 0xFF} + be32(kMax) + ascii("ab"), "UnexpectedEOFException",
     true},
    // A record nested in a node's data announcing 2^31 - 1 bytes of data.
    {"NestedObjectLengthOf2GiB",
     header(1, utf("test.Node"), 40) + be32(7) + utf("x") + header(2, utf("test.Node"), kMax) + kNodeDataCutShort,
     "UnexpectedEOFException", true},
};

class HostileRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(HostileRecord, FailsAsDocumentedAndAllocatesLittle) {
  const RecordCase& c = GetParam();
  XInputStreamRef source = pipeHolding(c.present);
  XInterfaceRef markable = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XActiveDataSinkRef(markable, kQuery)->setInputStream(source);
  XInterfaceRef object = OObjectInputStream_CreateInstance(XMultiServiceFactoryRef(new NodeFactory));
  XActiveDataSinkRef(object, kQuery)->setInputStream(XInputStreamRef(markable, kQuery));
  XObjectInputStreamRef in(object, kQuery);

  const auto [kind, cost] = failureAndCost([&] { (void)in->readObject(); });
  EXPECT_EQ(kind, c.expected);
  EXPECT_LE(cost, allowance(c.present)) << c.present.size() << " bytes present";
  if (c.drained) {
    EXPECT_EQ(source->available(), 0);
  }
  in->closeInput();  // clears the two-way links of the chain
}

INSTANTIATE_TEST_SUITE_P(Records, HostileRecord, testing::ValuesIn(kRecordCases),
                         [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stm
