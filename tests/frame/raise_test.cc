// The library's raise helpers: a kind with an empty message, and the same kind
// with a cause that names the values involved.
#include <gtest/gtest.h>

#include <string>

#include "frame/runtime.h"

namespace stm {
namespace {

template <class E, class Raise>
E caught(Raise raise) {
  try {
    raise();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "nothing of the kind was thrown";
  return E();
}

TEST(RaiseBecause, BuildsTheCauseFromItsPartsAndLeavesKindAndMessageAlone) {
  const auto e = caught<WrongFormatException>(
      [] { raiseBecause<WrongFormatException>("header length ", INT64{9}, ", the smallest is ", 12); });
  EXPECT_EQ(e.Cause, "header length 9, the smallest is 12");
  EXPECT_TRUE(e.Message.isEmpty());
  EXPECT_FALSE(e.Context.is());
  EXPECT_STREQ(e.what(), "WrongFormatException (header length 9, the smallest is 12)");

  // Names come quoted, so that an empty name or trailing blanks show; negative
  // and 64-bit values as they are.
  const auto named = caught<WrongFormatException>([] {
    raiseBecause<WrongFormatException>("service ", OUString(u"com.example.A "), " cannot be created, id ", INT32{-5},
                                       ", ", std::string("L "), kMaxInt32 + INT64{1});
  });
  EXPECT_EQ(named.Cause, "service \"com.example.A \" cannot be created, id -5, L 2147483648");
}

TEST(RaiseBecause, EachKindIsThrownAsItself) {
  EXPECT_THROW(raiseBecause<NotConnectedException>("no source"), NotConnectedException);
  EXPECT_THROW(raiseBecause<BufferSizeExceededException>("count ", -1), BufferSizeExceededException);
  EXPECT_THROW(raiseBecause<UnexpectedEOFException>("2 of 4 bytes"), UnexpectedEOFException);
  EXPECT_THROW(raiseBecause<IOException>("x"), IOException);
  // A raise without a cause is still the plain kind.
  const auto plain = caught<UnexpectedEOFException>([] { raise<UnexpectedEOFException>(); });
  EXPECT_TRUE(plain.Cause.empty());
  EXPECT_STREQ(plain.what(), "UnexpectedEOFException");
}

TEST(RaiseBecause, AnIllegalArgumentKeepsItsPosition) {
  const auto e =
      caught<IllegalArgumentException>([] { raiseIllegalArgumentBecause(0, "mark ", 7, " does not exist"); });
  EXPECT_EQ(e.ArgumentPosition, 0);
  EXPECT_EQ(e.Cause, "mark 7 does not exist");
  EXPECT_TRUE(e.Message.isEmpty());
}

}  // namespace
}  // namespace stm
