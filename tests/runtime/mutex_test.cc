// OMutex's bias toward the thread that keeps taking it: when it is granted,
// that a revocation costs one fence once per mutex, and that mutual exclusion
// holds while bias is granted, revoked and waited out, with acquire,
// tryToAcquire and a condition wait.
//
// Under ThreadSanitizer no mutex is ever biased (the sanitizer cannot model
// the fence that a revocation raises in the owner's thread): there these tests
// check the ordinary protocol, and the ones about the bias say so and check
// that none is granted. ctest runs them a second time with
// PLIN_ASYMMETRIC_FENCE=off, as on a kernel that refuses the fence; the
// mutex is then the ordinary one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "pipe/pipe.h"
#include "plin/condition.h"
#include "plin/fence.h"
#include "plin/mutex.h"

namespace plintest {
namespace {

using plin::OGuard;
using plin::OMutex;

// Whether a mutex that one thread takes alone is biased in this run.
bool biasExpected() { return plin::kAsymmetricFenceBuilt && plin::asymmetricFenceReady(); }

bool refusedBySwitch() {
  const char* wanted = std::getenv("PLIN_ASYMMETRIC_FENCE");
  return wanted != nullptr && std::strcmp(wanted, "off") == 0;
}

void takeAlone(OMutex& mutex, uint32_t times) {
  for (uint32_t i = 0; i < times; ++i) OGuard guard(mutex);
}

TEST(OMutexBias, TheFenceIsOfferedUnlessRefused) {
  if (!plin::kAsymmetricFenceBuilt) {
    EXPECT_FALSE(plin::asymmetricFenceReady()) << "under ThreadSanitizer the ordinary protocol is checked";
  } else if (refusedBySwitch()) {
    EXPECT_FALSE(plin::asymmetricFenceReady());
  } else if (!plin::asymmetricFenceReady()) {
    GTEST_SKIP() << "this kernel refuses membarrier's private expedited fence";
  }
}

TEST(OMutexBias, AMutexTakenAloneIsBiasedAfterARunAndOnlyIfTheFenceIsThere) {
  OMutex mutex;
  takeAlone(mutex, OMutex::kRunToBias - 1);
  EXPECT_FALSE(mutex.biased());
  takeAlone(mutex, 1);
  EXPECT_EQ(mutex.biased(), biasExpected());
  // The owner now takes and releases it; and it is still exclusive.
  OGuard guard(mutex);
  EXPECT_FALSE(mutex.tryToAcquire());
}

TEST(OMutexBias, ARunIsBrokenByAnotherThread) {
  OMutex mutex;
  takeAlone(mutex, OMutex::kRunToBias - 1);
  std::thread([&] { takeAlone(mutex, 1); }).join();
  takeAlone(mutex, OMutex::kRunToBias - 1);
  EXPECT_FALSE(mutex.biased());
}

// The first other thread revokes with one fence; nothing after it, however
// the threads take turns, pays another, and the mutex is never biased again.
TEST(OMutexBias, ARevocationCostsOneFenceOncePerMutex) {
  OMutex mutex;
  takeAlone(mutex, OMutex::kRunToBias);
  const uint64_t before = plin::heavyFences();
  std::thread other([&] { takeAlone(mutex, 200); });
  takeAlone(mutex, 200);
  other.join();
  EXPECT_EQ(plin::heavyFences() - before, biasExpected() ? 1u : 0u);
  EXPECT_FALSE(mutex.biased());
  takeAlone(mutex, 4 * OMutex::kRunToBias);
  std::thread([&] { takeAlone(mutex, 4 * OMutex::kRunToBias); }).join();
  EXPECT_FALSE(mutex.biased());
  EXPECT_EQ(plin::heavyFences() - before, biasExpected() ? 1u : 0u);
}

// What the stress rounds check inside every section: nobody else is inside,
// and a count that only holders change, in a plain read-modify-write, loses no
// step.
struct Guarded {
  OMutex mutex;
  std::atomic<int> occupants{0};
  std::atomic<int> overlaps{0};
  int64_t sections = 0;  // guarded by mutex

  void inside(int pauses) {
    if (occupants.fetch_add(1, std::memory_order_relaxed) != 0) overlaps.fetch_add(1, std::memory_order_relaxed);
    const int64_t seen = sections;
    for (int p = 0; p < pauses; ++p) plin::pause();
    sections = seen + 1;
    occupants.fetch_sub(1, std::memory_order_relaxed);
  }
};

// Round after round a fresh mutex is biased toward its owner, which then
// enters and leaves it in long sections while another thread comes in, by
// acquire or by tryToAcquire, and revokes the bias in the middle of a
// section. Without the revoker's wait for the owner to leave, both are inside
// at once in most rounds.
TEST(OMutexBias, MutualExclusionHoldsWhileTheBiasIsRevoked) {
  constexpr int kRounds = 300;
  constexpr int kOwnerSections = 40;
  constexpr int kOtherSections = 20;
  int overlaps = 0;
  int revokedInside = 0;
  int64_t lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto g = std::make_unique<Guarded>();
    std::atomic<bool> biasedNow{false};
    std::atomic<bool> ownerInside{false};
    std::thread owner([&] {
      takeAlone(g->mutex, OMutex::kRunToBias);
      biasedNow.store(true, std::memory_order_release);
      for (int s = 0; s < kOwnerSections; ++s) {
        OGuard guard(g->mutex);
        ownerInside.store(true, std::memory_order_relaxed);
        g->inside(400);
      }
    });
    std::thread other([&] {
      while (!biasedNow.load(std::memory_order_acquire) || !ownerInside.load(std::memory_order_relaxed)) {
        plin::pause();
      }
      for (int s = 0; s < kOtherSections; ++s) {
        if (round % 2 == 0 && s == 0) {
          if (!g->mutex.tryToAcquire()) {
            ++revokedInside;  // the owner was inside: the next acquire waits for it
            continue;
          }
        } else {
          g->mutex.acquire();
        }
        g->inside(10);
        g->mutex.release();
      }
    });
    owner.join();
    other.join();
    overlaps += g->overlaps.load();
    g->mutex.acquire();
    lost += kOwnerSections + kOtherSections - g->sections;
    g->mutex.release();
  }
  EXPECT_EQ(overlaps, 0);
  // Each skipped try is one section less.
  EXPECT_EQ(lost, revokedInside);
}

// The race that the fence decides: the owner enters and leaves in a tight
// loop, so that its store of "inside" is often still on its way when the
// revoker looks for it, mutex after mutex. Without the revocation's fence the
// owner's look at the bias may miss the revocation while the revoker's look
// misses the owner, and both are inside.
TEST(OMutexBias, AnOwnerEnteringAtTheMomentOfRevocationIsNeverMissed) {
  constexpr int kMutexes = 4000;
  std::vector<Guarded> guarded(kMutexes);
  std::atomic<int> ownerAt{-1};
  std::vector<std::atomic<bool>> revoked(kMutexes);
  std::thread owner([&] {
    for (Guarded& g : guarded) takeAlone(g.mutex, OMutex::kRunToBias);
    for (int k = 0; k < kMutexes; ++k) {
      ownerAt.store(k, std::memory_order_release);
      while (!revoked[k].load(std::memory_order_acquire)) {
        OGuard guard(guarded[k].mutex);
        guarded[k].inside(0);
      }
    }
  });
  std::thread revoker([&] {
    for (int k = 0; k < kMutexes; ++k) {
      while (ownerAt.load(std::memory_order_acquire) < k) plin::pause();
      for (int p = 0; p < 64; ++p) plin::pause();  // the owner is well in its loop
      {
        OGuard guard(guarded[k].mutex);
        guarded[k].inside(64);
      }
      revoked[k].store(true, std::memory_order_release);
    }
  });
  owner.join();
  revoker.join();
  int overlaps = 0;
  for (Guarded& g : guarded) overlaps += g.overlaps.load();
  EXPECT_EQ(overlaps, 0);
}

// A consumer waits the way the pipe's readers do: it resets the condition
// with the mutex held, releases the mutex, waits, and takes the mutex again.
// Its mutex is biased toward it before the producer comes; the producer's
// first acquire revokes the bias while the consumer waits or is inside.
TEST(OMutexBias, AConditionWaitWorksWithABiasedMutex) {
  constexpr int kRounds = 200;
  constexpr int kItems = 50;
  for (int round = 0; round < kRounds; ++round) {
    OMutex mutex;
    plin::OCondition ready;
    int queued = 0;  // guarded by mutex
    int taken = 0;
    std::thread consumer([&] {
      takeAlone(mutex, OMutex::kRunToBias);
      mutex.acquire();
      while (taken < kItems) {
        while (queued == 0) {
          const plin::OCondition::Ticket ticket = ready.reset();
          mutex.release();
          ready.waitAfter(ticket);
          mutex.acquire();
        }
        --queued;
        ++taken;
      }
      mutex.release();
    });
    for (int i = 0; i < kItems; ++i) {
      OGuard guard(mutex);
      ++queued;
      ready.set();
    }
    consumer.join();
    EXPECT_EQ(taken, kItems) << "round " << round;
    EXPECT_FALSE(mutex.biased());
  }
}

// The same through a pipe: its reader takes the pipe's mutex alone until it
// is biased, then blocks in readBytes; the writer's writes revoke the bias and
// wake it.
TEST(OMutexBias, APipeReaderBlockedOnABiasedMutexIsWokenByTheWriter) {
  using namespace stm;
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    XInterfaceRef pipe = OPipeImpl_CreateInstance(XMultiServiceFactoryRef());
    XInputStreamRef in(pipe, kQuery);
    XOutputStreamRef out(pipe, kQuery);
    std::atomic<bool> waiting{false};
    Sequence<BYTE> got;
    std::thread reader([&] {
      for (uint32_t i = 0; i < 2 * OMutex::kRunToBias; ++i) EXPECT_EQ(in->available(), 0);
      waiting.store(true);
      EXPECT_EQ(in->readBytes(got, 64), 64);
    });
    while (!waiting.load()) plin::pause();
    Sequence<BYTE> chunk(16);
    for (int i = 0; i < 4; ++i) {
      chunk.getArray()[0] = static_cast<BYTE>(i);
      out->writeBytes(chunk);
    }
    reader.join();
    ASSERT_EQ(got.getLen(), 64);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[16 * i], i);
  }
}

}  // namespace
}  // namespace plintest
