// HeldStore: overwriting and extending, dropping at either end, growing and
// compacting behind held bytes, and the hand-over of a large release.
#include "markable/held_store.h"

#include <gtest/gtest.h>

#include <string>

namespace stm {
namespace {

std::string text(const Sequence<BYTE>& s) {
  return std::string(reinterpret_cast<const char*>(s.getConstArray()), static_cast<size_t>(s.getLen()));
}
void write(HeldStore& store, INT32 at, const std::string& s) {
  store.writeAt(at, reinterpret_cast<const BYTE*>(s.data()), static_cast<INT32>(s.size()));
}

TEST(HeldStore, OverwritesExtendsAndDropsAtBothEnds) {
  HeldStore store;
  write(store, 0, "ABCDEF");
  write(store, 2, "xy");
  write(store, 5, "123");
  EXPECT_EQ(text(store.front(8)), "ABxyE123");
  store.forgetFromStart(3);
  store.forgetFromEnd(2);
  EXPECT_EQ(store.getSize(), 3);
  EXPECT_EQ(text(store.front(3)), "yE1");
}

TEST(HeldStore, KeepsHeldBytesAcrossGrowthAndCompaction) {
  HeldStore store;
  std::string expected;
  // Drops most at the front while writing on, so the block both compacts and
  // grows; every byte kept reads back in order.
  for (int round = 0; round < 200; ++round) {
    const std::string piece(static_cast<size_t>(37 + round), static_cast<char>('a' + round % 26));
    write(store, store.getSize(), piece);
    expected += piece;
    const INT32 drop = store.getSize() / 2;
    store.forgetFromStart(drop);
    expected.erase(0, static_cast<size_t>(drop));
  }
  EXPECT_EQ(text(store.front(store.getSize())), expected);
}

TEST(HeldStore, ALargeReleaseOfEverythingIsTheBlockAndLaterWritesLeaveItAlone) {
  HeldStore store;
  const std::string big(200000, 'r');
  write(store, 0, "skipped");
  write(store, 7, big);
  store.forgetFromStart(7);
  const Sequence<BYTE> released = store.front(store.getSize());
  EXPECT_EQ(text(released), big);
  store.forgetFromStart(released.getLen());
  write(store, 0, "next");
  EXPECT_EQ(text(released), big);
  EXPECT_EQ(text(store.front(4)), "next");
}

TEST(HeldStore, RefusesAnEndBeyondTheLimitAndChangesNothing) {
  HeldStore store;
  write(store, 0, "abc");
  const BYTE b = 0;
  EXPECT_THROW(store.writeAt(HeldStore::kMaxHeld, &b, 1), BufferSizeExceededException);
  EXPECT_EQ(text(store.front(3)), "abc");
}

}  // namespace
}  // namespace stm
