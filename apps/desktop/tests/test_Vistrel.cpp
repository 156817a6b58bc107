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
#include <sstream>
#include <thread>

#include "apps/desktop/VistrelMain.h"
#include "apps/desktop/tests/VistrelProgram.h"
#include "core/platform/CopyData.h"
#include "core/platform/InstanceRequest.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/NamedMutex.h"
#include "core/platform/Process.h"
#include "testsupport/CopyDataRecorder.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class VistrelTest : public VistrelProgramTest {
 protected:
  struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
  };
  // A probe's "x y width height" answer.
  Rect Geometry(const std::string& request) {
    Rect r;
    std::istringstream(Probe(request)) >> r.x >> r.y >> r.w >> r.h;
    return r;
  }
  static bool Inside(const Rect& r, const Rect& area) {
    return r.w > 0 && r.x >= area.x && r.y >= area.y && r.x + r.w <= area.x + area.w && r.y + r.h <= area.y + area.h;
  }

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
  EXPECT_TRUE(Inside(Geometry("geometry fm_vcam_main"), Geometry("screen fm_vcam_main")));
  Grab("pm_tray", shots_ + "/vistrel_traymenu_scale1.png");
  Grab("fm_vts_fullscreen", shots_ + "/vistrel_fullscreen_scale1.png");
  EXPECT_EQ(Probe("trigger ac_view_fullscreen"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return Probe("visible pn_left") == "0"; }));
  Grab("fm_vcam_main", shots_ + "/vistrel_fullview_scale1.png");
  EXPECT_EQ(Probe("trigger ac_view_fullscreen"), "ok");
  EXPECT_TRUE(WaitUntil([&] { return Probe("visible pn_left") == "1"; }));

  // The close box: Xvfb has no tray, so no icon would lead back to a hidden window.
  EXPECT_EQ(Probe("close fm_vcam_main"), "ok");
  EXPECT_EQ(Probe("visible fm_vcam_main"), "1") << "hidden with no way back";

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
  // The saved 826 x 500 does not fit the 640 x 512 a 1280 x 1024 screen has at twice
  // the scale: the window fits, and the large preview is no smaller than a tile.
  const Rect screen = Geometry("screen fm_vcam_main");
  const Rect window = Geometry("geometry fm_vcam_main");
  EXPECT_TRUE(Inside(window, screen)) << Probe("geometry fm_vcam_main");
  EXPECT_TRUE(WaitUntil([&] {
    const Rect preview = Geometry("geometry pb_preview");
    const Rect strip = Geometry("geometry pb_thumbs");
    return preview.w - 20 >= strip.w / 2 && preview.h - 20 >= strip.w / 2 * 3 / 4;
  })) << Probe("geometry pb_preview")
      << " / " << Probe("geometry pb_thumbs");
  const QImage main = Grab("fm_vcam_main", shots_ + "/vistrel_main_scale2.png");
  EXPECT_EQ(main.size(), QSize(window.w * 2, window.h * 2));
  // The event log view fits too.
  EXPECT_EQ(Probe("trigger ac_log_quickview"), "ok");
  ASSERT_TRUE(WaitProbe("visible fm_vcam_logview", "1"));
  EXPECT_TRUE(Inside(Geometry("geometry fm_vcam_logview"), screen)) << Probe("geometry fm_vcam_logview");
  Grab("fm_vcam_logview", shots_ + "/vistrel_logview_scale2.png");
  EXPECT_EQ(Probe("trigger ac_hidemainform"), "ok");
  EXPECT_EQ(Probe("trigger ac_showmainform"), "ok");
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

TEST_F(VistrelTest, TheConfigurationKeepsTheLogFolderAndTheWindowsNameTheRecordFoldersInUse) {
  ASSERT_NO_FATAL_FAILURE(Start("1"));
  ASSERT_TRUE(WaitUntil([&] { return !FilesEndingWith(demo_, ".log").empty(); }, 60000)) << "no text log";
  const std::vector<std::string> logs = FilesEndingWith(demo_, ".log");
  // The event log view is made with the main window, hidden until asked for.
  EXPECT_EQ(Probe("visible fm_vcam_logview"), "0");

  // The log folder page shows the folder the log is written to; a Confirm that did not
  // touch it leaves the setting as it was.
  Later("trigger ac_config");
  ASSERT_TRUE(WaitProbe("visible fm_vcam_config", "1"));
  EXPECT_EQ(Probe("caption fm_vcam_config/edLogDir"), demo_);
  const std::string storage = Probe("caption fm_vcam_config/edRecordDirA");
  EXPECT_EQ(storage, frms_);
  Later("click fm_vcam_config/VTSButton1");  // "Potvrdit"
  ASSERT_TRUE(WaitProbe("visible fm_vcam_config", "error: no widget fm_vcam_config"));
  EXPECT_EQ(Ini().find("RK_VTS_LDR=/"), std::string::npos) << Ini();

  // A new record folder: the program says the one in use stays until the next start,
  // and the event log view names and reads the folder in use.
  const std::string moved = home.File("newfrms");
  Later("trigger ac_config");
  ASSERT_TRUE(WaitProbe("visible fm_vcam_config", "1"));
  EXPECT_EQ(Probe("set fm_vcam_config/edRecordDirA " + moved), "ok");
  Later("click fm_vcam_config/VTSButton1");
  ASSERT_TRUE(WaitProbe("visible fm_cam_info", "1")) << "no word about the folder in use";
  EXPECT_NE(Probe("caption fm_cam_info/Label1").find(frms_), std::string::npos) << Probe("caption fm_cam_info/Label1");
  Grab("fm_cam_info", Shot("vistrel_recordfolder_message"));
  EXPECT_EQ(Probe("click fm_cam_info/VTSButton1"), "ok");
  EXPECT_EQ(Probe("trigger ac_log_quickview"), "ok");
  ASSERT_TRUE(WaitProbe("visible fm_vcam_logview", "1"));
  // The view opens empty; the newest events are the user's click.
  EXPECT_EQ(Probe("lines fm_vcam_logview/ListBox1"), "");
  Later("click fm_vcam_logview/VTSButton3");
  std::string caption;
  EXPECT_TRUE(WaitUntil([&] { return (caption = Probe("caption fm_vcam_logview")).find(" - ") != std::string::npos; }))
      << "no query result: " << caption;
  EXPECT_NE(caption.find(frms_), std::string::npos) << caption;
  EXPECT_EQ(caption.find(moved), std::string::npos) << caption;

  EXPECT_EQ(End(), 0);
  // One day's log stays in one folder.
  EXPECT_EQ(FilesEndingWith(demo_, ".log"), logs);
  EXPECT_FALSE(fs::exists(demo_ + "/data/" + logs.front()));
}

TEST_F(VistrelTest, ARunThatStaysHiddenKeepsTheSavedLayout) {
  // Started in the tray by a guardian (whose icon stands for the program): the window
  // is never shown, so its panels are never laid out; the end keeps the saved widths.
  AddSettings({{"RK_VTS_RMM", "1"}, {"RK_VTS_TWNW", "300"}, {"RK_VTS_TRW", "190"}});
  ASSERT_NO_FATAL_FAILURE(Start("1", {"/wg", "/999999999"}, false));
  EXPECT_EQ(Probe("visible fm_vcam_main"), "0");
  EXPECT_EQ(End(), 0);
  const std::string ini = Ini();
  EXPECT_NE(ini.find("RK_VTS_TWNW=300"), std::string::npos) << ini;
  EXPECT_NE(ini.find("RK_VTS_TRW=190"), std::string::npos) << ini;
}

TEST_F(VistrelTest, ASecondStartWaitsUntilTheFirstHasShownItselfHoweverLongItsLoginTakes) {
  // This test is the first instance: it holds the lock and the socket, and answers the
  // show request only when it pumps, as the program does after its login dialog.
  bool exists = false;
  auto lock = TNamedMutex::Create(kVistrelInstanceMutex, exists);
  ASSERT_FALSE(exists);
  int shows = 0;
  TInstanceRequestServer first(kVistrelInstanceSocket, [&](TInstanceRequest) {
    ++shows;
    return std::string();
  });
  ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  const pid_t second = StartProcess(prog_ + "/vistrel", {}).processId;
  // The login dialog stays open longer than any fixed limit a second start might keep.
  std::this_thread::sleep_for(std::chrono::milliseconds(kInstanceRequestTimeoutMs + 2000));
  EXPECT_TRUE(ProcessExists(second)) << "the second start gave up while the first was at its login";
  EXPECT_EQ(testing::PumpUntil([&] { return !ProcessExists(second); }, 30000), WAIT_OBJECT_0);
  int code = -1;
  ASSERT_TRUE(WaitProcess(second, 30000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shows, 1);
}

TEST_F(VistrelTest, AGuardianThatCannotBeStartedIsShownToTheUser) {
  // A guardian beside the program that may not be run: the hand-over fails.
  WriteFileBytes(prog_ + "/vtsguard", "#!/bin/sh\n");
  fs::permissions(prog_ + "/vtsguard", fs::perms::owner_read | fs::perms::owner_write);
  xvfbRun_ = StartProcess("xvfb-run", {"-a", "-s", "-screen 0 1280x1024x24", prog_ + "/vistrel"}).processId;
  ASSERT_TRUE(WaitProbe("visible fm_cam_info", "1", 60000)) << "no message for the user";
  EXPECT_NE(Probe("caption fm_cam_info/Label1").find("vtsguard"), std::string::npos)
      << Probe("caption fm_cam_info/Label1");
  Grab("fm_cam_info", Shot("vistrel_guardian_error"));
  EXPECT_EQ(Probe("click fm_cam_info/VTSButton1"), "ok");
  int code = -1;
  ASSERT_TRUE(WaitProcess(xvfbRun_, 60000, &code));
  xvfbRun_ = 0;
  EXPECT_NE(code, 0);
  EXPECT_FALSE(fs::exists(demo_ + "/vistrel.vds.tmp"));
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
