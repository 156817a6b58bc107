// vtscon as a program, copied into a private folder and run with a temporary home:
// its console lines, one instance, each console control signal ending it once and
// cleanly, and the hand-over to the console guardian.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "core/platform/Clock.h"
#include "core/platform/NamedMutex.h"
#include "core/platform/Process.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitUntil;

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class VtsConTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directory(dir_);
    const char* bin = std::getenv("VISTREL_TEST_BINARY_DIR");
    fs::copy_file(std::string(bin ? bin : ".") + "/bin/vtscon", program_);
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (ProcessExists(pid)) KillProcess(pid, 100);
    }
  }

  // Starts vtscon with its standard output and errors going to `out`.
  pid_t Start(const std::string& out, std::vector<std::string> params = {}) {
    std::vector<std::string> args = {"-c", "out=$1; shift; exec \"$0\" \"$@\" >\"$out\" 2>&1", program_, out};
    args.insert(args.end(), params.begin(), params.end());
    const pid_t pid = StartProcess("/bin/sh", args).processId;
    started_.push_back(pid);
    return pid;
  }
  // The text after the time stamp of each console line.
  static std::vector<std::string> Texts(const std::string& out) {
    std::vector<std::string> texts;
    for (const std::string& line : FileLines(out)) texts.push_back(line.size() >= 26 ? line.substr(26) : line);
    return texts;
  }
  static bool Printed(const std::string& out, const std::string& text) {
    for (const std::string& t : Texts(out)) {
      if (t == text) return true;
    }
    return false;
  }
  bool WaitServing(const std::string& out, pid_t pid) {
    return WaitUntil([&] { return Printed(out, "Vistrel PID: " + std::to_string(pid)); });
  }
  std::string TextLog() {
    for (const auto& entry : std::filesystem::directory_iterator(home.Path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("vts_", 0) == 0 && entry.path().extension() == ".log") return testing::ReadFileBytes(entry.path());
    }
    return {};
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  TempDir home;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ScopedEnv runEnv{"XDG_RUNTIME_DIR", home.Path()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", home.Path()};
  const std::string dir_ = home.File("prog");
  const std::string program_ = dir_ + "/vtscon";
  std::vector<pid_t> started_;
};

TEST_F(VtsConTest, EachConsoleControlSignalEndsTheServerOnceAndCleanly) {
  struct Case {
    int signal;
    const char* name;
  };
  int run = 0;
  for (const Case c :
       {Case{SIGINT, "Ctrl+C"}, Case{SIGQUIT, "Ctrl+Break"}, Case{SIGHUP, "close"}, Case{SIGTERM, "shutdown"}}) {
    SCOPED_TRACE(c.name);
    ++run;
    std::filesystem::remove(home.File("vistrel.vds"));
    const std::string out = home.File(std::string("out-") + std::to_string(c.signal));
    const pid_t pid = Start(out);
    ASSERT_TRUE(WaitServing(out, pid)) << testing::ReadFileBytes(out);
    // Twice: the second request meets a server that is already closing.
    ASSERT_EQ(kill(pid, c.signal), 0);
    kill(pid, c.signal);
    int code = -1;
    ASSERT_TRUE(WaitProcess(pid, 60000, &code));
    EXPECT_EQ(code, 0) << testing::ReadFileBytes(out);

    const std::vector<std::string> lines = FileLines(out);
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      EXPECT_TRUE(std::regex_match(line, std::regex("\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3} - .*")))
          << line;
    }
    const std::vector<std::string> texts = Texts(out);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "VISTCON succesfully done."), 1);
    EXPECT_EQ(texts.back(), "VISTCON succesfully done.");
    // The video-source file is saved at the end (empty here: no source was set up).
    EXPECT_TRUE(std::filesystem::exists(home.File("vistrel.vds")));
    // Each run wrote the header once into the day's text log.
    const std::string log = TextLog();
    EXPECT_EQ(Count(log, "Vistrel - spuštěno "), run) << log;
    EXPECT_EQ(Count(log, std::string(80, '-') + "\r\n"), run);
    EXPECT_TRUE(
        std::regex_search(log, std::regex("Vistrel - spuštěno \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d, "
                                          "vtscon: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\r\n")));
  }
}

TEST_F(VtsConTest, ASecondInstanceIsRefusedWhileOneRuns) {
  const std::string out = home.File("first");
  const pid_t first = Start(out);
  ASSERT_TRUE(WaitServing(out, first));
  const std::string second = home.File("second");
  const pid_t other = Start(second, {"/wg", "/1"});
  int code = -1;
  ASSERT_TRUE(WaitProcess(other, 60000, &code));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(FileLines(second), std::vector<std::string>{"Vistrel je již spuštěný"});
  ASSERT_EQ(kill(first, SIGTERM), 0);
  ASSERT_TRUE(WaitProcess(first, 60000, &code));
  EXPECT_EQ(code, 0);
}

class VtsConHandOverTest : public VtsConTest {
 protected:
  void SetUp() override {
    VtsConTest::SetUp();
    // A guardian stand-in: notes its arguments and whether the instance lock was free
    // (a second vtscon with "/wg" starts only when it is).
    testing::WriteFileBytes(dir_ + "/vtsconguard",
                            "#!/bin/sh\necho \"$@\" > \"$VISTREL_HOME/guard-args.tmp\"\n"
                            "mv \"$VISTREL_HOME/guard-args.tmp\" \"$VISTREL_HOME/guard-args\"\n");
    std::filesystem::permissions(dir_ + "/vtsconguard", std::filesystem::perms::owner_all);
  }
};

TEST_F(VtsConHandOverTest, AnEmptyCommandLineHandsOverToTheGuardianBesideIt) {
  const std::string out = home.File("out");
  const pid_t pid = Start(out);
  int code = -1;
  ASSERT_TRUE(WaitProcess(pid, 60000, &code));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(home.File("guard-args")); }));
  EXPECT_EQ(FileLines(home.File("guard-args")), std::vector<std::string>{"/c"});
  // No server ran here, and the instance lock is free again.
  EXPECT_TRUE(FileLines(out).empty()) << testing::ReadFileBytes(out);
  EXPECT_FALSE(TNamedMutex::Exists("VTSINSTMTX"));
}

TEST_F(VtsConHandOverTest, AGuardianThatCannotBeStartedIsReportedAndNothingRuns) {
  std::filesystem::permissions(dir_ + "/vtsconguard", std::filesystem::perms::owner_read);
  const std::string out = home.File("out");
  const pid_t pid = Start(out);
  int code = -1;
  ASSERT_TRUE(WaitProcess(pid, 60000, &code));
  EXPECT_EQ(code, 1);
  // The system's error message alone (it has a line of its own for the code).
  EXPECT_EQ(testing::ReadFileBytes(out), "System Error.  Code: 13.\nPermission denied\n");
  EXPECT_FALSE(TNamedMutex::Exists("VTSINSTMTX"));
}

TEST_F(VtsConHandOverTest, ARunningGuardianOrAGuardianCommandLineKeepsTheServerHere) {
  struct Case {
    std::vector<std::string> params;
    bool guardianRunning;
  };
  for (const Case& c : {Case{{}, true}, Case{{"/wg", "/999999"}, false}}) {
    SCOPED_TRACE(c.params.size());
    bool exists = false;
    std::unique_ptr<TNamedMutex> guardian;
    if (c.guardianRunning) guardian = TNamedMutex::Create("WDGINSTMTX", exists);
    const std::string out = home.File("out-" + std::to_string(c.params.size()));
    const pid_t pid = Start(out, c.params);
    ASSERT_TRUE(WaitServing(out, pid)) << testing::ReadFileBytes(out);
    ASSERT_EQ(kill(pid, SIGINT), 0);
    int code = -1;
    ASSERT_TRUE(WaitProcess(pid, 60000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(std::filesystem::exists(home.File("guard-args")));
  }
}

}  // namespace
}  // namespace vistrel
