/*
 * Checks how the program's folders are derived from VISTREL_HOME and XDG_RUNTIME_DIR, and how
 * private folders are created, closed to others or refused. The folder functions follow the
 * variable as it stands at the call, so each value is set through ScopedEnv for just the block
 * that tests it. ModeOf and IsDir inspect the outcome with lstat, so a link is not mistaken for
 * the folder it points to.
 */
#include "core/platform/Folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/Errors.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The mask keeps the set-id and sticky bits as well, so a stray one would fail a comparison with
// 0700.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Passes only for an Exception with exactly this text. A system error counts as a failure, since
// the refusal must come from the check itself; its handler stands first so that it is tried first.
void ExpectUnsafe(const std::function<std::string()>& call, const std::string& path) {
  try {
    call();
    ADD_FAILURE() << "accepted " << path;
  } catch (const EOSError& e) {
    ADD_FAILURE() << "wrong error: " << e.what();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Unsafe folder: " + path);
  }
}

TEST(Folders, HomeIsTheEnvironmentElseTheProgramFolder) {
  TempDir tmp;
  const std::string exe = ProgramPath();
  EXPECT_EQ(ProgramDir(), exe.substr(0, exe.rfind('/')));
  EXPECT_TRUE(IsDir(ProgramDir()));
  {
    ScopedEnv home("VISTREL_HOME", tmp.Path());
    EXPECT_EQ(HomeDir(), tmp.Path());
  }
  {
    ScopedEnv home("VISTREL_HOME", tmp.Path() + "//");
    EXPECT_EQ(HomeDir(), tmp.Path());
  }
  {
    // An empty value names no folder, so the program's own is taken.
    ScopedEnv home("VISTREL_HOME", "");
    EXPECT_EQ(HomeDir(), ProgramDir());
  }
}

TEST(Folders, DataDirIsPrivateAndCreatedWithTheHome) {
  TempDir tmp;
  // Neither new nor home exists yet: DataDir has to make the whole chain.
  const std::string home = tmp.File("new/home");
  ScopedEnv env("VISTREL_HOME", home);
  const mode_t old = umask(0);  // a careless umask must not open the folder up
  EXPECT_EQ(DataDir(), home + "/data");
  // The umask belongs to the whole process and is put back before anything else creates files.
  umask(old);
  EXPECT_EQ(ModeOf(home + "/data"), 0700u);
  EXPECT_EQ(ModeOf(home), 0700u);
  // Ours but opened up: closed again.
  ASSERT_EQ(chmod((home + "/data").c_str(), 0777), 0);
  EXPECT_EQ(DataDir(), home + "/data");
  EXPECT_EQ(ModeOf(home + "/data"), 0700u);
}

TEST(Folders, RunDirFollowsTheRuntimeFolder) {
  TempDir tmp;
  {
    ScopedEnv env("XDG_RUNTIME_DIR", tmp.Path());
    EXPECT_EQ(RunDir(), tmp.Path() + "/vistrel");
    EXPECT_EQ(ModeOf(tmp.Path() + "/vistrel"), 0700u);
  }
  // The user id in the name gives users who share /tmp a folder each.
  const std::string fallback = "/tmp/vistrel-" + std::to_string(geteuid());
  for (const char* unusable : {"", "relative/dir"}) {
    ScopedEnv env("XDG_RUNTIME_DIR", unusable);
    EXPECT_EQ(RunDir(), fallback) << unusable;
    EXPECT_EQ(ModeOf(fallback), 0700u);
  }
}

// A private folder that is a link, not a folder, or someone else's is refused.
TEST(Folders, PrivateFoldersRefuseLinksFilesAndStrangers) {
  TempDir tmp;
  // A proper 0700 folder of our own, so only the link leading to it can be the reason for a
  // refusal.
  const std::string elsewhere = tmp.File("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);

  {
    const std::string home = tmp.File("linked");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (home + "/data").c_str()), 0);
    ScopedEnv env("VISTREL_HOME", home);
    ExpectUnsafe(DataDir, home + "/data");
  }
  {
    const std::string home = tmp.File("file");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    // A plain file in the folder's place must give the same message, not a system error.
    testing::WriteFileBytes(home + "/data", "x");
    ScopedEnv env("VISTREL_HOME", home);
    ExpectUnsafe(DataDir, home + "/data");
  }
  {
    const std::string runtime = tmp.File("runtime");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (runtime + "/vistrel").c_str()), 0);
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    ExpectUnsafe(RunDir, runtime + "/vistrel");
  }
  {
    const std::string runtime = tmp.File("stranger");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((runtime + "/vistrel").c_str(), 0700), 0);
    // Giving a folder away needs root; without it the test is skipped here, after the link and
    // file cases have run.
    if (chown((runtime + "/vistrel").c_str(), 65534, 65534) != 0) {
      GTEST_SKIP() << "cannot give a folder to another user here (not root)";
    }
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    ExpectUnsafe(RunDir, runtime + "/vistrel");
    ASSERT_EQ(mkdir((runtime + "/home").c_str(), 0700), 0);
    // Moved, not made anew, so that it keeps its foreign owner and can serve the DataDir case as
    // well.
    ASSERT_EQ(rename((runtime + "/vistrel").c_str(), (runtime + "/home/data").c_str()), 0);
    ScopedEnv home("VISTREL_HOME", runtime + "/home");
    ExpectUnsafe(DataDir, runtime + "/home/data");
  }
}

TEST(Folders, ForceDirectoriesCreatesParentsAndReportsWhatIsInTheWay) {
  TempDir tmp;
  ForceDirectories(tmp.File("a/b/c"), 0750);
  EXPECT_TRUE(IsDir(tmp.File("a/b/c")));
  ForceDirectories(tmp.File("a/b/c/"));  // existing, trailing "/" too
  testing::WriteFileBytes(tmp.File("a/file"), "x");
  try {
    ForceDirectories(tmp.File("a/file/d"));
    ADD_FAILURE() << "a file in the way was accepted";
  } catch (const EOSError& e) {
    // a/file exists but is no folder, so nothing can be created beneath it.
    EXPECT_EQ(e.Code(), ENOTDIR);
  }
}

}  // namespace
}  // namespace vistrel
