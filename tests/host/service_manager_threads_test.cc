// The service manager under threads: lookups while other threads insert and
// remove factories, removals while lookups call the factory being removed,
// changes made from inside a factory's call, and the manager's own count while
// threads make and drop objects and the host goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frame/module_fixture.h"
#include "host/host.h"
#include "plin/spin.h"
#include "tarn/implementation.h"

namespace hosttest {
namespace {

using frametest::utf8;
using tarn::OUString;
using tarn::XInterfaceRef;

// What a RecordingFactory makes: an object that names the service it was
// made for.
class Product : public tarn::OWeakObject {
 public:
  explicit Product(std::u16string service) : service(std::move(service)) {}
  const std::u16string service;
};

std::u16string serviceOf(const XInterfaceRef& made) {
  return static_cast<Product*>(made->getImplementation())->service;
}

// A factory that records its calls: how many began, and how many were running
// at any moment once `closed` was set (began or ended after it). `onCall`
// runs inside every call.
class RecordingFactory : public tarn::XSingleServiceFactory, public tarn::OWeakObject {
 public:
  explicit RecordingFactory(std::u16string service, std::function<void()> onCall = nullptr)
      : service_(std::move(service)), onCall_(std::move(onCall)) {}

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const tarn::Uik& key, XInterfaceRef& out) override {
    return tarn::answerQuery<tarn::XSingleServiceFactory>(key, out, this) || OWeakObject::queryInterface(key, out);
  }

  XInterfaceRef createInstance() override {
    const bool lateAtStart = closed.load(std::memory_order_seq_cst);
    calls.fetch_add(1, std::memory_order_relaxed);
    if (onCall_) onCall_();
    for (int i = 0; i < 64; ++i) plin::pause();  // a call that takes a moment
    XInterfaceRef made(static_cast<tarn::OWeakObject*>(new Product(service_)));
    if (lateAtStart || closed.load(std::memory_order_seq_cst)) lateCalls.fetch_add(1, std::memory_order_relaxed);
    return made;
  }

  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
  std::atomic<int> lateCalls{0};

 private:
  const std::u16string service_;
  const std::function<void()> onCall_;
};

using RecordingFactoryRef = tarn::Reference<RecordingFactory>;

tarn::XSingleServiceFactoryRef asFactory(const RecordingFactoryRef& f) {
  return tarn::XSingleServiceFactoryRef(f.get());
}

std::u16string numbered(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "test.threads.Service%03d", i);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

constexpr int kReaders = 4;

// Runs `read` on kReaders threads until `work` returns, then joins them.
template <class Read, class Work>
void withReaders(Read read, Work work) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_acquire)) read();
    });
  }
  work();
  stop.store(true, std::memory_order_release);
  for (std::thread& t : readers) t.join();
}

// Every name whose insertFactory returned before a lookup began is found, and
// by its own factory; no name whose insertFactory began after the lookup ended
// is; the same for removals; the names listed at any moment are sorted and
// hold every name present for the whole call.
TEST(ServiceManagerThreads, NoLookupSeesAHalfMadeTable) {
  constexpr int kNames = 48;
  host::OServiceManagerRef manager(new host::OServiceManager());
  std::vector<OUString> names;
  for (int i = 0; i < kNames; ++i) names.emplace_back(std::u16string_view(numbered(i)));
  // Counts of finished and of begun operations: inserts of 0..kNames-1, then
  // removals in the same order.
  std::atomic<int> inserted{0}, insertsBegun{0}, removed{0}, removalsBegun{0};
  std::atomic<int> wrong{0};
  std::atomic<int> passes{0};

  auto read = [&] {
    const int present = inserted.load(std::memory_order_acquire);
    const int goneBefore = removed.load(std::memory_order_acquire);
    std::vector<bool> found(kNames);
    for (int i = 0; i < kNames; ++i) {
      XInterfaceRef made = manager->createInstance(names[i]);
      found[i] = made.is();
      if (made.is() && serviceOf(made) != names[i].view()) wrong.fetch_add(1);
    }
    const tarn::Sequence<OUString> listed = manager->getAvailableServiceNames();
    const int begun = insertsBegun.load(std::memory_order_acquire);
    const int goingAfter = removalsBegun.load(std::memory_order_acquire);
    std::vector<bool> inList(kNames);
    for (tarn::INT32 k = 0; k < listed.getLen(); ++k) {
      if (k > 0 && !(listed[k - 1].view() < listed[k].view())) wrong.fetch_add(1);
      auto at = std::find(names.begin(), names.end(), listed[k]);
      if (at == names.end())
        wrong.fetch_add(1);
      else
        inList[static_cast<size_t>(at - names.begin())] = true;
    }
    for (int i = 0; i < kNames; ++i) {
      const bool mustBe = i < present && i >= goingAfter;
      const bool mustNotBe = i >= begun || i < goneBefore;
      for (bool seen : {static_cast<bool>(found[i]), static_cast<bool>(inList[i])}) {
        if ((mustBe && !seen) || (mustNotBe && seen)) wrong.fetch_add(1);
      }
    }
    passes.fetch_add(1, std::memory_order_release);
  };
  // After each change, until a reader finished a pass: every change falls
  // among lookups.
  auto afterReads = [&] {
    const int seen = passes.load(std::memory_order_acquire);
    while (passes.load(std::memory_order_acquire) == seen) std::this_thread::yield();
  };

  withReaders(read, [&] {
    for (int i = 0; i < kNames; ++i) {
      insertsBegun.store(i + 1, std::memory_order_release);
      manager->insertFactory(names[i], asFactory(RecordingFactoryRef(new RecordingFactory(numbered(i)))));
      inserted.store(i + 1, std::memory_order_release);
      afterReads();
    }
    for (int i = 0; i < kNames; ++i) {
      removalsBegun.store(i + 1, std::memory_order_release);
      EXPECT_TRUE(manager->removeFactory(names[i]));
      removed.store(i + 1, std::memory_order_release);
      afterReads();
    }
  });
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(manager->getAvailableServiceNames().getLen(), 0);
}

// How a factory stops being the manager's.
enum class Removal { kRemove, kReplace, kDispose };

// Lookups call the factory on several threads while it is removed; once the
// removal returns, no call of it is running and none begins: the factory
// sees no call after the flag that is set at the return.
TEST(ServiceManagerThreads, ARemovedFactoryIsNeverUsedAfterItsRemovalReturned) {
  constexpr int kRounds = 40;
  const OUString name(u"test.threads.Removed");
  for (Removal removal : {Removal::kRemove, Removal::kReplace, Removal::kDispose}) {
    for (int round = 0; round < kRounds; ++round) {
      host::OServiceManagerRef manager(new host::OServiceManager());
      RecordingFactoryRef factory(new RecordingFactory(std::u16string(name.view())));
      RecordingFactoryRef successor(new RecordingFactory(u"test.threads.Successor"));
      manager->insertFactory(name, asFactory(factory));
      std::atomic<int> lookups{0};
      withReaders(
          [&] {
            manager->createInstance(name);
            lookups.fetch_add(1, std::memory_order_relaxed);
          },
          [&] {
            // Removal while the readers are at it; then a while more,
            // measured in lookups, so that it lasts as long on one core as on
            // many.
            while (factory->calls.load(std::memory_order_relaxed) < 2 * kReaders) std::this_thread::yield();
            switch (removal) {
              case Removal::kRemove:
                EXPECT_TRUE(manager->removeFactory(name));
                break;
              case Removal::kReplace:
                manager->insertFactory(name, asFactory(successor));
                break;
              case Removal::kDispose:
                manager->dispose();
                break;
            }
            factory->closed.store(true, std::memory_order_seq_cst);
            const int after = successor->calls.load() + 4 * kReaders;
            while (removal == Removal::kReplace && successor->calls.load() < after) std::this_thread::yield();
            const int enough = lookups.load() + 16 * kReaders;
            while (lookups.load() < enough) std::this_thread::yield();
          });
      EXPECT_EQ(factory->lateCalls.load(), 0) << static_cast<int>(removal) << " round " << round;
      EXPECT_EQ(manager->createInstance(name).is(), removal == Removal::kReplace);
    }
  }
}

// Many removals, each racing lookups that readers make back to back: a
// lookup that began just before a removal and reached the old table is
// waited for, however close to the removal it began. The factory's calls last
// long enough that one still running when the removal returns would be seen.
// (Lookups open their read section with a plain store; the removal's fence is
// what makes such a lookup visible to it.)
TEST(ServiceManagerThreads, NoCallOfARemovedFactoryRunsAfterTheRemovalReturnedHoweverCloseTheRaces) {
  constexpr int kRounds = 20000;
  const OUString name(u"test.threads.Raced");
  host::OServiceManagerRef manager(new host::OServiceManager());
  std::vector<RecordingFactoryRef> removed;
  withReaders([&] { manager->createInstance(name); },
              [&] {
                for (int round = 0; round < kRounds; ++round) {
                  RecordingFactoryRef factory(new RecordingFactory(std::u16string(name.view())));
                  manager->insertFactory(name, asFactory(factory));
                  while (factory->calls.load(std::memory_order_relaxed) < 1) plin::pause();
                  EXPECT_TRUE(manager->removeFactory(name));
                  factory->closed.store(true, std::memory_order_seq_cst);
                  removed.push_back(factory);
                }
              });
  int late = 0;
  for (const RecordingFactoryRef& factory : removed) late += factory->lateCalls.load();
  EXPECT_EQ(late, 0);
}

// A factory may change the manager from inside its own call, even remove
// itself: the call goes on, later lookups see the change, and the factory is
// released once the call is over, not before.
TEST(ServiceManagerThreads, AFactoryMayRemoveItselfFromInsideItsCall) {
  host::OServiceManagerRef manager(new host::OServiceManager());
  const OUString name(u"test.threads.SelfRemoving");
  std::atomic<bool> destroyed{false};
  struct Watched : RecordingFactory {
    Watched(std::u16string service, std::function<void()> onCall, std::atomic<bool>& flag)
        : RecordingFactory(std::move(service), std::move(onCall)), destroyed(flag) {}
    ~Watched() override { destroyed.store(true); }
    std::atomic<bool>& destroyed;
  };
  bool foundInside = true;
  bool destroyedInside = true;
  manager->insertFactory(name, tarn::XSingleServiceFactoryRef(new Watched(
                                   std::u16string(name.view()),
                                   [&] {
                                     EXPECT_TRUE(manager->removeFactory(name));
                                     foundInside = manager->getFactory(name).is();
                                     destroyedInside = destroyed.load();
                                   },
                                   destroyed)));
  XInterfaceRef made = manager->createInstance(name);
  ASSERT_TRUE(made.is());
  EXPECT_EQ(serviceOf(made), name.view());
  EXPECT_FALSE(foundInside);
  EXPECT_FALSE(destroyedInside);
  EXPECT_TRUE(destroyed.load());
  EXPECT_FALSE(manager->createInstance(name).is());
}

// Two threads that each remove a factory from inside a factory's call, at the
// same time, do not wait for each other.
TEST(ServiceManagerThreads, RemovalsFromInsideCallsOnTwoThreadsAtOnceFinish) {
  host::OServiceManagerRef manager(new host::OServiceManager());
  std::atomic<int> inside{0};
  auto removing = [&](const char16_t* victim) {
    return [&, victim] {
      inside.fetch_add(1);
      while (inside.load() < 2) std::this_thread::yield();  // both calls are running
      EXPECT_TRUE(manager->removeFactory(OUString(victim)));
    };
  };
  for (const char16_t* victim : {u"test.threads.VictimA", u"test.threads.VictimB"}) {
    manager->insertFactory(OUString(victim), asFactory(RecordingFactoryRef(new RecordingFactory(victim))));
  }
  manager->insertFactory(
      OUString(u"test.threads.A"),
      asFactory(RecordingFactoryRef(new RecordingFactory(u"test.threads.A", removing(u"test.threads.VictimA")))));
  manager->insertFactory(
      OUString(u"test.threads.B"),
      asFactory(RecordingFactoryRef(new RecordingFactory(u"test.threads.B", removing(u"test.threads.VictimB")))));
  std::thread a([&] { EXPECT_TRUE(manager->createInstance(OUString(u"test.threads.A")).is()); });
  std::thread b([&] { EXPECT_TRUE(manager->createInstance(OUString(u"test.threads.B")).is()); });
  a.join();
  b.join();
  EXPECT_EQ(utf8(manager->getAvailableServiceNames()[0]), "test.threads.A");
  EXPECT_EQ(manager->getAvailableServiceNames().getLen(), 2);
}

// Threads make and drop service objects, each holding a count on the host's
// manager, while the host goes: the count comes out exact, and the manager
// goes with the last object.
TEST(ServiceManagerThreads, TheManagersCountIsExactAfterThreadsCountedWhileTheHostWent) {
  constexpr int kThreads = 6;
  constexpr int kKept = 50;
  host::OServiceManagerRef manager;
  std::vector<std::vector<XInterfaceRef>> kept(kThreads);
  std::atomic<int> started{0};
  std::atomic<bool> hostGone{false};
  std::vector<std::thread> threads;
  {
    host::Host h;
    h.loadModule(STM_MODULE_PATH);
    manager = h.serviceManager();
    const tarn::XMultiServiceFactoryRef asManager = h.serviceFactory();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, factory = h.serviceManager()->getFactory(OUString(frametest::kServices[0].service))] {
        started.fetch_add(1);
        // Made through the factory, which the host's going does not stop.
        for (int i = 0; !hostGone.load() || i < 2 * kKept; ++i) {
          XInterfaceRef pipe = factory->createInstance();
          if (i % 2 == 0 && static_cast<int>(kept[t].size()) < kKept) kept[t].push_back(pipe);
        }
      });
    }
    while (started.load() < kThreads) std::this_thread::yield();
  }
  hostGone.store(true);
  for (std::thread& t : threads) t.join();
  // Ours and one per object kept; the factories, the threads' copies of one
  // and the host have let go.
  EXPECT_EQ(manager->referenceCount(), 1 + kThreads * kKept);
  for (auto& objects : kept) objects.clear();
  EXPECT_EQ(manager->referenceCount(), 1);
}

}  // namespace
}  // namespace hosttest
