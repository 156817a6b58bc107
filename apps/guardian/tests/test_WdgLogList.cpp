// The guardian window's list: newest on top, never more than 101 lines.
#include <gtest/gtest.h>

#include "apps/guardian/WdgLogList.h"

namespace vistrel {
namespace {

TEST(WdgLogList, TheHundredAndSecondLineRemovesTheOldest) {
  TWdgLogList list;
  for (int i = 1; i <= 101; ++i) EXPECT_FALSE(list.Add("line " + std::to_string(i)));
  ASSERT_EQ(list.Lines().size(), 101u);
  EXPECT_EQ(list.Lines().front(), "line 101");
  EXPECT_EQ(list.Lines().back(), "line 1");
  EXPECT_TRUE(list.Add("line 102"));
  ASSERT_EQ(list.Lines().size(), 101u);
  EXPECT_EQ(list.Lines().front(), "line 102");
  EXPECT_EQ(list.Lines().back(), "line 2");
}

}  // namespace
}  // namespace vistrel
