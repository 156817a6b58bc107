/*
 * Checks that caption requests are recognised by the whole switch, and that a reply goes out just
 * for a clean decimal window handle.
 */
#include "core/platform/CaptionReply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/CopyDataRecorder.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

TEST(CaptionReply, TheSwitchInAnyCaseAndTheAnswerToADecimalHandleOnly) {
  EXPECT_TRUE(IsCaptionRequest("/getmainformcaption"));
  EXPECT_TRUE(IsCaptionRequest("/GetMainFormCaption"));
  EXPECT_FALSE(IsCaptionRequest("getmainformcaption"));
  EXPECT_FALSE(IsCaptionRequest("/getmainformcaption2"));
  EXPECT_FALSE(IsCaptionRequest(""));

  MessageLoop::SetMainThread();
  testing::TempDir runtime;
  testing::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.Path()};
  testing::CopyDataRecorder asking;
  const std::string handle = std::to_string(asking.Handle());
  // The last entry puts 2^32 before the handle's digits. For handle 5 that is 42949672965, whose
  // low 32 bits are 5 again, so a parser that truncates would reach the real window.
  for (const std::string& bad :
       std::vector<std::string>{"", "0", "-" + handle, handle + "x", " " + handle, "4294967296" + handle}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SendCaptionReply(bad, 7, "Tarvik Server"));
  }
  EXPECT_TRUE(asking.received.empty());
  EXPECT_TRUE(SendCaptionReply(handle, 7, "Tarvik Server"));
  ASSERT_EQ(asking.received.size(), 1u);
  EXPECT_EQ(asking.received[0].first, 7u);
  // 14 counts the 13 characters and the terminating zero, which travels with the text.
  EXPECT_EQ(asking.received[0].second, std::string("Tarvik Server", 14));
}

}  // namespace
}  // namespace vistrel
