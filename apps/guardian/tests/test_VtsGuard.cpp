// The guardian with windows as a program, end to end on a virtual X display
// (xvfb-run): it runs "vistrel" from its own folder (here the stub server under that
// name), shows its log window where there is no tray, restarts a program that went
// silent and ends it and itself from the tray menu. The test looks into the window
// through the program's UI probe socket and leaves pictures of the window in
// <build>/screenshots.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "GuardianFixture.h"
#include "core/platform/Process.h"
#include "testsupport/UiProbeClient.h"

namespace vistrel {
namespace {

using testing::FileLines;
using testing::GuardianTest;
using testing::PngSize;
using testing::ScopedEnv;
using testing::WaitUntil;

class VtsGuardTest : public GuardianTest {
 protected:
  void SetUp() override {
    if (FindProgramInPath("xvfb-run").empty()) GTEST_SKIP() << "xvfb-run is not installed (scripts/packages/qt.txt)";
    namespace fs = std::filesystem;
    fs::create_directory(dir_);
    fs::copy_file(testing::TestBinaryDir() + "/bin/vtsguard", guard_);
    fs::copy_file(testing::StubDir() + "/" + testing::kStubName, dir_ + "/vistrel");
    shots_ = testing::TestBinaryDir() + "/screenshots";
    fs::create_directories(shots_);
  }
  void TearDown() override {
    if (guardPid_ > 0 && ProcessExists(guardPid_)) kill(guardPid_, SIGKILL);
    if (xvfbRun_ > 0) WaitProcess(xvfbRun_, 30000);
  }

  // Starts the guardian on a display of its own; the guardian's own process id (its
  // link id) comes from the first stub's command line.
  void Start() {
    xvfbRun_ = StartProcess("xvfb-run", {"-a", "-s", "-screen 0 1600x1200x24", guard_}).processId;
    const pid_t stub = WaitStubStart(1);
    ASSERT_NE(stub, 0);
    const std::string prefix = "start " + std::to_string(stub) + " /wg /";
    for (const std::string& e : StubEvents()) {
      if (e.rfind(prefix, 0) == 0) guardPid_ = std::atoi(e.c_str() + prefix.size());
    }
    ASSERT_GT(guardPid_, 0);
  }

  // One request to the window's probe; "" when the probe did not answer.
  std::string Probe(const std::string& request) { return testing::ProbeRequest(probe_, request); }
  bool ListShows(const std::string& text) {
    return WaitUntil([&] { return Probe("lines ListBox1").find(text) != std::string::npos; });
  }

  const std::string dir_ = home.File("prog");
  const std::string guard_ = dir_ + "/vtsguard";
  const std::string probe_ = home.File("probe.sock");
  std::string shots_;
  ScopedEnv homeDirEnv{"HOME", home.Path()};
  ScopedEnv probeEnv{"VISTREL_UI_PROBE", probe_};
  ScopedEnv platformEnv{"QT_QPA_PLATFORM", "xcb"};
  ScopedEnv timingsEnv{"VISTREL_WDG_TIMINGS", "silence=1500,start=300,pass=20,condemn=20"};
  pid_t xvfbRun_ = 0;
  pid_t guardPid_ = 0;
};

TEST_F(VtsGuardTest, ShowsTheLogRestartsASilentProgramAndEndsBothFromTheTrayMenu) {
  ScopedEnv scale("QT_SCALE_FACTOR", "1");
  // The first instance goes silent after three keep-alives; the second stays alive.
  ScopedEnv plan("STUB_PLAN", "after=3,alive");
  ASSERT_NO_FATAL_FAILURE(Start());
  const pid_t first = StubPids()[0];
  const std::string wid = std::to_string(guardPid_);

  // No tray on a bare X server: the window is shown, with the program's start on top.
  EXPECT_TRUE(ListShows("Vistrel spuštěn s PID " + std::to_string(first) + ": /wg /" + wid));
  EXPECT_EQ(Probe("visible fm_wdg_main"), "1");
  EXPECT_EQ(Probe("caption fm_wdg_main"), "Vistrel Guardian");
  EXPECT_EQ(Probe("caption ZobrazitN2O1"), "Ukončit Vistrel");

  // Silent for longer than the limit: ended and started again.
  const pid_t second = WaitStubStart(2);
  ASSERT_NE(second, 0);
  EXPECT_TRUE(ListShows("Běh programu Vistrel s PID " + std::to_string(first) + " byl přerušen"));
  EXPECT_TRUE(ListShows("Vistrel spuštěn s PID " + std::to_string(second) + ": /wg /" + wid));
  ASSERT_TRUE(WaitAccepted(second));

  const std::string shot = shots_ + "/guardian_main_scale1.png";
  EXPECT_EQ(Probe("grab fm_wdg_main " + shot), "ok 529x289");
  EXPECT_EQ(PngSize(shot), std::make_pair(529u, 289u));

  // "Uzavřít" and the close box hide the window; the tray menu shows it again.
  EXPECT_EQ(Probe("click VTSButton1"), "ok");
  EXPECT_EQ(Probe("visible fm_wdg_main"), "0");
  EXPECT_EQ(Probe("trigger ZobrazitGuardian1"), "ok");
  EXPECT_EQ(Probe("visible fm_wdg_main"), "1");
  EXPECT_TRUE(ProcessExists(second));

  // The tray menu's "Ukončit Vistrel": the program is asked to end, then the guardian ends.
  EXPECT_EQ(Probe("trigger ZobrazitN2O1"), "ok");
  int code = -1;
  ASSERT_TRUE(WaitProcess(xvfbRun_, 30000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(ProcessExists(guardPid_));
  EXPECT_TRUE(StubEvent("request 2 " + wid + " " + wid));
  EXPECT_TRUE(WaitStubEvent("exit " + std::to_string(second)));
  const std::vector<std::string> logged = FileLines(home.File("vtsguard.log"));
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().substr(24), "Vistrel guardian standardně ukončen");
}

TEST_F(VtsGuardTest, TheWindowAtTwiceTheScale) {
  ScopedEnv scale("QT_SCALE_FACTOR", "2");
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_TRUE(ListShows("Guardin started"));
  const std::string shot = shots_ + "/guardian_main_scale2.png";
  EXPECT_EQ(Probe("grab fm_wdg_main " + shot), "ok 1058x578");
  EXPECT_EQ(PngSize(shot), std::make_pair(1058u, 578u));
  EXPECT_EQ(Probe("click VTSButton3"), "ok");  // "Ukončit Vistrel" on the window
  int code = -1;
  ASSERT_TRUE(WaitProcess(xvfbRun_, 30000, &code));
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace vistrel
