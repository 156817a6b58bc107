// Registered messages: one number per name, the same for every caller.
#include "core/platform/RegisteredMessage.h"

#include <gtest/gtest.h>

#include "testsupport/TestSupport.h"

using namespace vistrel;

// Numbers must lie between kFirstRegisteredMessage and 0xFFFF. The lower-case spelling has to
// return the number already given to the first name, and an empty name raises an error.
TEST(RegisteredMessage, OneNumberPerNameWhateverItsCase) {
  const uint32_t a = RegisterWindowMessage("WM_TESTMESSAGE_A");
  const uint32_t b = RegisterWindowMessage("WM_TESTMESSAGE_B");
  EXPECT_GE(a, kFirstRegisteredMessage);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_NE(a, b);
  EXPECT_EQ(RegisterWindowMessage("wm_testmessage_a"), a);
  EXPECT_EQ(vistrel::testing::ErrorMessageOf([] { RegisterWindowMessage(""); }), "Invalid message name");
}
