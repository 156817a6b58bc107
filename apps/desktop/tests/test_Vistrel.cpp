// The main program end to end on a virtual X display (xvfb-run), on a temporary demo
// home: the test-pattern source starts 5 s after the program, its tile and the large
// preview show the moving picture, a record file is written, a second start makes the
// first show itself and ends, and the operator's end ("Ukončit Vistrel", Alt+X) saves
// the video sources and the window state and closes every record file. The test looks
// into the window through the program's UI probe socket and leaves pictures of it in
// <build>/screenshots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <filesystem>

#include "apps/desktop/tests/VistrelProgram.h"
#include "core/platform/CopyData.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Process.h"
#include "testsupport/CopyDataRecorder.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class VistrelTest : public VistrelProgramTest {
 protected:
  void SetUp() override {
    VistrelProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(MakeDemoHome());
  }
};

TEST_F(VistrelTest, ShowsTheLivePatternRecordsItAnswersASecondStartAndEndsCleanly) {
  ASSERT_NO_FATAL_FAILURE(Start("1"));
  EXPECT_EQ(Probe("caption fm_vcam_main"), "Vistrel");
  // The source that ran at the last end starts after 5 s and records continuously.
  ASSERT_TRUE(WaitUntil([&] { return !FilesEndingWith(frms_, ".jfw").empty(); }, 60000)) << "no record file";

  // The preview and the tile show the moving pattern.
  QImage first;
  ASSERT_TRUE(WaitUntil([&] {
    first = Grab("pb_preview", home.File("preview1.png"));
    return HasPicture(first);
  }));
  EXPECT_TRUE(WaitUntil([&] { return Differ(first, Grab("pb_preview", home.File("preview2.png"))); }))
      << "the preview does not move";
  EXPECT_TRUE(WaitUntil([&] { return HasPicture(Grab("pb_thumbs", home.File("strip.png"))); }));
  const QImage main = Grab("fm_vcam_main", shots_ + "/vistrel_main_scale1.png");
  EXPECT_EQ(main.size(), QSize(826, 500));
  Grab("pm_tray", shots_ + "/vistrel_traymenu_scale1.png");
  Grab("fm_vts_fullscreen", shots_ + "/vistrel_fullscreen_scale1.png");
  EXPECT_EQ(Probe("trigger ac_view_fullscreen"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return Probe("visible pn_left") == "0"; }));
  Grab("fm_vcam_main", shots_ + "/vistrel_fullview_scale1.png");
  EXPECT_EQ(Probe("trigger ac_view_fullscreen"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return Probe("visible pn_left") == "1"; }));

  // Hidden, then a second start: the first shows itself, the second ends at once.
  EXPECT_EQ(Probe("trigger ac_hidemainform"), "ok");
  EXPECT_EQ(Probe("visible fm_vcam_main"), "0");
  {
    ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
    ScopedEnv ownProbe("VISTREL_UI_PROBE", home.File("probe2.sock"));  // not the first one's
    const pid_t second = StartProcess(prog_ + "/vistrel", {}).processId;
    int code = -1;
    ASSERT_TRUE(WaitProcess(second, 30000, &code));
    EXPECT_EQ(code, 0);
  }
  EXPECT_EQ(Probe("visible fm_vcam_main"), "1");

  // The operator's end (Alt+X).
  EXPECT_EQ(Probe("trigger ac_shutdown"), "ok");
  int code = -1;
  ASSERT_TRUE(WaitProcess(xvfbRun_, 60000, &code));
  EXPECT_EQ(code, 0);
  xvfbRun_ = 0;
  EXPECT_TRUE(fs::exists(demo_ + "/vistrel.vds"));
  const std::string ini = Ini();
  EXPECT_NE(ini.find("RK_VTS_MFWD=826"), std::string::npos) << ini;
  EXPECT_NE(ini.find("RK_VTS_FSC=0"), std::string::npos) << ini;
  EXPECT_NE(ini.find("00000000="), std::string::npos) << ini;  // the source's running flag
  EXPECT_TRUE(FilesEndingWith(frms_, ".jfw").empty());
  EXPECT_FALSE(FilesEndingWith(frms_, ".jfs").empty());
}

TEST_F(VistrelTest, TheWindowAndTheTrayMenuAtTwiceTheScale) {
  ASSERT_NO_FATAL_FAILURE(Start("2"));
  ASSERT_TRUE(WaitUntil([&] { return HasPicture(Grab("pb_preview", home.File("preview.png"))); }, 60000));
  const QImage main = Grab("fm_vcam_main", shots_ + "/vistrel_main_scale2.png");
  EXPECT_EQ(main.size(), QSize(1652, 1000));
  Grab("pm_tray", shots_ + "/vistrel_traymenu_scale2.png");
  EXPECT_EQ(Probe("trigger ac_view_fullscreen"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return Probe("visible pn_left") == "0"; }));
  Grab("fm_vcam_main", shots_ + "/vistrel_fullview_scale2.png");
  EXPECT_EQ(Probe("trigger ac_shutdown"), "ok");
  int code = -1;
  ASSERT_TRUE(WaitProcess(xvfbRun_, 60000, &code));
  EXPECT_EQ(code, 0);
  xvfbRun_ = 0;
  // The full view was on at the end: it is remembered.
  EXPECT_NE(Ini().find("RK_VTS_FSC=1"), std::string::npos);
}

TEST_F(VistrelTest, TheCaptionRequestSendsTheCaptionAndStartsNoServer) {
  // The asking program's window.
  testing::CopyDataRecorder asking;
  const auto& received = asking.received;
  const uint32_t handle = asking.Handle();
  ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  const pid_t asked = StartProcess(prog_ + "/vistrel", {"/GetMainFormCaption", std::to_string(handle)}).processId;
  ASSERT_EQ(testing::PumpUntil([&] { return !ProcessExists(asked) || !received.empty(); }, 60000), WAIT_OBJECT_0);
  int code = -1;
  ASSERT_TRUE(WaitProcess(asked, 60000, &code));
  EXPECT_EQ(code, 0);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, 9u);
  EXPECT_EQ(received[0].second, std::string("Vistrel", 8));  // with its terminating zero
  // No core: no log, no record, the video sources untouched.
  EXPECT_FALSE(fs::exists(frms_));
  EXPECT_TRUE(FilesEndingWith(demo_, ".log").empty());
}

}  // namespace
}  // namespace vistrel
