// The guardian with its real timings: a program that falls silent is ended and
// started again after 60 seconds. Runs for about 65 seconds.
#include <gtest/gtest.h>

#include "GuardianFixture.h"

namespace vistrel {
namespace {

using testing::GuardianTest;
using testing::ScopedEnv;
using testing::WaitUntil;

TEST_F(GuardianTest, RealTimingsRestartASilentProgramAfterSixtySeconds) {
  ScopedEnv plan("STUB_PLAN", "after=1,alive");
  TWdgOptions o;  // the real values
  o.programDir = testing::StubDir();
  o.logFileName = home.File("guard.log");
  Tdm_wdg_main guardian(o);
  RunGuardian(guardian);
  const pid_t first = WaitStubStart(1);
  ASSERT_NE(first, 0);
  ASSERT_TRUE(WaitAccepted(first));
  const int64_t lastRecord = MonotonicMs();
  ASSERT_TRUE(WaitUntil([&] { return StubPids().size() >= 2; }, 90000));
  const int64_t silence = MonotonicMs() - lastRecord;
  EXPECT_GE(silence, 60000);
  EXPECT_LE(silence, 60000 + 3000 + 5000) << "condemned after 60 s, started again after the 3 s pause";
  EXPECT_TRUE(WaitProcess(first, 10000)) << "gone";
  EXPECT_TRUE(Logged("Běh programu Vistrel s PID " + std::to_string(first) + " byl přerušen"));
  const pid_t second = StubPids()[1];
  ASSERT_TRUE(WaitAccepted(second));
  ASSERT_TRUE(StopAndJoin());
  EXPECT_TRUE(StubEvent("exit " + std::to_string(second)));
}

}  // namespace
}  // namespace vistrel
