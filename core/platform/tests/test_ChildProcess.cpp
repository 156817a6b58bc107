/*
 * Starts real programs to check which processes may be killed and which executable a process runs;
 * guards kill children left over when an assertion ends a test early.
 */
#include "core/platform/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "ChildGuard.h"
#include "core/platform/Folders.h"
#include "core/platform/Process.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

// Shorter than the 30-second sleeps, so a wait that succeeds shows the child was ended early.
constexpr int kLongMs = 10000;

TEST(ChildProcess, KillsOnlyAnUnreapedChildOfOurs) {
  TProcessInformation info = StartProcess("sleep", {"30"});
  testing::ChildGuard guard(info.processId);
  ASSERT_TRUE(KillChildProcess(info.processId));
  int code = 0;
  ASSERT_TRUE(WaitProcess(info.processId, kLongMs, &code));
  // A death by signal is reported as 128 plus its number: 128 + 9 = 137.
  EXPECT_EQ(code, 128 + SIGKILL);
  // Reaped: its id is free for anyone, so nothing is sent any more.
  EXPECT_FALSE(KillChildProcess(info.processId));
  // To kill(), 0 means the caller's process group and -1 every process it may signal, so both must
  // be refused.
  EXPECT_FALSE(KillChildProcess(0));
  EXPECT_FALSE(KillChildProcess(-1));

  TProcessInformation quick = StartProcess("true", {});
  ASSERT_TRUE(WaitProcess(quick.processId, kLongMs));
  EXPECT_FALSE(KillChildProcess(quick.processId));
}

TEST(ChildProcess, TellsWhichProgramAProcessRuns) {
  testing::TempDir tmp;
  // A copy of sleep under another name is another file.
  const std::string copy = tmp.File("other-sleep");
  TProcessInformation cp = StartProcess("cp", {"/bin/sleep", copy});
  // The copy must be complete before it is started.
  ASSERT_TRUE(WaitProcess(cp.processId, kLongMs));
  TProcessInformation info = StartProcess(copy, {"30"});
  testing::ChildGuard guard(info.processId);
  EXPECT_TRUE(ProcessRunsProgram(info.processId, copy));
  EXPECT_FALSE(ProcessRunsProgram(info.processId, "/bin/sleep"));
  EXPECT_FALSE(ProcessRunsProgram(info.processId, tmp.File("missing")));
  EXPECT_TRUE(ProcessRunsProgram(getpid(), ProgramPath()));
  EXPECT_FALSE(ProcessRunsProgram(0, copy));
  KillChildProcess(info.processId);
  WaitProcess(info.processId, kLongMs);
  // Once reaped, the id no longer names a process running the copy.
  EXPECT_FALSE(ProcessRunsProgram(info.processId, copy));
}

}  // namespace
}  // namespace vistrel
