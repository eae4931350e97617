// Soak under load: writer and reader threads move objects through full object
// chains (object output -> markable output -> pipe -> markable input -> object
// input, every stream created through the loaded module, the reader's object
// stream through an allow-list) and bytes through plain pipes, for a while,
// with failures injected on both sides.
//
// Each pair of threads works in sessions: the writer builds a new chain,
// hands its reading end to its reader and writes; either side may end the
// session early. Injected: an object's write that throws halfway through its
// record, an object's read that throws, the reader closing its input (so the
// writer's next write fails in the pipe), the writer closing the pipe without
// finishing, and hostile records (well-formed records of services off the
// allow-list, back references to ids never written) between the objects.
//
// Checked, per session: the objects read are exactly the objects whose
// writeObject returned, in order, none twice, each with its content intact —
// all of them when the reader met the end of the data, those before the
// failing one after a read fault, a prefix after an early close; every
// hostile record raised WrongFormatException and nothing else; a session ends
// only with the documented exceptions. For the pipes: the bytes read are the
// bytes written, in order, all of them unless the reader closed early. Over
// the run: the resident size at the end is within a small bound of that after
// the warm-up (not under a sanitizer, whose allocator keeps freed memory).
// Sanitizer reports fail the run as usual.
//
// STM_SOAK_SECONDS sets the duration (default 3 seconds; .ci/run runs 60).
// The figures are printed at the end.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/allow_list.h"
#include "host/host.h"
#include "host/text.h"
#include "support/sanitizers.h"
#include "tarn/exceptions.h"
#include "tarn/implementation.h"
#include "tarn/weak_object.h"

namespace {

using namespace tarn;
using Clock = std::chrono::steady_clock;

using stm::test::kSanitized;

constexpr const char16_t* kItemService = u"soak.Item";
constexpr const char16_t* kPipe = u"com.brix.quill.io.Pipe";
constexpr const char16_t* kMarkableOut = u"com.brix.quill.io.MarkableOutputStream";
constexpr const char16_t* kMarkableIn = u"com.brix.quill.io.MarkableInputStream";
constexpr const char16_t* kObjectOut = u"com.brix.quill.io.ObjectOutputStream";
constexpr const char16_t* kWriteFault = u"soak: write fault";
constexpr const char16_t* kReadFault = u"soak: read fault";

constexpr int kObjectPairs = 3;
constexpr int kPipePairs = 2;
constexpr int kMaxObjectsPerSession = 200;
constexpr INT32 kMaxPayload = 1 << 16;
constexpr int64_t kRssGrowthBound = 32 << 20;  // bytes of resident size the run may gain after the warm-up

// A failed writeObject fails its object stream: every later write is refused
// until the stream is chained anew, and nothing of the failed record reaches
// the pipe. The writer checks the refusal, then abandons the chain: it closes
// the pipe below the markable stream.

std::atomic<int64_t> gCorrupt{0};  // objects whose content did not check out

uint8_t payloadByte(INT32 seq, INT32 i) { return static_cast<uint8_t>(seq * 31 + i * 7 + (i >> 8)); }

// The persistable object of the soak. Its data: seq, writer, flags (read
// fault, child), the payload length and bytes, a checksum, and a nested child
// record when the flag says so.
class OSoakItem : public XPersistObject, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    if (key == XPersistObject::getStaticUik()) {
      out = static_cast<XPersistObject*>(this);
      return true;
    }
    return OWeakObject::queryInterface(key, out);
  }
  OUString getServiceName() override { return OUString(kItemService); }

  void write(const XObjectOutputStreamRef& stream) override {
    stream->writeLong(seq);
    stream->writeLong(writer);
    if (failWrite) throw IllegalArgumentException(OUString(kWriteFault), XInterfaceRef(), 0);
    stream->writeShort(static_cast<INT16>((failRead ? 1 : 0) | (child.is() ? 2 : 0)));
    stream->writeLong(payload);
    std::vector<BYTE> bytes(static_cast<size_t>(payload));
    INT32 sum = 0;
    for (INT32 i = 0; i < payload; ++i) sum += bytes[static_cast<size_t>(i)] = payloadByte(seq, i);
    stream->writeBytes(Sequence<BYTE>(bytes.data(), payload));
    stream->writeLong(sum);
    if (child.is()) stream->writeObject(child);
  }

  void read(const XObjectInputStreamRef& stream) override {
    seq = stream->readLong();
    writer = stream->readLong();
    const INT16 flags = stream->readShort();
    if (flags & 1) throw IllegalArgumentException(OUString(kReadFault), XInterfaceRef(), 0);
    payload = stream->readLong();
    if (payload < 0 || payload > kMaxPayload) return corrupt();
    Sequence<BYTE> bytes;
    if (stream->readBytes(bytes, payload) != payload) return corrupt();
    INT32 sum = 0;
    for (INT32 i = 0; i < payload; ++i) {
      if (bytes[i] != payloadByte(seq, i)) return corrupt();
      sum += bytes[i];
    }
    if (stream->readLong() != sum) return corrupt();
    if (flags & 2) {
      child = stream->readObject();
      OSoakItem* c = of(child);
      if (c == nullptr || c->seq != seq || c->writer != ~writer) return corrupt();
    }
  }

  static OSoakItem* of(const XPersistObjectRef& r) {
    return r.is() ? dynamic_cast<OSoakItem*>(static_cast<OWeakObject*>(r->getImplementation())) : nullptr;
  }

  INT32 seq = 0;
  INT32 writer = 0;
  INT32 payload = 0;
  bool failWrite = false;
  bool failRead = false;
  XPersistObjectRef child;

 private:
  static void corrupt() { gCorrupt.fetch_add(1); }
};

// The service manager behind the readers' allow-list: it makes soak items.
class OSoakManager : public XMultiServiceFactory, public OWeakObject {
 public:
  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    return answerQuery<XMultiServiceFactory>(key, out, this) || OWeakObject::queryInterface(key, out);
  }
  XInterfaceRef createInstance(const OUString& name) override {
    if (name == OUString(kItemService)) return XInterfaceRef(static_cast<OWeakObject*>(new OSoakItem));
    // Reached only if the allow-list let another name through.
    gCorrupt.fetch_add(1);
    return XInterfaceRef();
  }
  Sequence<OUString> getAvailableServiceNames() override {
    OUString name(kItemService);
    return Sequence<OUString>(&name, 1);
  }
};

struct Figures {
  std::atomic<int64_t> sessions{0};
  std::atomic<int64_t> objectsWritten{0};
  std::atomic<int64_t> objectsRead{0};
  std::atomic<int64_t> objectBytes{0};  // payload bytes of the objects read
  std::atomic<int64_t> pipeBytes{0};    // bytes read from plain pipes
  std::atomic<int64_t> writeFaults{0};
  std::atomic<int64_t> readFaults{0};
  std::atomic<int64_t> neighbourFaults{0};  // writes that failed because the reader had closed
  std::atomic<int64_t> readerCloses{0};
  std::atomic<int64_t> writerAborts{0};
  std::atomic<int64_t> hostileRecords{0};
};

// Findings of the threads, checked by the test at the end.
class Findings {
 public:
  void add(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_.size() < 20) list_.push_back(std::move(what));
  }
  std::vector<std::string> list() {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> list_;
};

// Clears every link of the objects of a chain, so that the objects, which
// hold each other through their two-way links, can go.
void unlinkChain(const std::vector<XInterfaceRef>& objects) {
  for (const XInterfaceRef& o : objects) {
    if (XActiveDataSourceRef source(o, kQuery); source.is()) source->setOutputStream(XOutputStreamRef());
    if (XActiveDataSinkRef sink(o, kQuery); sink.is()) sink->setInputStream(XInputStreamRef());
    if (XConnectableRef links(o, kQuery); links.is()) {
      links->setSuccessor(XConnectableRef());
      links->setPredecessor(XConnectableRef());
    }
  }
}

// One session of an object pair: the chain and what each side did. The
// writer builds it and hands it to the reader; whichever lets go last takes
// the chain apart and reports the session.
struct ObjectSession {
  std::vector<XInterfaceRef> chain;
  XObjectOutputStreamRef out;
  XOutputStreamRef pipeOut;
  XObjectInputStreamRef in;
  XInputStreamRef pipeIn;

  std::vector<INT32> whole;  // seqs whose writeObject returned, in order
  INT32 failedReadSeq = -1;  // the seq written with the read-fault flag, if any came whole
  int64_t hostileWritten = 0;

  enum class End { kNone, kEndOfData, kReadFault, kClosedEarly, kUnexpected } end = End::kNone;
  std::vector<INT32> read;
  int64_t hostileSeen = 0;
  std::string unexpected;
};

void checkSession(const ObjectSession& s, Findings& findings) {
  std::vector<INT32> expected = s.whole;
  switch (s.end) {
    case ObjectSession::End::kEndOfData:
      if (s.hostileSeen != s.hostileWritten) findings.add("hostile records lost or doubled");
      break;
    case ObjectSession::End::kReadFault: {
      auto at = std::find(expected.begin(), expected.end(), s.failedReadSeq);
      if (at == expected.end()) findings.add("a read fault for an object that was not written whole");
      expected.erase(at, expected.end());
      break;
    }
    case ObjectSession::End::kClosedEarly:
      if (s.read.size() <= expected.size()) expected.resize(s.read.size());
      break;
    default:
      findings.add("session ended with " + s.unexpected);
      return;
  }
  if (s.read != expected) {
    findings.add("objects read (" + std::to_string(s.read.size()) + ") are not the objects written whole (" +
                 std::to_string(expected.size()) + ")");
  }
}

// Hands sessions from a writer to its reader, one at a time: the writer waits
// until the reader has taken the last one, so that at most two sessions of a
// pair hold data and memory stays bounded however fast the writer is.
template <class T>
class Channel {
 public:
  void push(std::shared_ptr<T> item) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !full_; });
    item_ = std::move(item);
    full_ = true;
    changed_.notify_all();
  }
  // The next item; an empty pointer ends the pair.
  std::shared_ptr<T> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return full_; });
    full_ = false;
    changed_.notify_all();
    return std::move(item_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<T> item_;
  bool full_ = false;
};

int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int64_t peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<int64_t>(usage.ru_maxrss) * 1024;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    stm_ = &host_.loadModule(STM_MODULE_PATH);
    allowList_ = std::make_unique<host::OAllowList>(XMultiServiceFactoryRef(new OSoakManager),
                                                    std::vector<OUString>{OUString(kItemService)});
    const char* seconds = std::getenv("STM_SOAK_SECONDS");
    duration_ = std::chrono::seconds(seconds != nullptr && std::atoi(seconds) > 0 ? std::atoi(seconds) : 3);
  }

  XInterfaceRef create(const char16_t* service) { return host_.createInstance(OUString(service)); }

  std::shared_ptr<ObjectSession> newObjectSession() {
    auto deleter = [this](ObjectSession* s) {
      unlinkChain(s->chain);
      checkSession(*s, findings_);
      delete s;
    };
    std::shared_ptr<ObjectSession> s(new ObjectSession, deleter);
    XInterfaceRef pipe = create(kPipe);
    XInterfaceRef markableOut = create(kMarkableOut);
    XInterfaceRef markableIn = create(kMarkableIn);
    s->out = XObjectOutputStreamRef(create(kObjectOut), kQuery);
    s->in = host::createAllowListedObjectInputStream(*stm_, host_.serviceManager(), *allowList_);
    s->pipeOut = XOutputStreamRef(pipe, kQuery);
    s->pipeIn = XInputStreamRef(pipe, kQuery);
    XActiveDataSourceRef(markableOut, kQuery)->setOutputStream(s->pipeOut);
    XActiveDataSourceRef(s->out, kQuery)->setOutputStream(XOutputStreamRef(markableOut, kQuery));
    XActiveDataSinkRef(markableIn, kQuery)->setInputStream(s->pipeIn);
    XActiveDataSinkRef(s->in, kQuery)->setInputStream(XInputStreamRef(markableIn, kQuery));
    s->chain = {XInterfaceRef(s->out), markableOut, pipe, markableIn, XInterfaceRef(s->in)};
    return s;
  }

  void objectWriter(int index, Channel<ObjectSession>& channel) {
    std::mt19937 random(static_cast<unsigned>(1000 + index));
    INT32 seq = 0;
    while (Clock::now() < deadline_) {
      std::shared_ptr<ObjectSession> s = newObjectSession();
      figures_.sessions.fetch_add(1);
      channel.push(s);
      const int count = 1 + static_cast<int>(random() % kMaxObjectsPerSession);
      bool abandoned = false;
      bool failedRecord = false;
      for (int i = 0; i < count && !abandoned; ++i) {
        try {
          if (random() % 20 == 0) writeHostileRecord(*s, random);
          Reference<OSoakItem> item(new OSoakItem);
          item->seq = ++seq;
          item->writer = index;
          item->payload = static_cast<INT32>(random() % 8 == 0 ? random() % kMaxPayload : random() % 512);
          item->failWrite = random() % 100 == 0;
          item->failRead = random() % 100 == 0;
          if (random() % 4 == 0) {
            Reference<OSoakItem> child(new OSoakItem);
            child->seq = item->seq;
            child->writer = ~index;
            item->child = XPersistObjectRef(static_cast<XPersistObject*>(child.get()));
          }
          s->out->writeObject(XPersistObjectRef(static_cast<XPersistObject*>(item.get())));
          s->whole.push_back(item->seq);
          if (item->failRead && s->failedReadSeq < 0) s->failedReadSeq = item->seq;
          figures_.objectsWritten.fetch_add(1);
        } catch (const IllegalArgumentException& e) {
          if (e.Message != OUString(kWriteFault)) findings_.add("writer: " + host::toUtf8(e.Message));
          figures_.writeFaults.fetch_add(1);
          abandoned = true;
          failedRecord = true;
        } catch (const NotConnectedException&) {
          // The reader closed its input.
          figures_.neighbourFaults.fetch_add(1);
          abandoned = true;
        }
      }
      if (abandoned || random() % 10 == 0) {
        if (!abandoned) figures_.writerAborts.fetch_add(1);
        if (failedRecord) {
          Reference<OSoakItem> probe(new OSoakItem);
          try {
            s->out->writeObject(XPersistObjectRef(static_cast<XPersistObject*>(probe.get())));
            findings_.add("writer: a write after a failed record was not refused");
          } catch (const NotConnectedException&) {
          }
        }
        s->pipeOut->closeOutput();
      } else {
        try {
          s->out->closeOutput();
        } catch (const NotConnectedException&) {
          figures_.neighbourFaults.fetch_add(1);
          s->pipeOut->closeOutput();
        }
      }
    }
    channel.push(nullptr);
  }

  // A record that the reader passes over with WrongFormatException: a new
  // object of a service off the allow-list, or a back reference to an id
  // that was never written.
  void writeHostileRecord(ObjectSession& s, std::mt19937& random) {
    static const BYTE kUnlisted[] = {0x00, 0x15, 0x00, 0x0f, 0x42, 0x40, 0x00, 0x09, 's',  'o',  'a',  'k',  '.', 'E',
                                     'v',  'i',  'l',  0x00, 0x00, 0x00, 0x06, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
    static const BYTE kUnknownId[] = {0x00, 0x0c, 0x7f, 0xff, 0xff, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    if (random() % 2 == 0) {
      s.out->writeBytes(Sequence<BYTE>(kUnlisted, sizeof kUnlisted));
    } else {
      s.out->writeBytes(Sequence<BYTE>(kUnknownId, sizeof kUnknownId));
    }
    ++s.hostileWritten;
    figures_.hostileRecords.fetch_add(1);
  }

  void objectReader(int index, Channel<ObjectSession>& channel) {
    std::mt19937 random(static_cast<unsigned>(2000 + index));
    while (std::shared_ptr<ObjectSession> s = channel.pop()) {
      const int closeAfter = random() % 8 == 0 ? static_cast<int>(random() % kMaxObjectsPerSession) : -1;
      while (s->end == ObjectSession::End::kNone) {
        if (static_cast<int>(s->read.size()) == closeAfter) {
          s->end = ObjectSession::End::kClosedEarly;
          figures_.readerCloses.fetch_add(1);
          break;
        }
        try {
          XPersistObjectRef object = s->in->readObject();
          OSoakItem* item = OSoakItem::of(object);
          if (item == nullptr || item->writer != index) {
            s->end = ObjectSession::End::kUnexpected;
            s->unexpected = "an object that is not the writer's";
            break;
          }
          s->read.push_back(item->seq);
          figures_.objectsRead.fetch_add(1);
          figures_.objectBytes.fetch_add(item->payload);
        } catch (const WrongFormatException&) {
          ++s->hostileSeen;
        } catch (const UnexpectedEOFException&) {
          s->end = ObjectSession::End::kEndOfData;
        } catch (const IllegalArgumentException& e) {
          if (e.Message == OUString(kReadFault)) {
            s->end = ObjectSession::End::kReadFault;
            figures_.readFaults.fetch_add(1);
          } else {
            s->end = ObjectSession::End::kUnexpected;
            s->unexpected = host::toUtf8(e.Message);
          }
        } catch (const plin::OBaseException& e) {
          s->end = ObjectSession::End::kUnexpected;
          s->unexpected = e.kindName();
        }
      }
      // The record being read, if any, is abandoned with the chain.
      s->pipeIn->closeInput();
    }
  }

  struct PipeSession {
    XOutputStreamRef out;
    XInputStreamRef in;
    int64_t written = 0;  // bytes whose writeBytes returned
    int64_t read = 0;
    bool closedEarly = false;
    bool endOfData = false;
  };

  void pipeWriter(int index, Channel<PipeSession>& channel) {
    std::mt19937 random(static_cast<unsigned>(3000 + index));
    std::vector<BYTE> chunk;
    while (Clock::now() < deadline_) {
      auto s = std::make_shared<PipeSession>();
      XInterfaceRef pipe = create(kPipe);
      s->out = XOutputStreamRef(pipe, kQuery);
      s->in = XInputStreamRef(pipe, kQuery);
      figures_.sessions.fetch_add(1);
      channel.push(s);
      const int64_t total = static_cast<int64_t>(random() % (1 << 20));
      try {
        while (s->written < total) {
          chunk.resize(1 + random() % 8192);
          for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<BYTE>((s->written + static_cast<int64_t>(i)) * 7);
          s->out->writeBytes(Sequence<BYTE>(chunk.data(), static_cast<INT32>(chunk.size())));
          s->written += static_cast<int64_t>(chunk.size());
        }
      } catch (const NotConnectedException&) {
        figures_.neighbourFaults.fetch_add(1);
      }
      s->out->closeOutput();
    }
    channel.push(nullptr);
  }

  void pipeReader(int index, Channel<PipeSession>& channel) {
    std::mt19937 random(static_cast<unsigned>(4000 + index));
    while (std::shared_ptr<PipeSession> s = channel.pop()) {
      const int64_t closeAt = random() % 8 == 0 ? static_cast<int64_t>(random() % (1 << 19)) : -1;
      while (!s->endOfData) {
        if (closeAt >= 0 && s->read >= closeAt) {
          s->closedEarly = true;
          figures_.readerCloses.fetch_add(1);
          break;
        }
        Sequence<BYTE> data;
        const INT32 ask = static_cast<INT32>(1 + random() % 16384);
        const bool some = random() % 2 == 0;
        const INT32 got = some ? s->in->readSomeBytes(data, ask) : s->in->readBytes(data, ask);
        for (INT32 i = 0; i < got; ++i) {
          if (data[i] != static_cast<BYTE>((s->read + i) * 7)) {
            findings_.add("pipe: a byte out of place");
            break;
          }
        }
        s->read += got;
        figures_.pipeBytes.fetch_add(got);
        // Short only at the end: readBytes delivers all it was asked for
        // until the writer closes, readSomeBytes at least one byte.
        s->endOfData = some ? got == 0 : got < ask;
      }
      s->in->closeInput();
      // The writer has closed by the time the reader met the end.
      if (s->endOfData && s->read != s->written) findings_.add("pipe: bytes lost");
      // (After an early close the writer may still be counting.)
      if (!s->closedEarly && s->read > s->written) findings_.add("pipe: more bytes read than written");
    }
  }

  host::Host host_;
  const host::OModule* stm_ = nullptr;
  std::unique_ptr<host::OAllowList> allowList_;
  std::chrono::seconds duration_{3};
  Clock::time_point deadline_;
  Figures figures_;
  Findings findings_;
};

TEST_F(Soak, ObjectsAndBytesSurviveFailuresAndClosesUnderLoad) {
  const Clock::time_point start = Clock::now();
  deadline_ = start + duration_;
  // Every channel is made before the first thread starts, so none moves.
  std::vector<Channel<ObjectSession>> objectChannels(kObjectPairs);
  std::vector<Channel<PipeSession>> pipeChannels(kPipePairs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kObjectPairs; ++i) {
    Channel<ObjectSession>* channel = &objectChannels[static_cast<size_t>(i)];
    threads.emplace_back([this, i, channel] { objectWriter(i, *channel); });
    threads.emplace_back([this, i, channel] { objectReader(i, *channel); });
  }
  for (int i = 0; i < kPipePairs; ++i) {
    Channel<PipeSession>* channel = &pipeChannels[static_cast<size_t>(i)];
    threads.emplace_back([this, i, channel] { pipeWriter(i, *channel); });
    threads.emplace_back([this, i, channel] { pipeReader(i, *channel); });
  }
  // The warm-up: a fifth of the run, at most ten seconds.
  std::this_thread::sleep_until(start + std::min<Clock::duration>(duration_ / 5, std::chrono::seconds(10)));
  const int64_t warmResident = residentBytes();
  for (std::thread& t : threads) t.join();
  const int64_t endResident = residentBytes();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf(
      "soak: %.0f s, %zu threads (%d object pairs, %d pipe pairs), %lld sessions\n"
      "soak: objects written %lld, read %lld (%lld payload bytes); pipe bytes %lld\n"
      "soak: faults injected: %lld in write, %lld in read, %lld reader closes, %lld writer aborts, %lld hostile "
      "records; %lld writes failed in the pipe after a close\n"
      "soak: resident %lld KiB after warm-up, %lld KiB at the end, peak %lld KiB\n",
      seconds, threads.size(), kObjectPairs, kPipePairs, static_cast<long long>(figures_.sessions.load()),
      static_cast<long long>(figures_.objectsWritten.load()), static_cast<long long>(figures_.objectsRead.load()),
      static_cast<long long>(figures_.objectBytes.load()), static_cast<long long>(figures_.pipeBytes.load()),
      static_cast<long long>(figures_.writeFaults.load()), static_cast<long long>(figures_.readFaults.load()),
      static_cast<long long>(figures_.readerCloses.load()), static_cast<long long>(figures_.writerAborts.load()),
      static_cast<long long>(figures_.hostileRecords.load()), static_cast<long long>(figures_.neighbourFaults.load()),
      static_cast<long long>(warmResident / 1024), static_cast<long long>(endResident / 1024),
      static_cast<long long>(peakResidentBytes() / 1024));

  EXPECT_EQ(findings_.list(), std::vector<std::string>());
  EXPECT_EQ(gCorrupt.load(), 0);
  EXPECT_GT(figures_.objectsRead.load(), 0);
  EXPECT_GT(figures_.pipeBytes.load(), 0);
  if (!kSanitized) {
    EXPECT_LE(endResident - warmResident, kRssGrowthBound);
  }
}

}  // namespace
