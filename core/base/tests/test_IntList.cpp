/*
 * Exercises an integer list that can keep itself in ascending order and reports its changes
 * through a callback. The tests build their own lists, change them through the public calls and
 * compare the items, the returned positions and the number of notifications. Add returns the place
 * where the item ended up, so its result depends on whether the list is sorted.
 */
#include "core/base/IntList.h"

#include <gtest/gtest.h>

#include "core/platform/Errors.h"

namespace vistrel {
namespace {

std::vector<int32_t> ItemsOf(const TIntList& l) { return l.Items(); }

TEST(IntList, AddDeleteAndIndexOf) {
  TIntList l;
  int changes = 0;
  l.OnChange = [&](TIntList& sender) {
    EXPECT_EQ(&sender, &l);
    ++changes;
  };
  EXPECT_EQ(l.Add(5), 0);
  EXPECT_EQ(l.Add(-3), 1);
  EXPECT_EQ(l.Add(5), 2);
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(l.IndexOf(5), 0);
  EXPECT_EQ(l.IndexOf(-3), 1);
  EXPECT_EQ(l.IndexOf(7), -1);
  // Only the first 5 goes; the later items move down by one, which puts the second 5 at index 1.
  l.Delete(0);
  EXPECT_EQ(ItemsOf(l), (std::vector<int32_t>{-3, 5}));
  EXPECT_EQ(changes, 4);
  EXPECT_EQ(l.GetItem(1), 5);
  l.Clear();
  EXPECT_EQ(l.GetCount(), 0);
  EXPECT_EQ(changes, 5);
}

TEST(IntList, BadIndexRaises) {
  TIntList l;
  l.Add(1);
  // With one item only index 0 is valid, so these are the nearest bad values on either side.
  for (int index : {-1, 1}) {
    try {
      l.GetItem(index);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(index) + ")");
    }
    EXPECT_THROW(l.Delete(index), Exception);
  }
  EXPECT_EQ(l.GetCount(), 1);
}

TEST(IntList, SortedModeKeepsAscendingOrderAndSearchesBinary) {
  TIntList l;
  l.Add(9);
  l.Add(1);
  l.SetSorted(true);
  EXPECT_EQ(ItemsOf(l), (std::vector<int32_t>{1, 9}));
  EXPECT_EQ(l.Add(5), 1);
  EXPECT_EQ(l.Add(INT32_MIN), 0);
  // A duplicate is kept and lands behind its equal: the new 9 gets index 4, while IndexOf still
  // finds the one at 3.
  EXPECT_EQ(l.Add(9), 4);
  EXPECT_EQ(ItemsOf(l), (std::vector<int32_t>{INT32_MIN, 1, 5, 9, 9}));
  EXPECT_EQ(l.IndexOf(9), 3);  // the first of equal items
  EXPECT_EQ(l.IndexOf(4), -1);
  EXPECT_EQ(l.IndexOf(INT32_MAX), -1);
}

TEST(IntList, AssignNotifiesOnce) {
  TIntList source;
  source.Add(3);
  source.Add(1);
  source.Add(2);
  TIntList target;
  target.Add(99);
  // Sorted mode belongs to the target and survives Assign: 3, 1, 2 arrive as 1, 2, 3.
  target.SetSorted(true);
  int changes = 0;
  int countSeen = -1;
  target.OnChange = [&](TIntList& l) {
    ++changes;
    countSeen = l.GetCount();
  };
  target.Assign(source);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(countSeen, 3);  // told once, when the list is complete
  EXPECT_EQ(ItemsOf(target), (std::vector<int32_t>{1, 2, 3}));
  // After Assign the list notifies again.
  target.Add(0);
  EXPECT_EQ(changes, 2);
}

TEST(IntList, AssignToItselfKeepsTheItems) {
  TIntList l;
  l.Add(4);
  l.Add(2);
  // Clearing the target before reading the source would lose both items here.
  l.Assign(l);
  EXPECT_EQ(ItemsOf(l), (std::vector<int32_t>{4, 2}));
}

}  // namespace
}  // namespace vistrel
