// Records nested inside object data. Each level is a readObject called from
// an object's read (a writeObject from an object's write), so the depth of
// nesting is a depth of the call stack, and data can nest as deep as its size
// allows: 27 bytes a level here. The reader refuses records nested deeper
// than kMaxRecordNesting with WrongFormatException instead of running out of
// stack, and the writer refuses to write what the reader would refuse.
#include <gtest/gtest.h>

#include <string>

#include "markable/markable_input.h"
#include "markable/markable_output.h"
#include "object/object_input.h"
#include "object/object_output.h"
#include "object/record_nesting.h"
#include "records.h"
#include "support/stream_doubles.h"

namespace stm {
namespace {

using namespace hostile;

// `depth` node records, each inside the data of the one before, the
// innermost pointing at a null record, which is one level deeper still; node
// values count the levels from 1.
Bytes nestedNodes(INT32 depth) {
  const Bytes name = utf("test.Node");
  const uint32_t headerSize = static_cast<uint32_t>(2 + 4 + name.size() + 4);
  const uint32_t ownData = 4 + 2;  // the value and the empty string
  Bytes out;
  out.reserve(static_cast<size_t>(depth) * (headerSize + ownData) + kNullRecord.size());
  auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<BYTE>(v >> shift));
  };
  for (INT32 level = 1; level <= depth; ++level) {
    // The data of this level: its own fields, the records below, the null record.
    const uint32_t below = static_cast<uint32_t>(depth - level);
    const uint32_t length = ownData + below * (headerSize + ownData) + static_cast<uint32_t>(kNullRecord.size());
    out.push_back(0);
    out.push_back(static_cast<BYTE>(headerSize));
    put32(static_cast<uint32_t>(level));
    out.insert(out.end(), name.begin(), name.end());
    put32(length);
    put32(static_cast<uint32_t>(level));
    out.push_back(0);
    out.push_back(0);
  }
  out.insert(out.end(), kNullRecord.begin(), kNullRecord.end());
  return out;
}

// The depth of a chain of nodes, checking the value of each level.
INT32 depthOf(const XPersistObjectRef& top) {
  INT32 depth = 0;
  for (XPersistObjectRef at = top; at.is(); at = nextOf(at)) {
    EXPECT_EQ(test::asTestObject(at).value, depth + 1);
    ++depth;
  }
  return depth;
}

// A chain of `depth` nodes, values counting from 1. Written, it nests
// depth + 1 records: the last node's empty reference is a null record.
XPersistObjectRef chainOf(INT32 depth) {
  XPersistObjectRef top;
  for (INT32 level = depth; level >= 1; --level) top = newNode(level, top);
  return top;
}

TEST(HostileNesting, RecordsNestedToTheLimitAreRead) {
  ObjectReader reader(nestedNodes(kMaxRecordNesting - 1));
  EXPECT_EQ(depthOf(reader.in->readObject()), kMaxRecordNesting - 1);
  EXPECT_EQ(reader.source->available(), 0);
  reader.close();
}

TEST(HostileNesting, ARecordOneLevelDeeperIsRefused) {
  ObjectReader reader(nestedNodes(kMaxRecordNesting));
  EXPECT_THROW(reader.in->readObject(), WrongFormatException);
  reader.close();
}

TEST(HostileNesting, MegabytesOfNestingAreRefusedWithoutExhaustingTheStack) {
  ObjectReader reader(nestedNodes(200000));
  EXPECT_THROW(reader.in->readObject(), WrongFormatException);
  reader.close();
}

// A record nested too deep is refused before anything of it is read, and the
// stream then refuses reads: a node that catches the refusal cannot read the
// refused record's bytes as its own data, and its record fails with every
// record around it.
TEST(HostileNesting, ANodeThatCatchesTheRefusalReadsNoFurther) {
  XInterfaceRef markable = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  XActiveDataSinkRef(markable, kQuery)->setInputStream(pipeHolding(nestedNodes(kMaxRecordNesting)));
  Reference<test::TestServiceManager> nodes(new test::TestServiceManager);
  int caught = 0;
  std::string readOn;
  nodes->add(kNodeName, [&](const XObjectInputStreamRef& stream, test::TestObject& node) {
    node.value = stream->readLong();
    (void)stream->readUTF();
    try {
      node.children.assign(1, stream->readObject());
    } catch (const WrongFormatException&) {
      ++caught;
      try {
        stream->readLong();
        readOn = "a long";
      } catch (const Exception& e) {
        readOn = e.kindName();
      }
    }
  });
  XInterfaceRef object = OObjectInputStream_CreateInstance(nodes->ref());
  XActiveDataSinkRef(object, kQuery)->setInputStream(XInputStreamRef(markable, kQuery));
  XObjectInputStreamRef in(object, kQuery);
  EXPECT_THROW(in->readObject(), NotConnectedException);
  EXPECT_EQ(caught, 1);
  EXPECT_EQ(readOn, "NotConnectedException");
  EXPECT_THROW(in->readLong(), NotConnectedException);
  in->closeInput();
  test::TestObject::dropAllReferences();
}

// Writes `top` through a markable output stream into a recording stream.
struct Written {
  Reference<test::RecordingOutputStream> sink{new test::RecordingOutputStream};
  XObjectOutputStreamRef out;
  Written() {
    XInterfaceRef markable = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
    XActiveDataSourceRef(markable, kQuery)->setOutputStream(XOutputStreamRef(sink.get()));
    XInterfaceRef object = OObjectOutputStream_CreateInstance(XMultiServiceFactoryRef());
    XActiveDataSourceRef(object, kQuery)->setOutputStream(XOutputStreamRef(markable, kQuery));
    out = XObjectOutputStreamRef(object, kQuery);
  }
};

TEST(HostileNesting, GraphNestedToTheLimitIsWrittenAndReadBack) {
  Written w;
  w.out->writeObject(chainOf(kMaxRecordNesting - 1));
  w.out->closeOutput();
  ObjectReader reader(w.sink->all());
  EXPECT_EQ(depthOf(reader.in->readObject()), kMaxRecordNesting - 1);
  reader.close();
}

TEST(HostileNesting, WriterRefusesAGraphNestedDeeperThanTheReaderTakes) {
  Written w;
  EXPECT_THROW(w.out->writeObject(chainOf(kMaxRecordNesting)), WrongFormatException);
  w.out->closeOutput();
  // The failed outermost record was forgotten with every record inside it:
  // nothing of it reaches the sink, not even on the close.
  EXPECT_TRUE(w.sink->writes.empty());
  EXPECT_EQ(w.sink->closes, 1);
}

}  // namespace
}  // namespace stm
