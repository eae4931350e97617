// The runtime's defences against misuse: an object is owned by a counted
// reference from the moment it is made, the exception family is caught as
// std::exception too, and out-of-range or moved-from values give defined
// results (a family exception or an empty value), never a wild read.
#include <gtest/gtest.h>

#include <exception>
#include <latch>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "plin/exception.h"
#include "tarn/exceptions.h"
#include "tarn/idl_class.h"
#include "tarn/interface.h"
#include "tarn/oustring.h"
#include "tarn/sequence.h"
#include "tarn/weak_object.h"

namespace {

using namespace tarn;

class XProbe : public XInterface {
 public:
  TARN_INTERFACE_IDENTITY(XProbe, "test.runtime")
  virtual int value() = 0;

 protected:
  ~XProbe() = default;
};

class OProbe : public XProbe, public OWeakObject {
 public:
  OProbe(int value, bool* destroyed) : value_(value), destroyed_(destroyed) {}
  ~OProbe() override { *destroyed_ = true; }

  TARN_OWEAKOBJECT_FORWARDS
  bool queryInterface(const Uik& key, XInterfaceRef& out) override {
    if (key == XProbe::getStaticUik()) {
      out = static_cast<XProbe*>(this);
      return true;
    }
    return OWeakObject::queryInterface(key, out);
  }
  int value() override { return value_; }

 private:
  int value_;
  bool* destroyed_;
};

// Reads the probe and keeps no reference to it.
int peek(const Reference<XProbe>& probe) { return probe->value(); }

// ---- Creation and ownership

// A raw pointer no longer turns into a reference unseen: `peek(new OProbe)`
// would have made a temporary reference that destroyed the object at the end
// of the statement, behind the caller's pointer.
static_assert(!std::is_convertible_v<OProbe*, Reference<XProbe>>);
static_assert(!std::is_convertible_v<XProbe*, Reference<XProbe>>);
static_assert(std::is_constructible_v<Reference<XProbe>, XProbe*>);
static_assert(std::is_convertible_v<std::nullptr_t, Reference<XProbe>>);

TEST(Make, ReturnsTheOnlyCountAndSurvivesBeingLent) {
  bool destroyed = false;
  Reference<OProbe> probe = make<OProbe>(7, &destroyed);
  EXPECT_EQ(probe->referenceCount(), 1);
  EXPECT_EQ(peek(probe), 7);  // lent as an XProbe reference, given back
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(probe->referenceCount(), 1);

  Reference<XProbe> asInterface = probe;
  EXPECT_EQ(probe->referenceCount(), 2);
  probe.clear();
  EXPECT_FALSE(destroyed);
  asInterface.clear();
  EXPECT_TRUE(destroyed);
}

TEST(Make, ConstructorThatThrowsLeavesNothingBehind) {
  struct OThrows : OWeakObject {
    OThrows() { throw IOException(OUString(u"construction"), XInterfaceRef()); }
  };
  EXPECT_THROW(make<OThrows>(), IOException);
}

// ---- Exceptions as std::exception

struct KindCase {
  const char* kind;
  void (*raise)(const OUString& message);
};

const KindCase kKinds[] = {
    {"Exception", [](const OUString& m) { throw Exception(m, XInterfaceRef()); }},
    {"IOException", [](const OUString& m) { throw IOException(m, XInterfaceRef()); }},
    {"NotConnectedException", [](const OUString& m) { throw NotConnectedException(m, XInterfaceRef()); }},
    {"BufferSizeExceededException", [](const OUString& m) { throw BufferSizeExceededException(m, XInterfaceRef()); }},
    {"UnexpectedEOFException", [](const OUString& m) { throw UnexpectedEOFException(m, XInterfaceRef()); }},
    {"WrongFormatException", [](const OUString& m) { throw WrongFormatException(m, XInterfaceRef()); }},
    {"IllegalArgumentException", [](const OUString& m) { throw IllegalArgumentException(m, XInterfaceRef(), 2); }},
};

std::string whatOf(void (*raise)(const OUString&), const OUString& message) {
  try {
    raise(message);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "nothing thrown";
}

TEST(ExceptionFamily, EveryKindIsAStdExceptionNamingItsKindAndMessage) {
  for (const KindCase& c : kKinds) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(whatOf(c.raise, OUString(u"pipe closed")), std::string(c.kind) + ": pipe closed");
    EXPECT_EQ(whatOf(c.raise, OUString()), c.kind);  // no message: the kind alone
    // The family's own handlers still see each kind as before.
    try {
      c.raise(OUString());
    } catch (const plin::OBaseException& e) {
      EXPECT_STREQ(e.kindName(), c.kind);
    }
  }
  // Non-ASCII messages arrive as UTF-8; an unpaired surrogate as U+FFFD.
  const Char units[] = {u'\u00e9', 0xD83D, 0xDE00, 0xD800};
  EXPECT_EQ(whatOf(kKinds[5].raise, OUString(units, 4)), "WrongFormatException: \xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

TEST(ExceptionFamily, HandlersOfTheFamilyStillCatchByKind) {
  EXPECT_THROW(throw NotConnectedException(), IOException);
  EXPECT_THROW(throw WrongFormatException(), Exception);
  EXPECT_THROW(throw IllegalArgumentException(), plin::OBaseException);
  try {
    throw UnexpectedEOFException(OUString(u"eof"), XInterfaceRef());
  } catch (const WrongFormatException&) {
    ADD_FAILURE() << "caught by a sibling kind";
  } catch (const IOException& e) {
    EXPECT_TRUE(e.Message == OUString(u"eof"));
  }
}

TEST(ExceptionFamily, WhatFollowsTheMessageAndSurvivesCopies) {
  WrongFormatException e(OUString(u"first"), XInterfaceRef());
  const char* first = e.what();
  EXPECT_STREQ(first, "WrongFormatException: first");
  e.Message = OUString(u"second");
  EXPECT_STREQ(e.what(), "WrongFormatException: second");
  EXPECT_STREQ(first, "WrongFormatException: first");  // still readable while e lives

  WrongFormatException copy = e;
  EXPECT_STREQ(copy.what(), "WrongFormatException: second");
  IOException sliced = e;  // a copy as the base kind is that kind
  EXPECT_STREQ(sliced.what(), "IOException: second");
}

// The cause stands beside the message: what() shows both, copies keep it,
// and neither the kind nor the message changes with it.
TEST(ExceptionFamily, WhatShowsTheCauseBesideTheMessage) {
  struct Case {
    const char16_t* message;
    const char* cause;
    const char* what;
  };
  const Case cases[] = {
      {u"", "", "WrongFormatException"},
      {u"", "header length 9, the smallest is 12", "WrongFormatException (header length 9, the smallest is 12)"},
      {u"bad count", "", "WrongFormatException: bad count"},
      {u"bad count", "count -1", "WrongFormatException: bad count (count -1)"},
  };
  for (const Case& c : cases) {
    WrongFormatException e(OUString(c.message), XInterfaceRef());
    e.Cause = c.cause;
    EXPECT_STREQ(e.what(), c.what);
    EXPECT_STREQ(e.kindName(), "WrongFormatException");
  }

  IllegalArgumentException e(OUString(), XInterfaceRef(), 3);
  e.Cause = "mark 7 does not exist";
  const char* before = e.what();
  EXPECT_STREQ(before, "IllegalArgumentException (mark 7 does not exist)");
  e.Cause = "mark 8 does not exist";  // what() follows the cause too
  EXPECT_STREQ(e.what(), "IllegalArgumentException (mark 8 does not exist)");
  EXPECT_STREQ(before, "IllegalArgumentException (mark 7 does not exist)");
  IllegalArgumentException copy = e;
  EXPECT_EQ(copy.Cause, "mark 8 does not exist");
  EXPECT_EQ(copy.ArgumentPosition, 3);
  EXPECT_TRUE(copy.Message.isEmpty());
  Exception assigned;
  assigned = copy;
  EXPECT_STREQ(assigned.what(), "Exception (mark 8 does not exist)");
}

// Threads that ask one caught exception for its text all read the same one.
TEST(ExceptionFamily, WhatFromSeveralThreadsAtOnce) {
  const NotConnectedException e(OUString(u"shared"), XInterfaceRef());
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[static_cast<size_t>(t)] = e.what();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& text : seen) EXPECT_EQ(text, "NotConnectedException: shared");
}

// A kind of its own, as the buffers' internal exceptions are.
class OwnKindException : public plin::OBaseException {
 public:
  const char* kindName() const override { return "OwnKindException"; }
};

TEST(ExceptionFamily, KindsOutsideTarnNameTheirKind) {
  try {
    throw OwnKindException();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "OwnKindException");
  }
}

// ---- Class descriptions

TEST(IdlClass, InterfaceOutsideTheListIsAnIllegalArgument) {
  const InterfaceReflection* listed[] = {XProbe::getStaticReflection()};
  XIdlClassRef description = createStandardClass(OUString(u"OProbe"), OWeakObject::getStaticIdlClass(), 1, listed);
  ASSERT_EQ(description->getInterfaceCount(), 1);
  EXPECT_STREQ(description->getInterface(0)->name, "XProbe");
  for (INT32 index : {-1, 1, kMaxInt32}) {
    SCOPED_TRACE(index);
    try {
      description->getInterface(index);
      ADD_FAILURE() << "no exception";
    } catch (const IllegalArgumentException& e) {
      EXPECT_EQ(e.ArgumentPosition, 0);
      EXPECT_TRUE(e.Context == description);
    } catch (...) {
      ADD_FAILURE() << "an exception outside the family";
    }
  }
}

// ---- Sequences

TEST(Sequence, IndexOutsideTheElementsIsAnIllegalArgument) {
  struct Case {
    INT32 length;
    INT32 index;
  };
  const Case cases[] = {{0, 0}, {0, -1}, {3, 3}, {3, -1}, {3, kMaxInt32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " elements, index " << c.index);
    Sequence<BYTE> bytes(c.length);
    const Sequence<BYTE>& view = bytes;
    EXPECT_THROW((void)view[c.index], IllegalArgumentException);
    EXPECT_THROW((void)bytes[c.index], IllegalArgumentException);
  }
  Sequence<OUString> strings;
  EXPECT_THROW((void)strings[0], IllegalArgumentException);

  Sequence<BYTE> bytes{4, 5};
  EXPECT_EQ(bytes[1], 5);
  bytes[1] = 6;
  EXPECT_EQ(bytes[1], 6);
}

TEST(Sequence, AssignHandsOutOnlyTheGivenElements) {
  const BYTE data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Sequence<BYTE> bytes;
  bytes.assign(data, 9);
  EXPECT_TRUE(bytes == Sequence<BYTE>(data, 9));

  // Shrinking and growing again inside the block: what was beyond the length
  // never comes back.
  bytes.assign(data + 7, 2);
  EXPECT_TRUE(bytes == Sequence<BYTE>({8, 9}));
  bytes.realloc(5);
  EXPECT_TRUE(bytes == Sequence<BYTE>({8, 9, 0, 0, 0}));

  // Two runs make one sequence; a shared block is left to its other holders.
  Sequence<BYTE> shared = bytes;
  bytes.assign(data, 2, data + 5, 3);
  EXPECT_TRUE(bytes == Sequence<BYTE>({1, 2, 6, 7, 8}));
  EXPECT_TRUE(shared == Sequence<BYTE>({8, 9, 0, 0, 0}));

  // From its own elements, and down to nothing.
  bytes.assign(bytes.getConstArray() + 1, 3);
  EXPECT_TRUE(bytes == Sequence<BYTE>({2, 6, 7}));
  bytes.assign(nullptr, 0);
  EXPECT_EQ(bytes.getLen(), 0);
}

// ---- Strings

TEST(OUString, MovedFromStringIsEmptyAndUsable) {
  OUString source(u"text");
  OUString taken = std::move(source);
  OUString copy = source;  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_TRUE(copy.isEmpty());
  EXPECT_STREQ(reinterpret_cast<const char*>(copy.getStr()), "");

  OUString assigned(u"old");
  assigned = source;
  EXPECT_TRUE(assigned.isEmpty());
  EXPECT_TRUE(assigned == OUString());

  OUString target(u"other");
  target = std::move(taken);
  EXPECT_TRUE(target == OUString(u"text"));
  EXPECT_TRUE(taken.isEmpty());  // a moved-from string is empty, not the old target
  taken = target;
  EXPECT_TRUE(taken == OUString(u"text"));
  OUString chained = std::move(copy);
  EXPECT_TRUE(chained + copy == OUString());
}

}  // namespace
