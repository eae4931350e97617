// The table of written objects forgets the objects of a failed record in
// place: whatever their number and wherever their probe sequences run, the
// rest stay found under their ids, the forgotten ones are released, and the
// table takes new objects afterwards.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "object/written_objects.h"
#include "support/persist_doubles.h"

namespace stm {
namespace {

struct ForgetCase {
  INT32 objects;
  INT32 above;
  friend void PrintTo(const ForgetCase& c, std::ostream* os) { *os << c.objects << " objects, above " << c.above; }
};

class Forgetting : public ::testing::TestWithParam<ForgetCase> {};

TEST_P(Forgetting, KeepsTheRestFoundAndReleasesTheForgotten) {
  const ForgetCase c = GetParam();
  const int liveBefore = test::PlainObject::live();
  WrittenObjects table;
  std::vector<XInterface*> identities;
  for (INT32 id = 1; id <= c.objects; ++id) {
    auto* object = new test::PlainObject;
    XInterfaceRef held(static_cast<OWeakObject*>(object));
    table.insert(held.get(), id);  // the table's count keeps it
    identities.push_back(held.get());
  }
  table.forgetAbove(c.above);
  EXPECT_EQ(table.size(), static_cast<size_t>(c.above));
  EXPECT_EQ(test::PlainObject::live(), liveBefore + c.above) << "forgotten objects are released";
  for (INT32 id = 1; id <= c.above; ++id) EXPECT_EQ(table.find(identities[static_cast<size_t>(id - 1)]), id);

  // New objects go in beside the kept ones.
  std::vector<XInterfaceRef> later;
  for (INT32 id = c.above + 1; id <= c.above + 20; ++id) {
    later.emplace_back(static_cast<OWeakObject*>(new test::PlainObject));
    table.insert(later.back().get(), id);
  }
  for (INT32 i = 0; i < 20; ++i) EXPECT_EQ(table.find(later[static_cast<size_t>(i)].get()), c.above + 1 + i);
  for (INT32 id = 1; id <= c.above; ++id) EXPECT_EQ(table.find(identities[static_cast<size_t>(id - 1)]), id);
}

INSTANTIATE_TEST_SUITE_P(Records, Forgetting,
                         ::testing::Values(ForgetCase{10, 5}, ForgetCase{10, 0}, ForgetCase{70, 3},
                                           ForgetCase{200, 100}, ForgetCase{200, 0}, ForgetCase{200, 199},
                                           ForgetCase{1000, 17}));

}  // namespace
}  // namespace stm
