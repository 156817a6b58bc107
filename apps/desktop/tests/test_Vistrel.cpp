// The main program end to end on a virtual X display (xvfb-run), on a temporary demo
// home: the test-pattern source starts 5 s after the program, its tile and the large
// preview show the moving picture, a record file is written, a second start makes the
// first show itself and ends, and the operator's end ("Ukončit Vistrel", Alt+X) saves
// the video sources and the window state and closes every record file. The test looks
// into the window through the program's UI probe socket and leaves pictures of it in
// <build>/screenshots.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/platform/CopyData.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Process.h"
#include "testsupport/CopyDataRecorder.h"
#include "testsupport/TestSupport.h"
#include "testsupport/UiProbeClient.h"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

std::string BuildDir() {
  const char* dir = std::getenv("VISTREL_TEST_BINARY_DIR");
  return dir ? dir : ".";
}

// Looks at cond every 20 ms up to ms; true when it held.
bool WaitFor(const std::function<bool()>& cond, int ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> FilesEndingWith(const std::string& dir, const std::string& ending) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
      found.push_back(name);
    }
  }
  return found;
}

class VistrelTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef VISTREL_TSAN_BUILD
    // The whole program (Qt, capture, JPEG, recording) instrumented takes minutes per
    // run on a loaded machine, beyond the test's limit; its threads are raced in the
    // window tests, which run there.
    GTEST_SKIP() << "the instrumented program is too slow for its end-to-end limits";
#endif
    if (FindProgramInPath("xvfb-run").empty()) GTEST_SKIP() << "xvfb-run is not installed (scripts/packages/qt.txt)";
    fs::create_directories(prog_);
    // Alone in its folder: no guardian beside it to hand over to.
    fs::copy_file(BuildDir() + "/bin/vistrel", prog_ + "/vistrel");
    const std::string fixtures = VISTREL_TEST_FIXTURES;
    const std::string script = fixtures.substr(0, fixtures.rfind("/apps/desktop/")) + "/scripts/make-demo-home.py";
    const pid_t maker = StartProcess("/usr/bin/python3", {script, demo_}).processId;
    int code = -1;
    ASSERT_TRUE(WaitProcess(maker, 30000, &code));
    ASSERT_EQ(code, 0);
    shots_ = BuildDir() + "/screenshots";
    fs::create_directories(shots_);
  }
  void TearDown() override {
    if (xvfbRun_ > 0 && ProcessExists(xvfbRun_)) {
      Probe("trigger ac_shutdown");
      if (!WaitProcess(xvfbRun_, 30000)) kill(xvfbRun_, SIGKILL);
    }
  }

  void Start(const char* scale) {
    scale_ = std::make_unique<ScopedEnv>("QT_SCALE_FACTOR", scale);
    xvfbRun_ = StartProcess("xvfb-run", {"-a", "-s", "-screen 0 1280x1024x24", prog_ + "/vistrel"}).processId;
    ASSERT_TRUE(WaitFor([&] { return Probe("visible fm_vcam_main") == "1"; }, 60000)) << "the window did not show";
  }

  // One request to the window's probe; "" when the probe did not answer.
  std::string Probe(const std::string& request) { return testing::ProbeRequest(probe_, request, 2000); }
  QImage Grab(const std::string& widget, const std::string& path) {
    const std::string answer = Probe("grab " + widget + " " + path);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    return QImage(QString::fromStdString(path));
  }
  // The picture's pixels inside its central part changed (the pattern moves).
  static bool Differ(const QImage& a, const QImage& b) {
    if (a.isNull() || b.isNull() || a.size() != b.size()) return false;
    int changed = 0;
    for (int y = a.height() / 4; y < a.height() * 3 / 4; y += 2) {
      for (int x = a.width() / 4; x < a.width() * 3 / 4; x += 2) changed += a.pixel(x, y) != b.pixel(x, y);
    }
    return changed > 20;
  }
  // A picture that is not one flat colour.
  static bool HasPicture(const QImage& image) {
    if (image.isNull()) return false;
    const QRgb first = image.pixel(image.width() / 2, image.height() / 2);
    for (int y = image.height() / 4; y < image.height() * 3 / 4; y += 3) {
      for (int x = image.width() / 4; x < image.width() * 3 / 4; x += 3) {
        if (image.pixel(x, y) != first) return true;
      }
    }
    return false;
  }
  std::string Ini() {
    std::ifstream in(demo_ + "/vistrel.ini");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir home;
  const std::string prog_ = home.File("prog");
  const std::string demo_ = home.File("demo");
  const std::string probe_ = home.File("probe.sock");
  const std::string frms_ = demo_ + "/data/frms";
  std::string shots_;
  ScopedEnv homeEnv{"VISTREL_HOME", home.File("demo")};
  ScopedEnv runEnv{"XDG_RUNTIME_DIR", home.Path()};
  ScopedEnv captureEnv{"VISTREL_TEST_CAPTURE", "1"};
  ScopedEnv probeEnv{"VISTREL_UI_PROBE", home.File("probe.sock")};
  ScopedEnv platformEnv{"QT_QPA_PLATFORM", "xcb"};
  std::unique_ptr<ScopedEnv> scale_;
  pid_t xvfbRun_ = 0;
};

TEST_F(VistrelTest, ShowsTheLivePatternRecordsItAnswersASecondStartAndEndsCleanly) {
  ASSERT_NO_FATAL_FAILURE(Start("1"));
  EXPECT_EQ(Probe("caption fm_vcam_main"), "Vistrel");
  // The source that ran at the last end starts after 5 s and records continuously.
  ASSERT_TRUE(WaitFor([&] { return !FilesEndingWith(frms_, ".jfw").empty(); }, 60000)) << "no record file";

  // The preview and the tile show the moving pattern.
  QImage first;
  ASSERT_TRUE(WaitFor([&] {
    first = Grab("pb_preview", home.File("preview1.png"));
    return HasPicture(first);
  }));
  EXPECT_TRUE(WaitFor([&] { return Differ(first, Grab("pb_preview", home.File("preview2.png"))); }))
      << "the preview does not move";
  EXPECT_TRUE(WaitFor([&] { return HasPicture(Grab("pb_thumbs", home.File("strip.png"))); }));
  const QImage main = Grab("fm_vcam_main", shots_ + "/vistrel_main_scale1.png");
  EXPECT_EQ(main.size(), QSize(826, 500));
  Grab("pm_tray", shots_ + "/vistrel_traymenu_scale1.png");
  Grab("fm_vts_fullscreen", shots_ + "/vistrel_fullscreen_scale1.png");
  EXPECT_EQ(Probe("trigger ac_view_fullscreen"), "ok");
  EXPECT_TRUE(WaitFor([&] { return Probe("visible pn_left") == "0"; }));
  Grab("fm_vcam_main", shots_ + "/vistrel_fullview_scale1.png");
  EXPECT_EQ(Probe("trigger ac_view_fullscreen"), "ok");
  EXPECT_TRUE(WaitFor([&] { return Probe("visible pn_left") == "1"; }));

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
  ASSERT_TRUE(WaitFor([&] { return HasPicture(Grab("pb_preview", home.File("preview.png"))); }, 60000));
  const QImage main = Grab("fm_vcam_main", shots_ + "/vistrel_main_scale2.png");
  EXPECT_EQ(main.size(), QSize(1652, 1000));
  Grab("pm_tray", shots_ + "/vistrel_traymenu_scale2.png");
  EXPECT_EQ(Probe("trigger ac_view_fullscreen"), "ok");
  EXPECT_TRUE(WaitFor([&] { return Probe("visible pn_left") == "0"; }));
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
