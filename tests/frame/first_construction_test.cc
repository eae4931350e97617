// The first objects of every class in a freshly loaded image, made on many
// threads at once, must work as objects made one after another do: whatever a
// class notes about itself on its first construction (such as how the
// library's own streams recognise one another) must be race-free.
//
// Each try loads a fresh copy of the built module (a module is never unloaded,
// and a copy under another file name is a new image with its own statics),
// releases threads that each make one service through the module's factory,
// with varied small head starts, and then moves values through chains of the
// objects made, checking them.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/module_loader.h"
#include "module_fixture.h"
#include "support/sanitizers.h"
#include "support/temp_folder.h"

namespace frametest {
namespace {

using tarn::kQuery;
using tarn::XActiveDataSinkRef;
using tarn::XActiveDataSourceRef;
using tarn::XConnectableRef;
using tarn::XDataInputStreamRef;
using tarn::XDataOutputStreamRef;
using tarn::XInputStreamRef;
using tarn::XMarkableStreamRef;
using tarn::XMultiServiceFactoryRef;
using tarn::XObjectInputStreamRef;
using tarn::XObjectOutputStreamRef;
using tarn::XOutputStreamRef;
using tarn::XPersistObjectRef;
using tarn::XSingleServiceFactoryRef;

// Indices into kServices.
constexpr size_t kPipe = 0, kDataInput = 1, kDataOutput = 2, kMarkableOutput = 3, kMarkableInput = 4, kObjectInput = 5,
                 kObjectOutput = 6;

// What each thread makes: every service; the pipe and the markable input
// stream three times each (the pair whose first construction once raced),
// the markable output stream and the data input stream twice.
constexpr size_t kMade[] = {kPipe,          kMarkableInput,  kPipe,           kMarkableInput, kPipe,
                            kMarkableInput, kMarkableOutput, kMarkableOutput, kDataInput,     kDataInput,
                            kDataOutput,    kObjectInput,    kObjectOutput};
constexpr size_t kThreads = std::size(kMade);

// The objects of one try, by what they are.
struct Made {
  std::vector<XInterfaceRef> of[kServices.size()];
};

void chainOutput(const XInterfaceRef& from, const XInterfaceRef& to) {
  XActiveDataSourceRef(from, kQuery)->setOutputStream(XOutputStreamRef(to, kQuery));
}
void chainInput(const XInterfaceRef& from, const XInterfaceRef& to) {
  XActiveDataSinkRef(to, kQuery)->setInputStream(XInputStreamRef(from, kQuery));
}

// Writes values through data output → markable output → pipe k and reads
// them back through pipe k → markable input k → data input, then a null
// record and a value through the object streams.
void moveValues(const Made& made) {
  const auto& pipes = made.of[kPipe];
  for (size_t k = 0; k < pipes.size(); ++k) {
    SCOPED_TRACE(k);
    const XInterfaceRef& writer = made.of[kDataOutput][0];
    const XInterfaceRef& reader = made.of[kDataInput][k % 2];
    const XInterfaceRef& markableIn = made.of[kMarkableInput][k];
    chainOutput(writer, made.of[kMarkableOutput][k % 2]);
    chainOutput(made.of[kMarkableOutput][k % 2], pipes[k]);
    chainInput(pipes[k], markableIn);
    chainInput(markableIn, reader);
    XDataOutputStreamRef out(writer, kQuery);
    const auto value = static_cast<tarn::INT32>(1000 * k + 7);
    const OUString text(u"value \u00e9\u20ac");
    out->writeLong(value);
    out->writeUTF(text);
    out->writeDouble(2.5 + static_cast<double>(k));
    out->writeShort(-3);
    XDataInputStreamRef in(reader, kQuery);
    EXPECT_EQ(in->readLong(), value);
    EXPECT_EQ(utf8(in->readUTF()), utf8(text));
    // The double read twice: the second time from the bytes a mark holds.
    XMarkableStreamRef marks(markableIn, kQuery);
    const tarn::INT32 mark = marks->createMark();
    EXPECT_EQ(in->readDouble(), 2.5 + static_cast<double>(k));
    marks->jumpToMark(mark);
    EXPECT_EQ(in->readDouble(), 2.5 + static_cast<double>(k));
    marks->deleteMark(mark);
    EXPECT_EQ(in->readShort(), -3);
  }
  chainOutput(made.of[kObjectOutput][0], made.of[kMarkableOutput][0]);
  chainOutput(made.of[kMarkableOutput][0], pipes[0]);
  chainInput(pipes[0], made.of[kMarkableInput][0]);
  chainInput(made.of[kMarkableInput][0], made.of[kObjectInput][0]);
  XObjectOutputStreamRef objects(made.of[kObjectOutput][0], kQuery);
  objects->writeObject(XPersistObjectRef());
  objects->writeLong(5);
  XObjectInputStreamRef read(made.of[kObjectInput][0], kQuery);
  EXPECT_FALSE(read->readObject().is());
  EXPECT_EQ(read->readLong(), 5);
}

// Clears every link, so that the chained objects go.
void unlink(const Made& made) {
  for (const auto& objects : made.of) {
    for (const XInterfaceRef& object : objects) {
      XConnectableRef links(object, kQuery);
      links->setPredecessor(XConnectableRef());
      links->setSuccessor(XConnectableRef());
    }
  }
}

// A turn of an empty loop that the compiler keeps.
inline void emptyTurn() { std::atomic_signal_fence(std::memory_order_seq_cst); }

class FirstConstruction : public stm::test::TempFolderTest {};

TEST_F(FirstConstruction, EveryClassMadeOnManyThreadsAtOnceInAFreshImageWorks) {
  // A load costs several times as much under the sanitizers.
  const int tries = stm::test::kSanitized ? 40 : 200;
  // Head starts in turns of an empty loop, a nanosecond or so each: the
  // window in which two first constructions can meet is that narrow.
  constexpr unsigned kLongestHeadStart = 16;
  std::mt19937 random(16);
  for (int attempt = 0; attempt < tries; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::string copy = path(("libstm-" + std::to_string(attempt) + ".so").c_str());
    std::filesystem::copy_file(STM_MODULE_PATH, copy);
    const std::unique_ptr<host::OModule> module = host::OModule::load(copy);
    // The mapping stays; the file is not needed any more.
    std::filesystem::remove(copy);

    // A factory for each thread, and its head start: none for a quarter of
    // them.
    std::vector<XSingleServiceFactoryRef> factories;
    std::vector<unsigned> headStart;
    for (size_t service : kMade) {
      factories.emplace_back(module->getFactory(OUString(kServices[service].implementation), XMultiServiceFactoryRef()),
                             kQuery);
      ASSERT_TRUE(factories.back().is());
      headStart.push_back(random() % 4 == 0 ? 0 : random() % kLongestHeadStart);
    }
    std::vector<XInterfaceRef> objects(kThreads);
    std::atomic<size_t> waiting{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // A thread's first allocations take far longer than a construction;
        // made before the release, they cannot spread the threads apart.
        {
          const tarn::Sequence<tarn::BYTE> bytes(64);
          const XInterfaceRef object(new tarn::OWeakObject);
        }
        waiting.fetch_add(1, std::memory_order_relaxed);
        // Spinning, the threads leave together; after a while they yield,
        // so that a machine of few processors gets to start them all.
        for (unsigned spins = 0; !go.load(std::memory_order_acquire); ++spins) {
          if (spins > 20000) std::this_thread::yield();
        }
        for (unsigned turn = 0; turn < headStart[t]; ++turn) emptyTurn();
        objects[t] = factories[t]->createInstance();
      });
    }
    while (waiting.load(std::memory_order_relaxed) < kThreads) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads) thread.join();

    Made made;
    for (size_t t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(objects[t].is()) << utf8(kServices[kMade[t]].service);
      made.of[kMade[t]].push_back(objects[t]);
    }
    moveValues(made);
    unlink(made);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace frametest
