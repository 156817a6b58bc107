#include "core/platform/NamedMutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ChildGuard.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "core/platform/Process.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

constexpr int kLongMs = 5000;
// Bound on the start of the holder process (a sanitized test program on a busy
// machine takes seconds); the wait ends as soon as the holder has the lock.
constexpr int kHolderStartMs = 25000;
constexpr const char* kHoldEnv = "VISTREL_TEST_MUTEX_HOLD";

class NamedMutexTest : public ::testing::Test {
 protected:
  testing::TempDir runtime;
  testing::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.Path()};
};

TEST_F(NamedMutexTest, SecondHolderInTheSameProcessIsRefused) {
  bool exists = true;
  auto first = TNamedMutex::Create("VISTRELTEST", exists);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(first->Owned());
  struct stat st {};
  ASSERT_EQ(stat((RunDir() + "/VISTRELTEST.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(TNamedMutex::Exists("VISTRELTEST"));
  auto second = TNamedMutex::Create("VISTRELTEST", exists);
  EXPECT_TRUE(exists);
  EXPECT_FALSE(second->Owned());
  second.reset();  // a second handle going away leaves the holder's lock alone
  EXPECT_TRUE(TNamedMutex::Exists("VISTRELTEST"));

  first->Release();
  EXPECT_FALSE(first->Owned());
  EXPECT_FALSE(TNamedMutex::Exists("VISTRELTEST"));
  auto third = TNamedMutex::Create("VISTRELTEST", exists);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(third->Owned());
}

TEST_F(NamedMutexTest, ExistsTakesNothing) {
  EXPECT_FALSE(TNamedMutex::Exists("NEVERCREATED"));
  bool exists = true;
  { auto m = TNamedMutex::Create("PROBED", exists); }
  // The file is left behind, unlocked: still does not exist as a mutex.
  EXPECT_FALSE(TNamedMutex::Exists("PROBED"));
  EXPECT_FALSE(TNamedMutex::Exists("PROBED"));
  auto m = TNamedMutex::Create("PROBED", exists);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(m->Owned());
}

TEST_F(NamedMutexTest, NamesAreFileNamesInTheRunFolderOnly) {
  for (const char* bad : {"", ".", "..", "../escape", "a/b", "/etc/passwd"}) {
    bool exists = false;
    EXPECT_THROW(TNamedMutex::Create(bad, exists), Exception) << bad;
    EXPECT_FALSE(TNamedMutex::Exists(bad)) << bad;
  }
  bool exists = true;
  auto m = TNamedMutex::Create("Global\\vistrel 1", exists);  // a Windows-style name is just a name
  EXPECT_TRUE(m->Owned());
}

// The holder in another process: the probe sees it without taking it, a second
// Create is refused, and the lock goes with the holder even when it is killed.
TEST_F(NamedMutexTest, HolderInAChildProcessExcludesUsUntilItIsKilled) {
  testing::ScopedEnv hold(kHoldEnv, "VISTRELCHILD");
  TProcessInformation child = StartProcess(ProgramPath(), {"--gtest_filter=NamedMutexChild.HoldsUntilKilled"});
  testing::ChildGuard guard(child.processId);
  bool held = false;
  for (int i = 0; i < kHolderStartMs && !held; i += 5) {
    held = TNamedMutex::Exists("VISTRELCHILD");
    if (!held) {
      ASSERT_TRUE(ProcessExists(child.processId)) << "the holder ended early";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_TRUE(held);
  for (int probe = 0; probe < 3; ++probe) EXPECT_TRUE(TNamedMutex::Exists("VISTRELCHILD"));
  bool exists = false;
  auto refused = TNamedMutex::Create("VISTRELCHILD", exists);
  EXPECT_TRUE(exists);
  EXPECT_FALSE(refused->Owned());

  ASSERT_EQ(kill(child.processId, SIGKILL), 0);
  int code = 0;
  ASSERT_TRUE(WaitProcess(child.processId, kLongMs, &code));
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_FALSE(TNamedMutex::Exists("VISTRELCHILD"));
  auto mine = TNamedMutex::Create("VISTRELCHILD", exists);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(mine->Owned());
}

// Runs only as the child of the test above (the name comes in the environment).
TEST(NamedMutexChild, HoldsUntilKilled) {
  const char* name = std::getenv(kHoldEnv);
  if (!name) GTEST_SKIP() << "the holder of another test";
  bool exists = true;
  auto m = TNamedMutex::Create(name, exists);
  if (!m->Owned()) std::_Exit(3);
  // Never outlives a parent that failed to kill it for long.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::_Exit(4);
}

}  // namespace
}  // namespace vistrel
