/*
 * Runs real child processes to check how they are started, waited for and killed, and how their
 * end is turned into an exit code. Most tests follow one path: StartProcess gives a process id,
 * WaitProcess or KillProcess acts on it, and a further wait reads the remembered result. A normal
 * exit gives its own code and a death by signal gives 128 plus the signal number. The last test
 * parses memory figures from text and needs no child.
 */
#include "core/platform/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "ChildGuard.h"
#include "core/platform/Errors.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

constexpr int kLongMs = 5000;

TEST(Process, ExitCodesOfChildren) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int exitCode;
  };
  const Case cases[] = {
      {"true", {}, 0},
      {"false", {}, 1},
      {"/bin/sh", {"-c", "exit 3"}, 3},
      {"sh", {"-c", "kill -9 $$"}, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    TProcessInformation info = StartProcess(c.program, c.args);
    ASSERT_GT(info.processId, 0);
    // A value that no case expects, so a wait that leaves the code unwritten fails the comparison.
    int code = -100;
    ASSERT_TRUE(WaitProcess(info.processId, kLongMs, &code)) << c.program;
    EXPECT_EQ(code, c.exitCode) << c.program << " " << (c.args.empty() ? "" : c.args.back());
    EXPECT_FALSE(ProcessExists(info.processId));
    // Reaped already: a second wait still knows the answer.
    code = -100;
    EXPECT_TRUE(WaitProcess(info.processId, 0, &code));
    EXPECT_EQ(code, c.exitCode);
  }
}

TEST(Process, ArgumentsArriveVerbatimWithoutAShell) {
  testing::TempDir tmp;
  // If a shell saw this name, the part in $( ) would run and create a file x. The checks below
  // look for x in both the temporary and the current folder.
  const std::string name = tmp.File("a b;$(touch x)*'\"");
  TProcessInformation info = StartProcess("touch", {name});
  int code = -1;
  ASSERT_TRUE(WaitProcess(info.processId, kLongMs, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(access(name.c_str(), F_OK), 0);
  EXPECT_NE(access(tmp.File("x").c_str(), F_OK), 0);
  EXPECT_NE(access("x", F_OK), 0);
}

TEST(Process, MissingProgramRaisesTheSystemError) {
  try {
    StartProcess("/nonexistent/program", {});
    ADD_FAILURE() << "started";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Code(), ENOENT);
    // rfind with position 0 tests for a prefix, leaving the system's own error text after it free
    // to vary. Code 2 is ENOENT.
    EXPECT_EQ(std::string(e.what()).rfind("System Error.  Code: 2.", 0), 0u) << e.what();
  }
}

TEST(Process, WaitTimesOutAndKillEndsTheChild) {
  TProcessInformation info = StartProcess("sleep", {"30"});
  testing::ChildGuard guard(info.processId);
  // 20 ms is far shorter than the 30 second sleep, so this wait has to time out and must leave the
  // child running.
  EXPECT_FALSE(WaitProcess(info.processId, 20));
  EXPECT_TRUE(ProcessExists(info.processId));
  KillProcess(info.processId, kLongMs);
  EXPECT_FALSE(ProcessExists(info.processId));
  int code = 0;
  // A zero timeout is enough because KillProcess has already seen the child end. SIGTERM is 15, so
  // the code is 143.
  EXPECT_TRUE(WaitProcess(info.processId, 0, &code));
  EXPECT_EQ(code, 128 + SIGTERM);
}

TEST(Process, KillUsesSigkillAfterTheGrace) {
  // Ignored signals stay ignored across exec: this sleep ignores SIGTERM.
  TProcessInformation info = StartProcess("sh", {"-c", "trap '' TERM; exec sleep 30"});
  testing::ChildGuard guard(info.processId);
  // Wait for the exec: before it, SIGTERM would still end the shell.
  const std::string comm = "/proc/" + std::to_string(info.processId) + "/comm";
  for (int i = 0; i < kLongMs && testing::ReadFileBytes(comm) != "sleep\n"; i += 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(testing::ReadFileBytes(comm), "sleep\n");
  // The ignored SIGTERM uses up the 50 ms grace, then SIGKILL ends the child with 128 + 9 = 137.
  KillProcess(info.processId, 50);
  int code = 0;
  EXPECT_TRUE(WaitProcess(info.processId, 0, &code));
  EXPECT_EQ(code, 128 + SIGKILL);
}

TEST(Process, OnlyOurOwnChildrenAreSignalled) {
  // A child we did not start through StartProcess stands for any other process.
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    // The child sleeps until a signal comes. _exit keeps it from running the exit handlers and
    // flushing the stdio buffers copied from the test program.
    pause();
    _exit(0);
  }
  testing::ChildGuard guard(other);
  KillProcess(other, 10);
  EXPECT_TRUE(ProcessExists(other));
  EXPECT_FALSE(WaitProcess(other, 10));
  kill(other, SIGKILL);
  // Not ours to reap through the layer, yet its end is seen (even while it is a zombie).
  int code = 0;
  EXPECT_TRUE(WaitProcess(other, kLongMs, &code));
  // The exit status belongs to whoever reaps the child, so the wait reports the end with -1 in
  // place of a code.
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(ProcessExists(other));
  int status = 0;
  // This succeeds only if nothing has reaped the child before, which proves that the waits above
  // left the zombie in place.
  EXPECT_EQ(waitpid(other, &status, 0), other);
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(WaitProcess(-1, 0));
  EXPECT_EQ(CurrentProcessId(), getpid());
}

// The second field counts resident pages, and the result is that count times the page size: 250 *
// 4096 = 1024000. Products that do not fit in 32 bits become 0xFFFFFFFF, while unreadable text or
// a page size of 0 gives 0.
TEST(Process, ResidentSetSizeIsSaturatedTo32Bits) {
  struct Case {
    const char* statm;
    long page;
    uint32_t bytes;
  };
  const Case cases[] = {
      {"1000 250 30 5 0 80 0\n", 4096, 250u * 4096u},
      {"1000 0 0 0 0 0 0\n", 4096, 0},
      {"9999999 1048575 0 0 0 0 0\n", 4096, 0xFFFFF000u},  // just under 4 GiB
      {"9999999 1048576 0 0 0 0 0\n", 4096, 0xFFFFFFFFu},  // exactly 4 GiB
      {"1 18446744073709551615 0\n", 65536, 0xFFFFFFFFu},  // no overflow on the way
      {"garbage", 4096, 0},
      {"", 4096, 0},
      {"1000 250", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ResidentBytesFromStatm(c.statm, c.page), c.bytes) << c.statm;
  EXPECT_GT(GetResidentSetSize(), 0u);
  EXPECT_EQ(GetResidentSetSize() % static_cast<uint32_t>(sysconf(_SC_PAGESIZE)), 0u);
}

}  // namespace
}  // namespace vistrel
