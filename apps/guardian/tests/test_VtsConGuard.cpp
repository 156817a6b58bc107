// The console guardian as a program: it runs "vtscon" from its own folder (here the
// stub server under that name) and ends it and itself on a console control signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "GuardianFixture.h"
#include "core/platform/Process.h"

namespace vistrel {
namespace {

using testing::FileLines;
using testing::GuardianTest;
using testing::ScopedEnv;
using testing::WaitUntil;

class VtsConGuardTest : public GuardianTest {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directory(dir_);
    fs::copy_file(testing::TestBinaryDir() + "/bin/vtsconguard", guard_);
    fs::copy_file(testing::StubDir() + "/" + testing::kStubName, dir_ + "/vtscon");
  }
  // Starts the guardian with "/c" (as vtscon hands over), its output going to `out`.
  pid_t Start(const std::string& out) {
    return StartProcess("/bin/sh", {"-c", "exec \"$0\" /c >\"$1\" 2>&1", guard_, out}).processId;
  }
  const std::string dir_ = home.File("prog");
  const std::string guard_ = dir_ + "/vtsconguard";
};

TEST_F(VtsConGuardTest, AConsoleControlSignalEndsTheProgramThroughTheLinkThenTheGuardian) {
  ScopedEnv plan("STUB_PLAN", "alive");
  struct Case {
    int signal;
    const char* name;
  };
  for (const Case c :
       {Case{SIGINT, "Ctrl+C"}, Case{SIGQUIT, "Ctrl+Break"}, Case{SIGHUP, "close"}, Case{SIGTERM, "shutdown"}}) {
    SCOPED_TRACE(c.name);
    testing::WriteFileBytes(home.File("stub.log"), "");
    const std::string out = home.File(std::string("out-") + std::to_string(c.signal));
    const pid_t guard = Start(out);
    const pid_t stub = WaitStubStart(1);
    ASSERT_NE(stub, 0);
    EXPECT_TRUE(StubEvent("start " + std::to_string(stub) + " /wg /" + std::to_string(guard)));
    ASSERT_TRUE(WaitAccepted(stub));

    if (c.signal == SIGINT) {
      // A second console guardian is refused while this one runs.
      const std::string second = home.File("second");
      const pid_t other = Start(second);
      int code = -1;
      ASSERT_TRUE(WaitProcess(other, 30000, &code));
      EXPECT_EQ(code, 1);
      EXPECT_EQ(FileLines(second), std::vector<std::string>{"WDGINSTMTX: File exists"});
    }

    ASSERT_EQ(kill(guard, c.signal), 0);
    int code = -1;
    ASSERT_TRUE(WaitProcess(guard, 30000, &code));
    EXPECT_EQ(code, 0);
    const std::string wid = std::to_string(guard);
    EXPECT_TRUE(StubEvent("request 2 " + wid + " " + wid));
    EXPECT_TRUE(WaitStubEvent("exit " + std::to_string(stub)));

    const std::vector<std::string> lines = FileLines(out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      EXPECT_TRUE(std::regex_match(line, std::regex("\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} - .*")))
          << line;
    }
    auto has = [&](const std::string& text) {
      for (const std::string& l : lines) {
        if (l.size() > 24 && l.substr(24) == text) return true;
      }
      return false;
    };
    EXPECT_TRUE(has("Guardin started"));
    EXPECT_TRUE(has("Vistrelr " + std::to_string(stub) + " successfuly done"));
    EXPECT_EQ(lines.back().substr(24), "Vistrel guardian standardně ukončen");
    // The log file beside the other program logs: <home>/vtsconguard.log, the same lines.
    const std::vector<std::string> logged = FileLines(home.File("vtsconguard.log"));
    ASSERT_GE(logged.size(), lines.size());
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), logged.end() - static_cast<long>(lines.size())));
  }
}

}  // namespace
}  // namespace vistrel
