/*
 * Checks the table that hands out mark ids and keeps a position for each one, driving it directly
 * with no stream around it. Positions change by removal and by one shift that applies to the marks
 * present at that time. The id counter is separate from the marks: clearing the table leaves it
 * alone, and running out of ids is an error.
 */
#include "markable/mark_table.h"

#include <gtest/gtest.h>

namespace stm {
namespace {

TEST(MarkTable, IdsCountUpAndAreNotHandedOutAgain) {
  MarkTable table;
  EXPECT_EQ(table.create(0), 0);
  EXPECT_EQ(table.create(0), 1);
  EXPECT_TRUE(table.remove(0));
  EXPECT_FALSE(table.remove(0));
  EXPECT_EQ(table.create(0), 2);
  table.clear();
  EXPECT_TRUE(table.empty());
  EXPECT_EQ(table.create(0), 3);
  // The clear above left the counter at 3; resetIds is what takes it back to 0.
  table.resetIds();
  table.clear();
  EXPECT_EQ(table.create(0), 0);
}

TEST(MarkTable, SmallestPositionFollowsRemovalsAndShifts) {
  MarkTable table;
  // The argument is an upper bound: an empty table returns it, and 2 wins below over marks at 3
  // and more.
  EXPECT_EQ(table.smallestPosition(7), 7);
  INT32 atFive = table.create(5);
  INT32 atThree = table.create(3);
  INT32 alsoAtThree = table.create(3);
  table.create(9);
  EXPECT_EQ(table.smallestPosition(10), 3);
  EXPECT_EQ(table.smallestPosition(2), 2);

  // Two marks share the smallest position: removing one keeps the other.
  table.remove(atThree);
  EXPECT_EQ(table.smallestPosition(10), 3);
  table.remove(alsoAtThree);
  EXPECT_EQ(table.smallestPosition(10), 5);

  table.shiftDown(5);
  EXPECT_EQ(table.positionOf(atFive), 0);
  // Id 3 is the mark created at 9 whose id was not kept: 9 - 5 = 4.
  EXPECT_EQ(table.positionOf(3), 4);
  EXPECT_EQ(table.smallestPosition(10), 0);
  // A mark made after a shift lies where it was put, not shifted again.
  INT32 late = table.create(2);
  table.shiftDown(0);
  EXPECT_EQ(table.positionOf(late), 2);
  EXPECT_EQ(table.positionOf(atThree), std::nullopt);
}

TEST(MarkTable, EveryMarkMovesWithOneShift) {
  MarkTable table;
  constexpr INT32 kMarks = 10000;
  for (INT32 i = 0; i < kMarks; ++i) table.create(100 + i);
  table.shiftDown(100);
  for (INT32 i = 0; i < kMarks; ++i) ASSERT_EQ(table.positionOf(i), i);
}

TEST(MarkTable, TheLastIdIsHandedOutThenCreateFailsWithoutChange) {
  // The constructor argument is the first id to hand out, so two creates reach the limit.
  MarkTable table(kMaxInt32 - 1);
  EXPECT_EQ(table.create(1), kMaxInt32 - 1);
  EXPECT_EQ(table.create(2), kMaxInt32);
  EXPECT_THROW(table.create(0), BufferSizeExceededException);
  EXPECT_THROW(table.create(0), BufferSizeExceededException);
  EXPECT_EQ(table.smallestPosition(10), 1);  // the failed create added no mark
  // Removing the last id frees nothing, because ids are not reused; only resetIds makes create
  // work again.
  EXPECT_TRUE(table.remove(kMaxInt32));
  EXPECT_THROW(table.create(0), BufferSizeExceededException);
  table.resetIds();
  EXPECT_EQ(table.create(0), 0);
}

}  // namespace
}  // namespace stm
