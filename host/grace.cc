#include "host/grace.h"

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "plin/fence.h"
#include "plin/mutex.h"
#include "plin/spin.h"

// Why a reader that retire() no longer waits for reaches only new data: a
// section stores its start (`since`) and then loads the data's pointer; a
// writer stores the new pointer, takes the next epoch and then loads each
// record's `since`. Between a section's store and its load stands a fence, and
// between the writer's store and its loads one too: either the writer sees
// the start, or the section's load comes after the writer's store. A writer
// that sees no start, or a start from its own epoch on, therefore knows that
// the section loads the new pointer; a start from before its epoch is waited
// for until it ends. (A start from the writer's epoch on was read with
// acquire, after the writer's store of the pointer.) The same argument covers
// `waiting`: a thread that clears it afterwards loads the new pointer.
//
// The fences. Lookups are many and changes rare, so the section pays only a
// compiler barrier (plin::lightFence) and retire() pays the fence for both
// sides: plin::heavyFence() makes every other thread's barrier a full fence at
// some point of its run, after which retire() loads the starts. A section
// whose store came before that point is seen; one whose store came after it
// loads the pointer after the point too, and so after retire()'s store of the
// pointer. Where the kernel offers no such fence (plin/fence.h), and under
// ThreadSanitizer, a section's start is a sequentially consistent store, a
// full fence of its own, and retire() pays none.

namespace host::grace {

Retired::~Retired() = default;

namespace detail {

struct alignas(64) Reader {
  // The epoch that the open outermost section began in; 0 when none is open.
  std::atomic<uint64_t> since{0};
  // Set while the thread waits in retire() with a section open.
  std::atomic<bool> waiting{false};
  // Held by a live thread. A record is never freed; a thread that ends gives
  // it back for the next one to take.
  std::atomic<bool> taken{true};
  uint32_t slot = 0;
  Reader* next = nullptr;  // set before the record is listed, never changed
  // Touched only by the thread that holds the record.
  uint32_t depth = 0;      // sections open, nested ones included
  bool temporary = false;  // given back when the outermost section ends
  // Whether retire() pays the fence between the start and the loads of a
  // section (plin::asymmetricFenceReady(), the same for every record).
  bool fenceInRetire = false;
};

}  // namespace detail

namespace {

using detail::Reader;

constinit std::atomic<Reader*> gReaders{nullptr};
constinit std::atomic<uint32_t> gReaderCount{0};
// What every section reads, on a cache line of its own: written only by
// retire() and by reclaim().
struct alignas(64) ReadMostly {
  // Advanced by every retire(); a section's start is the value it saw.
  std::atomic<uint64_t> epoch{1};
  // True while something waits in the list below.
  std::atomic<bool> pending{false};
};
constinit ReadMostly gShared;

struct Waiting {
  uint64_t epoch;  // the epoch of its retire(): sections from it on never saw it
  std::unique_ptr<Retired> garbage;
};
constinit plin::OMutex gWaitingMutex;
// Never destroyed: sections may end during the process's own teardown.
std::vector<Waiting>& waitingList() {
  static auto* list = new std::vector<Waiting>();
  return *list;
}

// Stands for the record of a thread whose thread-local storage is being torn
// down; such a thread takes a record for each outermost section.
constinit Reader gExited;

// Only this pointer lives in thread-local storage: eight bytes fit the space
// that the loader keeps for libraries loaded later by dlopen.
thread_local Reader* tReader __attribute__((tls_model("initial-exec"))) = nullptr;

void giveBack(Reader* reader) {
  reader->temporary = false;
  reader->taken.store(false, std::memory_order_release);
}

struct ReaderCloser {
  ~ReaderCloser() {
    Reader* reader = std::exchange(tReader, &gExited);
    if (reader != nullptr && reader != &gExited) giveBack(reader);
  }
};

// A free record, or a new one; null when there is no memory for one.
Reader* take() {
  for (Reader* r = gReaders.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool taken = false;
    if (!r->taken.load(std::memory_order_relaxed) &&
        r->taken.compare_exchange_strong(taken, true, std::memory_order_acquire, std::memory_order_relaxed)) {
      return r;
    }
  }
  auto* r = new (std::nothrow) Reader();
  if (r == nullptr) return nullptr;
  r->fenceInRetire = plin::asymmetricFenceReady();
  r->slot = gReaderCount.fetch_add(1, std::memory_order_relaxed);
  r->next = gReaders.load(std::memory_order_relaxed);
  while (!gReaders.compare_exchange_weak(r->next, r, std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
  return r;
}

// The calling thread's record, taken now if it has none; null when there is
// no memory for one.
Reader* mine() {
  Reader* reader = tReader;
  if (reader != nullptr && reader != &gExited) return reader;
  const bool exited = reader == &gExited;
  reader = take();
  if (reader == nullptr) return nullptr;
  tReader = reader;
  if (exited) {
    reader->temporary = true;
  } else {
    static thread_local ReaderCloser closer;
    (void)closer;
  }
  return reader;
}

// Destroys what no open section can reach any more.
void reclaim() {
  std::vector<Waiting> freed;
  {
    plin::OGuard guard(gWaitingMutex);
    uint64_t oldest = UINT64_MAX;
    for (Reader* r = gReaders.load(std::memory_order_seq_cst); r != nullptr; r = r->next) {
      const uint64_t since = r->since.load(std::memory_order_seq_cst);
      if (since != 0 && since < oldest) oldest = since;
    }
    std::vector<Waiting>& list = waitingList();
    auto keep = list.begin();
    for (auto& w : list) {
      if (w.epoch <= oldest)
        freed.push_back(std::move(w));
      else
        *keep++ = std::move(w);
    }
    list.erase(keep, list.end());
    gShared.pending.store(!list.empty(), std::memory_order_relaxed);
  }
  // `freed` goes here, outside the mutex: destroying it may retire more.
}

// Waits until `reader` is outside any section that began before `epoch`, or
// waits in retire() itself.
void waitFor(const Reader* reader, uint64_t epoch) {
  auto passed = [&] {
    const uint64_t since = reader->since.load(std::memory_order_seq_cst);
    return since == 0 || since >= epoch || reader->waiting.load(std::memory_order_seq_cst);
  };
  constexpr int kSpinPauses = 4096;
  constexpr int kWidestGap = 256;
  if (plin::spinUntil(passed, kSpinPauses, kWidestGap)) return;
  while (!passed()) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

}  // namespace

ReadSection::ReadSection() : reader_(mine()) {
  if (reader_ == nullptr) throw std::bad_alloc();
  if (reader_->depth++ != 0) return;
  const uint64_t since = gShared.epoch.load(std::memory_order_acquire);
  if (reader_->fenceInRetire) [[likely]] {
    reader_->since.store(since, std::memory_order_relaxed);
    plin::lightFence();
  } else {
    reader_->since.store(since, std::memory_order_seq_cst);  // the store is the full fence
  }
}

ReadSection::~ReadSection() {
  Reader* reader = reader_;
  if (--reader->depth != 0) return;
  reader->since.store(0, std::memory_order_release);
  if (gShared.pending.load(std::memory_order_relaxed)) reclaim();
  if (reader->temporary) {
    tReader = &gExited;
    giveBack(reader);
  }
}

void retire(std::unique_ptr<Retired> garbage) {
  if (garbage == nullptr) return;
  const uint64_t epoch = gShared.epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (plin::asymmetricFenceReady()) plin::heavyFence();
  Reader* me = tReader;
  const bool inSection = me != nullptr && me != &gExited && me->depth > 0;
  if (inSection) me->waiting.store(true, std::memory_order_seq_cst);
  for (const Reader* r = gReaders.load(std::memory_order_seq_cst); r != nullptr; r = r->next) {
    if (r != me) waitFor(r, epoch);
  }
  if (inSection) me->waiting.store(false, std::memory_order_seq_cst);
  {
    plin::OGuard guard(gWaitingMutex);
    waitingList().push_back(Waiting{epoch, std::move(garbage)});
    gShared.pending.store(true, std::memory_order_relaxed);
  }
  reclaim();
}

uint32_t threadSlot() {
  const Reader* reader = tReader;
  if (reader == &gExited) return 0;
  if (reader == nullptr) reader = mine();
  return reader != nullptr ? reader->slot : 0;
}

}  // namespace host::grace
