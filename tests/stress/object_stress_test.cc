// Concurrency stress of a whole chain: object output -> markable output ->
// pipe on a writing thread, pipe -> markable input -> object input on a
// reading thread, with random object graphs and, in some rounds, the reader
// closing its side at a random moment.
//
// Checked: every object read has the shape of the one written (values,
// children, objects shared within and across records come back shared); the
// reader stops at the end of the data with UnexpectedEOFException, or at its
// own close; the writer stops after it has written all or, once the reader has
// closed, with NotConnectedException; neither blocks for ever (the test joins
// both); and once the links are cleared every persisted object is released.
// Bounded by counts; the seeds are fixed, only the schedule varies.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "markable/markable_input.h"
#include "markable/markable_output.h"
#include "object/object_input.h"
#include "object/object_output.h"
#include "pipe/pipe.h"
#include "support/persist_doubles.h"

namespace stm {
namespace {

constexpr const char16_t* kItemName = u"stress.Item";
constexpr INT32 kMaxChildren = 8;

using test::TestObject;

// An item: a TestObject with a value and a list of children.
void writeItem(const XObjectOutputStreamRef& stream, TestObject& item) {
  stream->writeLong(item.value);
  stream->writeShort(static_cast<INT16>(item.children.size()));
  for (const XPersistObjectRef& child : item.children) stream->writeObject(child);
}

void readItem(const XObjectInputStreamRef& stream, TestObject& item) {
  item.value = stream->readLong();
  const INT16 count = stream->readShort();
  if (count < 0 || count > kMaxChildren) raise<WrongFormatException>();
  for (INT16 i = 0; i < count; ++i) item.children.push_back(stream->readObject());
}

TestObject& item(const XPersistObjectRef& r) { return test::asTestObject(r); }

// The shape of the graph below `root`: values and child lists, each object
// named by the order in which a walk over all roots first meets it, so that
// shared objects show as the same number. `numbers` carries over from root to
// root, as object ids carry over from record to record.
void shape(const XPersistObjectRef& root, std::map<XInterface*, int>& numbers, std::vector<int64_t>& out) {
  if (!root.is()) {
    out.push_back(-1);
    return;
  }
  auto [at, isNew] = numbers.emplace(root->getImplementation(), static_cast<int>(numbers.size()));
  out.push_back(at->second);
  if (!isNew) return;
  out.push_back(item(root).value);
  out.push_back(static_cast<int64_t>(item(root).children.size()));
  for (const XPersistObjectRef& child : item(root).children) shape(child, numbers, out);
}

// Random items; children only point to items made later, so the graph has no
// cycle (a cycle of items would keep itself alive) but shares freely.
std::vector<XPersistObjectRef> randomItems(std::mt19937& random, int count) {
  std::vector<XPersistObjectRef> items(static_cast<size_t>(count));
  for (int i = count - 1; i >= 0; --i) {
    auto* made = new TestObject(kItemName, writeItem, readItem);
    made->value = static_cast<INT32>(random());
    const int children = std::uniform_int_distribution<int>(0, std::min(kMaxChildren, count - 1 - i))(random);
    for (int c = 0; c < children; ++c) {
      const int target = std::uniform_int_distribution<int>(i + 1, count)(random);
      made->children.push_back(target == count ? XPersistObjectRef() : items[static_cast<size_t>(target)]);
    }
    items[static_cast<size_t>(i)] = XPersistObjectRef(static_cast<XPersistObject*>(made));
  }
  return items;
}

void clearLinks(const XInterfaceRef& stream) {
  XConnectableRef links(stream, kQuery);
  links->setPredecessor(XConnectableRef());
  links->setSuccessor(XConnectableRef());
}

void runRound(uint32_t seed, bool readerCloses) {
  std::mt19937 random(seed);
  XInterfaceRef objectOut = OObjectOutputStream_CreateInstance(XMultiServiceFactoryRef());
  XInterfaceRef markableOut = OMarkableOutputStream_CreateInstance(XMultiServiceFactoryRef());
  XInterfaceRef pipe = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
  XInterfaceRef markableIn = OMarkableInputStream_CreateInstance(XMultiServiceFactoryRef());
  Reference<test::TestServiceManager> services(new test::TestServiceManager);
  services->add(kItemName, readItem, writeItem);
  XInterfaceRef objectIn = OObjectInputStream_CreateInstance(services->ref());
  XActiveDataSourceRef(objectOut, kQuery)->setOutputStream(XOutputStreamRef(markableOut, kQuery));
  XActiveDataSourceRef(markableOut, kQuery)->setOutputStream(XOutputStreamRef(pipe, kQuery));
  XActiveDataSinkRef(markableIn, kQuery)->setInputStream(XInputStreamRef(pipe, kQuery));
  XActiveDataSinkRef(objectIn, kQuery)->setInputStream(XInputStreamRef(markableIn, kQuery));

  std::vector<XPersistObjectRef> items = randomItems(random, std::uniform_int_distribution<int>(1, 60)(random));
  std::vector<XPersistObjectRef> roots;
  const int rootCount = std::uniform_int_distribution<int>(1, 30)(random);
  for (int r = 0; r < rootCount; ++r) {
    const size_t pick = std::uniform_int_distribution<size_t>(0, items.size())(random);
    roots.push_back(pick == items.size() ? XPersistObjectRef() : items[pick]);
  }
  const std::optional<int> closeAfter =
      readerCloses ? std::optional<int>(std::uniform_int_distribution<int>(0, rootCount)(random)) : std::nullopt;

  std::atomic<bool> inputClosing{false};
  std::atomic<int> readCount{0};
  int written = 0;
  bool writerRefused = false, refusedBeforeClose = false;
  std::thread writer([&, seed] {
    XObjectOutputStreamRef out(objectOut, kQuery);
    // The writer keeps at most a few records ahead of the reader, so that
    // the reader's close comes while records are still being written. The
    // reader always has a record to read while the writer waits, and its
    // close ends the wait.
    std::mt19937 turns(seed * 7);
    try {
      for (const XPersistObjectRef& root : roots) {
        out->writeObject(root);
        ++written;
        const int ahead = static_cast<int>(turns() % 3);
        while (written - readCount > ahead && !inputClosing) std::this_thread::yield();
      }
      out->closeOutput();
    } catch (const NotConnectedException&) {
      writerRefused = true;
      refusedBeforeClose = !inputClosing;
    }
  });

  std::vector<XPersistObjectRef> read;
  bool readerEnded = false;
  {
    XObjectInputStreamRef in(objectIn, kQuery);
    try {
      for (;;) {
        if (closeAfter && static_cast<int>(read.size()) == *closeAfter) {
          inputClosing = true;
          in->closeInput();
          break;
        }
        read.push_back(in->readObject());
        ++readCount;
      }
    } catch (const UnexpectedEOFException&) {
      readerEnded = true;
    }
  }
  writer.join();

  SCOPED_TRACE("seed " + std::to_string(seed));
  EXPECT_FALSE(refusedBeforeClose) << "the writer was refused while the reader was open";
  if (!inputClosing) {
    EXPECT_TRUE(readerEnded);
    EXPECT_FALSE(writerRefused);
    EXPECT_EQ(read.size(), roots.size());
  }
  // What was read is a prefix of what was written, shape for shape.
  ASSERT_LE(read.size(), roots.size());
  std::map<XInterface*, int> writtenNumbers, readNumbers;
  for (size_t i = 0; i < read.size(); ++i) {
    std::vector<int64_t> want, got;
    shape(roots[i], writtenNumbers, want);
    shape(read[i], readNumbers, got);
    ASSERT_EQ(got, want) << "root " << i;
  }

  // A writer stopped by the reader's close left its links in place.
  for (const XInterfaceRef& stream : {objectOut, markableOut, pipe, markableIn, objectIn}) clearLinks(stream);
}

TEST(ObjectStress, GraphsCrossThreadsWhole) {
  const int before = TestObject::live();
  for (uint32_t seed = 1; seed <= 20; ++seed) runRound(seed, false);
  EXPECT_EQ(TestObject::live(), before) << "items outlived their streams";
}

TEST(ObjectStress, ReaderClosingAtAnyMomentReleasesBothSides) {
  const int before = TestObject::live();
  for (uint32_t seed = 101; seed <= 120; ++seed) runRound(seed, true);
  EXPECT_EQ(TestObject::live(), before) << "items outlived their streams";
}

}  // namespace
}  // namespace stm
