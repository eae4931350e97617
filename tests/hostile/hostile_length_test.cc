// Hostile lengths: a string header, an object length and an object id of
// 2^31 - 1, each followed by a few bytes and the end of the data. Each must
// fail with its documented exception while the thread allocates no more than
// a fixed cost plus a small multiple of the bytes actually present.
//
// The bytes come through a pipe whose writing side is closed, so the end of
// the data is the pipe's; records go pipe -> markable input stream -> object
// input stream, as in a real chain.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "allocation_counter.h"
#include "data/data_input.h"
#include "records.h"

namespace stm {
namespace {

using namespace hostile;

// What one call may cost whatever its input says: the bookkeeping of a
// record (a mark, a created object, a table entry, a few small sequences and
// strings). Far below any allocation that a 2^31 - 1 length would cause.
constexpr uint64_t kFixedCost = 4 * 1024;
constexpr uint64_t kPerByteFactor = 16;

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
  in->closeInput();               // clears the two-way link to the pipe
}

struct RecordCase {
  const char* name;
  Bytes present;
  const char* expected;
  bool drained;  // the record was passed over to the end of the data
};

// Data for a node: its long, then the end inside its string.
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

// Names the case in test output.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

TEST_P(HostileRecord, FailsAsDocumentedAndAllocatesLittle) {
  const RecordCase& c = GetParam();
  ObjectReader reader(c.present);

  const auto [kind, cost] = failureAndCost([&] { (void)reader.in->readObject(); });
  EXPECT_EQ(kind, c.expected);
  EXPECT_LE(cost, allowance(c.present)) << c.present.size() << " bytes present";
  if (c.drained) {
    EXPECT_EQ(reader.source->available(), 0);
  }
  reader.close();  // clears the two-way links of the chain
}

INSTANTIATE_TEST_SUITE_P(Records, HostileRecord, testing::ValuesIn(kRecordCases),
                         [](const testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stm
