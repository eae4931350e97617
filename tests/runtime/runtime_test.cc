// The runtime layer that the library runs on: counted references, sequences,
// strings, the manual-reset condition and the weak-object lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "plin/condition.h"
#include "tarn/interface.h"
#include "tarn/oustring.h"
#include "tarn/sequence.h"
#include "tarn/weak_object.h"

namespace {

using namespace tarn;

// Two interfaces of one test object.
class XFirst : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XFirst, "test.runtime")
  virtual int first() = 0;

 protected:
  ~XFirst() = default;
};

class XSecond : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XSecond, "test.runtime")
  virtual int second() = 0;

 protected:
  ~XSecond() = default;
};

class XUnimplemented : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XUnimplemented, "test.runtime")

 protected:
  ~XUnimplemented() = default;
};

class OTwoFaces : public XFirst, public XSecond, public OWeakObject {
 public:
  explicit OTwoFaces(bool* destroyed = nullptr) : destroyed_(destroyed) {}
  ~OTwoFaces() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    if (key == XFirst::getStaticUik()) {
      out = static_cast<XFirst*>(this);
      return true;
    }
    if (key == XSecond::getStaticUik()) {
      out = static_cast<XSecond*>(this);
      return true;
    }
    return OWeakObject::queryInterface(key, out);
  }
  int first() override { return 1; }
  int second() override { return 2; }

 private:
  bool* destroyed_;
};

// ---- Reference

TEST(Reference, QueryModeHoldsTheRequestedInterfaceOrNothing) {
  Reference<XFirst> first(new OTwoFaces());
  Reference<XSecond> second(first, kQuery);
  ASSERT_TRUE(second.is());
  EXPECT_EQ(second->second(), 2);
  EXPECT_EQ(static_cast<OTwoFaces*>(first.get())->referenceCount(), 2);

  Reference<XUnimplemented> missing(first, kQuery);
  EXPECT_FALSE(missing.is());
  Reference<XSecond> fromEmpty(Reference<XFirst>(), kQuery);
  EXPECT_FALSE(fromEmpty.is());
}

TEST(Reference, EqualityIsObjectIdentityAcrossInterfaces) {
  Reference<XFirst> first(new OTwoFaces());
  Reference<XSecond> second(first, kQuery);
  ASSERT_NE(static_cast<void*>(first.get()), static_cast<void*>(second.get()));  // distinct sub-objects
  EXPECT_TRUE(first == second);
  EXPECT_TRUE(second == first);

  Reference<XFirst> other(new OTwoFaces());
  EXPECT_FALSE(first == other);
  EXPECT_FALSE(first == Reference<XFirst>());
  EXPECT_TRUE(Reference<XFirst>() == Reference<XSecond>());
}

// ---- OWeakObject

TEST(WeakObject, LastReleaseThroughAnyInterfaceDestroysTheObject) {
  bool destroyed = false;
  auto* object = new OTwoFaces(&destroyed);
  EXPECT_EQ(object->referenceCount(), 0);
  {
    Reference<XFirst> first(object);
    {
      Reference<XSecond> second(first, kQuery);
      first.clear();
      EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);
  }
}

// ---- Sequence

TEST(Sequence, WritingOneCopyLeavesTheOtherUnchanged) {
  Sequence<BYTE> original{1, 2, 3};
  Sequence<BYTE> copy = original;
  EXPECT_EQ(copy.getConstArray(), original.getConstArray());  // shared until written
  copy.getArray()[0] = 9;
  EXPECT_EQ(original[0], 1);
  EXPECT_EQ(copy[0], 9);

  Sequence<BYTE> grown = original;
  grown.realloc(5);
  EXPECT_EQ(original.getLen(), 3);
  EXPECT_EQ(grown.getLen(), 5);
}

TEST(Sequence, ReallocKeepsTheLeadingElements) {
  Sequence<BYTE> bytes{1, 2, 3};
  bytes.realloc(200);  // beyond any small block
  ASSERT_EQ(bytes.getLen(), 200);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[2], 3);
  EXPECT_EQ(bytes[199], 0);
  bytes.realloc(2);
  ASSERT_EQ(bytes.getLen(), 2);
  EXPECT_EQ(bytes[1], 2);
  bytes.realloc(4);  // shrunk in place, then grown: the new elements are zero again
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 0);

  Sequence<OUString> strings{OUString(u"a"), OUString(u"b")};
  strings.realloc(3);
  EXPECT_TRUE(strings[1] == OUString(u"b"));
  EXPECT_TRUE(strings[2].isEmpty());
}

TEST(Sequence, ZeroLengthIsEmptyAndUsable) {
  Sequence<BYTE> none(0);
  EXPECT_EQ(none.getLen(), 0);
  Sequence<BYTE> bytes{1, 2};
  bytes.realloc(0);
  EXPECT_EQ(bytes.getLen(), 0);
  bytes.realloc(-5);
  EXPECT_EQ(bytes.getLen(), 0);
  EXPECT_TRUE(bytes == none);
  bytes.realloc(1);
  EXPECT_EQ(bytes[0], 0);
}

// ---- OUString

TEST(OUString, FromAsciiCompareAndConcat) {
  OUString ascii = OUString::createFromAscii("Pipe");
  EXPECT_TRUE(ascii == OUString(u"Pipe"));
  EXPECT_EQ(ascii.getLength(), 4);
  EXPECT_LT(OUString(u"Pip").compareTo(ascii), 0);  // a prefix sorts first
  EXPECT_GT(OUString(u"Piq").compareTo(ascii), 0);
  EXPECT_FALSE(OUString(u"pipe") == ascii);
  EXPECT_TRUE(OUString(u"com.") + ascii == OUString(u"com.Pipe"));
  EXPECT_TRUE(OUString() + OUString() == OUString());

  OUString moved = ascii;
  OUString taken = std::move(moved);
  EXPECT_TRUE(moved + taken == ascii);  // a moved-from string acts as empty
}

TEST(OUString, EmbeddedZeroIsPartOfTheString) {
  const Char units[] = {u'a', 0, u'b'};
  OUString withZero(units, 3);
  EXPECT_EQ(withZero.getLength(), 3);
  EXPECT_FALSE(withZero == OUString(u"a"));
  EXPECT_FALSE(withZero == OUString(units, 2));
  OUString twice = withZero + withZero;
  ASSERT_EQ(twice.getLength(), 6);
  EXPECT_EQ(twice.getStr()[4], 0);
  EXPECT_EQ(twice.getStr()[5], u'b');
}

// ---- OCondition

TEST(Condition, SetReleasesEveryWaiterAndStaysSet) {
  plin::OCondition condition;
  constexpr int kWaiters = 4;
  std::latch started(kWaiters);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      started.count_down();
      condition.wait();
      ++released;
    });
  }
  started.wait();
  // Whether a waiter blocks before this set or arrives after it, set releases it.
  condition.set();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(released.load(), kWaiters);
  EXPECT_TRUE(condition.check());
  condition.wait();  // returns at once on a set condition
  condition.reset();
  EXPECT_FALSE(condition.check());
}

TEST(Condition, AWaitAfterAResetCatchesASetThatAnotherResetUndid) {
  // A reader resets under its lock and waits after releasing it; a set and a
  // second reader's reset may both come in between. The first reader's wait
  // must still end: its bytes arrived after its reset.
  plin::OCondition condition;
  plin::OCondition::Ticket first = condition.reset();
  condition.set();
  plin::OCondition::Ticket second = condition.reset();
  EXPECT_FALSE(condition.check());
  condition.waitAfter(first);  // returns at once; blocking here hangs the test

  std::atomic<bool> released{false};
  std::thread waiter([&] {
    condition.waitAfter(second);
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(released.load());  // nothing was set since the second reset
  condition.set();
  waiter.join();
  EXPECT_TRUE(released.load());
}

}  // namespace
