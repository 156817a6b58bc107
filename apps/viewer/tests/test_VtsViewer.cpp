// vtsviewer as a program, end to end on a virtual X display (xvfb-run): the console
// server vtscon records the built-in test pattern in a temporary home and serves its
// records to remote consoles; the viewer, started with a launch argument that names
// that server, lists the server's record files and plays one, and the pictures it shows
// change from frame to frame and match the frames recorded. The test looks into the
// window through the program's UI probe and leaves pictures of it in
// <build>/screenshots at scale 1 and 2.
#include <gtest/gtest.h>
#include <signal.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "apps/viewer/ViewerMain.h"
#include "core/base/Scrambler.h"
#include "core/base/tests/TestHome.h"
#include "core/media/Jpeg.h"
#include "core/media/Picture.h"
#include "core/platform/Clock.h"
#include "core/platform/Process.h"
#include "core/records/CustomJpegStream.h"
#include "testsupport/TestSupport.h"
#include "testsupport/UiProbeClient.h"
#include "ui/CropImage.h"
#include "ui/ViewerLaunchParam.h"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WaitUntil;

std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The mean difference of the channels of two pictures, both brought to 160 x 120 first
// (the shown picture is the recorded one scaled to the window).
double MeanDifference(const QImage& a, const QImage& b) {
  if (a.isNull() || b.isNull()) return 1e9;
  const QSize size(160, 120);
  const QImage x =
      a.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
  const QImage y =
      b.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
  double sum = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int col = 0; col < x.width(); ++col) {
      const QRgb p = x.pixel(col, row), q = y.pixel(col, row);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
    }
  }
  return sum / (3.0 * x.width() * x.height());
}

TEST(ViewerLog, LinesCarryTheTimeAndLoseTheirLineBreaks) {
  TempDir d;
  const std::string path = d.File("vtsviewer.log");
  WriteViewerLogLine(path, "VTSVIEWER - spuštěno, verze 1.0.0.0");
  WriteViewerLogLine(path, "two\r\nlines");
  WriteViewerLogLine(d.File("missing/vtsviewer.log"), "swallowed");  // no error
  const std::string bytes = testing::ReadFileBytes(path);
  EXPECT_TRUE(
      std::regex_match(bytes, std::regex("\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} - VTSVIEWER - "
                                         "spuštěno, verze 1\\.0\\.0\\.0\r\n"
                                         "\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} - two  lines\r\n")))
      << bytes;
}

class VtsViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindProgramInPath("xvfb-run").empty()) GTEST_SKIP() << "xvfb-run is not installed (scripts/packages/qt.txt)";
    const char* bin = std::getenv("VISTREL_TEST_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    fs::create_directories(serverDir_);
    fs::create_directories(viewerDir_);
    fs::copy_file(std::string(bin) + "/bin/vtscon", serverDir_ + "/vtscon");
    fs::copy_file(std::string(bin) + "/bin/vtsviewer", viewerDir_ + "/vtsviewer");
    shots_ = std::string(bin) + "/screenshots";
    fs::create_directories(shots_);
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (ProcessExists(pid)) KillProcess(pid, 100);
    }
  }

  // The server's home: the demo home's test-pattern source, recording continuously,
  // and the remote-console service on a free port with a console login.
  void StartServer() {
    // <source>/apps/viewer/tests/fixtures -> <source>/scripts
    const fs::path source = fs::path(VISTREL_TEST_FIXTURES).parent_path().parent_path().parent_path().parent_path();
    const std::string script = (source / "scripts" / "make-demo-home.py").string();
    const pid_t make = StartProcess("/usr/bin/python3", {script, serverHome_.Path()}).processId;
    int code = -1;
    ASSERT_TRUE(WaitProcess(make, 60000, &code));
    ASSERT_EQ(code, 0);
    port_ = testing::FreeTcpPort();
    std::ofstream ini(serverHome_.File("vistrel.ini"), std::ios::app);
    ini << "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_CMN]\n"
        << "RK_VTS_CEB=1\nRK_VTS_RWCPORT=" << port_ << "\nRK_VTS_CLO=" << ScrambleToHex("admin")
        << "\nRK_VTS_CPD=" << ScrambleToHex("secret") << "\n";
    ini.close();
    testing::RecordOnAnyFreeSpace(serverHome_.File("vistrel.ini"));
    ScopedEnv home("VISTREL_HOME", serverHome_.Path());
    ScopedEnv capture("VISTREL_TEST_CAPTURE", "1");
    const std::string out = serverHome_.File("out");
    server_ = StartProcess("/bin/sh", {"-c", "exec \"$0\" >\"$1\" 2>&1", serverDir_ + "/vtscon", out}).processId;
    started_.push_back(server_);
    // Recording (a few frames in the open record file) and serving consoles.
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(serverHome_.File("data/frms"), ec)) {
            if (e.path().extension() == ".jfw" && fs::file_size(e.path(), ec) > 40000) return true;
          }
          return false;
        },
        90000))
        << testing::ReadFileBytes(out);
    const std::string serving = "[RWC] - Server spuštěn na portu " + std::to_string(port_);
    ASSERT_TRUE(WaitUntil([&] { return testing::ReadFileBytes(out).find(serving) != std::string::npos; }, 60000))
        << testing::ReadFileBytes(out);
  }

  // The viewer on a display of its own, at the scale given; the screen holds the whole
  // window at twice the scale (a window larger than its screen is fitted onto it).
  pid_t StartViewer(const std::string& argument, const std::string& scale) {
    ScopedEnv home("VISTREL_HOME", viewerHome_.Path());
    ScopedEnv qpa("QT_QPA_PLATFORM", "xcb");
    ScopedEnv qtScale("QT_SCALE_FACTOR", scale);
    std::vector<std::string> args = {"-a", "-s", "-screen 0 2048x1536x24", viewerDir_ + "/vtsviewer"};
    if (!argument.empty()) args.push_back(argument);
    const pid_t pid = StartProcess("xvfb-run", args).processId;
    started_.push_back(pid);
    return pid;
  }

  std::string Probe(const std::string& request) { return testing::ProbeRequest(probe_, request); }
  std::string WaitCaption(const std::string& widget, const std::function<bool(const std::string&)>& ok) {
    std::string text;
    WaitUntil([&] {
      text = Probe("caption " + widget);
      return ok(text);
    });
    return text;
  }
  QImage Grab(const std::string& widget, const std::string& path) {
    const std::string answer = Probe("grab " + widget + " " + path);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    return QImage(QString::fromStdString(path));
  }
  // Frame n (from 0) of the first camera of a record file.
  static QImage RecordedFrame(const std::string& file, int n) {
    TIndexedFileJpegMultiFrameStream s;
    s.Open(file, jsmRead);
    s.SelectCamera(0);
    s.First();
    for (int i = 0; i < n; ++i) s.Next();
    TPicture picture;
    s.DecodeFrame(picture);
    return PictureToImage(picture);
  }
  std::string FirstRecord() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(serverHome_.File("data/frms"))) {
      if (e.path().extension() == ".jfs") names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
  }

  // Runs the viewer at one scale against the server, checks what it plays and leaves
  // its picture; ends it with its close button.
  void PlayAtScale(const std::string& scale, int language = 0) {
    const pid_t viewer = StartViewer(BuildViewerLaunchParam("127.0.0.1", "admin", "secret", port_, language), scale);
    // The list of the server's record files, each shown as its date and time.
    std::string lines;
    ASSERT_TRUE(WaitUntil([&] {
      lines = Probe("lines ListBox1");
      return !lines.empty() && lines.rfind("error", 0) != 0;
    }));
    EXPECT_TRUE(std::regex_search(lines, std::regex("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d\n"))) << lines;
    // The language the launch argument names.
    EXPECT_EQ(Probe("caption fm_vts_viewer"),
              language == 1 ? "Recordings - Connected to 127.0.0.1" : "Záznamy obrazu kamery - připojeno k 127.0.0.1");
    ASSERT_EQ(WaitCaption("Label5", [](const std::string& t) { return t == "1"; }), "1");
    const std::string cameras = Probe("lines ListBox2");
    EXPECT_TRUE(std::regex_match(cameras, std::regex("Test pattern-\\d+\n"))) << cameras;
    const std::string record = FirstRecord();
    ASSERT_FALSE(record.empty());

    // The first frame as recorded, then three steps on: another picture, the recorded one.
    const std::string prefix = shots_ + "/viewer_image_scale" + scale;
    // The number is shown before the picture is painted: wait for the picture.
    QImage first;
    const QImage recorded0 = RecordedFrame(record, 0);
    EXPECT_TRUE(WaitUntil(
        [&] {
          first = Grab("Image1", prefix + "_a.png");
          return !first.isNull() && first.width() > 200 && MeanDifference(first, recorded0) < 8.0;
        },
        30000))
        << MeanDifference(first, recorded0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Probe("click VTSButton3"), "ok");
      const std::string want = std::to_string(i + 2);
      ASSERT_EQ(WaitCaption("Label5", [&](const std::string& t) { return t == want; }), want);
    }
    QImage fourth;
    const QImage recorded3 = RecordedFrame(record, 3);
    // The label changes before the picture is painted: wait for the picture.
    ASSERT_TRUE(WaitUntil(
        [&] {
          fourth = Grab("Image1", prefix + "_b.png");
          return MeanDifference(fourth, recorded3) < 8.0;
        },
        20000));
    EXPECT_GT(MeanDifference(fourth, first), MeanDifference(fourth, recorded3));
    EXPECT_GT(MeanDifference(recorded3, recorded0), 0.5);  // the pattern moved

    // The window playing, for people to look at.
    const std::string shot = shots_ + "/viewer_main_scale" + scale + ".png";
    const std::string answer = Probe("grab fm_vts_viewer " + shot);
    EXPECT_EQ(answer.rfind("ok ", 0), 0u) << answer;
    const auto size = testing::PngSize(shot);
    EXPECT_EQ(size.first, 900u * static_cast<unsigned>(std::stoi(scale)));
    EXPECT_EQ(size.second, 620u * static_cast<unsigned>(std::stoi(scale)));

    if (scale == "1") {
      ASSERT_NO_FATAL_FAILURE(SaveThePictureAsAnUnknownType());
    }

    // A second viewer ends at once and silently (before it looks for a display).
    {
      ScopedEnv home("VISTREL_HOME", viewerHome_.Path());
      ScopedEnv display("DISPLAY", ":99999");
      const pid_t second = StartProcess(viewerDir_ + "/vtsviewer", {}).processId;
      int code = -1;
      ASSERT_TRUE(WaitProcess(second, 30000, &code));
      EXPECT_EQ(code, 0);
    }

    EXPECT_EQ(Probe("click VTSButton12"), "ok");
    int code = -1;
    ASSERT_TRUE(WaitProcess(viewer, 30000, &code));
    EXPECT_EQ(code, 0);
  }

  // The button opens a file dialog (modal: clicked after the probe answered), which shows.
  void OpenFileDialog(const std::string& button) {
    EXPECT_EQ(Probe("later click fm_vts_viewer/" + button), "ok");
    ASSERT_EQ(
        WaitCaption("fileNameEdit", [](const std::string& t) { return t.rfind("error", 0) != 0; }).rfind("error", 0),
        std::string::npos);
  }
  void ExpectLastLogLine(const std::string& text) {
    const std::vector<std::string> log = FileLines(viewerHome_.File("vtsviewer.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().substr(24), text + "\r");
  }
  // The program that xvfb-run started ends with the code, its log's last line the text.
  void ExpectEnd(pid_t xvfb, int code, const std::string& lastLine) {
    int got = -1;
    ASSERT_TRUE(WaitProcess(xvfb, 30000, &got));
    EXPECT_EQ(got, code);
    ExpectLastLogLine(lastLine);
  }

  // Saving the picture in a format that does not exist: the error reaches the user
  // and the log.
  void SaveThePictureAsAnUnknownType() {
    const std::string target = viewerHome_.File("pic.xyz");
    ASSERT_NO_FATAL_FAILURE(OpenFileDialog("VTSButton2"));
    EXPECT_EQ(Probe("set fileNameEdit " + target), "ok");
    EXPECT_EQ(Probe("later key fileNameEdit Return"), "ok");
    const std::string said = "Cannot save the picture to \"" + target + "\"";
    EXPECT_EQ(WaitCaption("fm_cam_info/Label1", [&](const std::string& t) { return t == said; }), said);
    EXPECT_EQ(Probe("click fm_cam_info/VTSButton1"), "ok");
    EXPECT_FALSE(fs::exists(target));
    ExpectLastLogLine(said);
  }

  // The pid of the viewer that xvfb-run started (its own child, found by its program).
  pid_t ViewerPid() {
    pid_t found = 0;
    WaitUntil([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::error_code lec;
        if (fs::read_symlink(e.path() / "exe", lec).string() == viewerDir_ + "/vtsviewer") {
          found = static_cast<pid_t>(std::stoi(e.path().filename().string()));
          return true;
        }
      }
      return false;
    });
    return found;
  }

  TempDir serverHome_;
  TempDir viewerHome_;
  ScopedEnv runEnv_{"XDG_RUNTIME_DIR", viewerHome_.Path()};
  ScopedEnv configEnv_{"XDG_CONFIG_HOME", viewerHome_.Path()};
  const std::string serverDir_ = serverHome_.File("prog");
  const std::string viewerDir_ = viewerHome_.File("prog");
  const std::string probe_ = viewerHome_.File("probe.sock");
  ScopedEnv probeEnv_{"VISTREL_UI_PROBE", probe_};
  std::string shots_;
  uint16_t port_ = 0;
  pid_t server_ = 0;
  std::vector<pid_t> started_;
};

TEST_F(VtsViewerTest, PlaysTheRecordsOfARunningServer) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(PlayAtScale("1"));
  const std::vector<std::string> log = FileLines(viewerHome_.File("vtsviewer.log"));
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front().substr(24), std::string(80, '-') + "\r");
  EXPECT_EQ(log.back().substr(24), "VTSVIEWER - ukončeno\r");
  ASSERT_EQ(kill(server_, SIGTERM), 0);
  int code = -1;
  ASSERT_TRUE(WaitProcess(server_, 60000, &code));
  EXPECT_EQ(code, 0) << testing::ReadFileBytes(serverHome_.File("out"));
}

TEST_F(VtsViewerTest, PlaysTheRecordsOfARunningServerAtTwiceTheScale) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(PlayAtScale("2", 1));
}

TEST_F(VtsViewerTest, SigtermAndSigintEndTheViewerCleanlyAlsoWhileAModalWindowShows) {
  // Standalone: the home's configuration chooses English.
  std::ofstream(viewerHome_.File("vistrel.ini")) << "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_CMN]\nRK_VTS_LG=1\n";
  struct Case {
    int signal;
    bool modal;
  };
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, true}, Case{SIGTERM, true}}) {
    SCOPED_TRACE(std::to_string(c.signal) + (c.modal ? " modal" : ""));
    const pid_t xvfb = StartViewer("", "1");
    EXPECT_EQ(
        WaitCaption("fm_vts_viewer", [](const std::string& t) { return t.rfind("Recordings - Connected to ", 0) == 0; })
            .rfind("Recordings - Connected to ", 0),
        0u);
    EXPECT_EQ(Probe("caption VTSButton12"), "Close");
    if (c.modal) {
      // The open dialog of "Otevřít záznam" waits for the user.
      ASSERT_NO_FATAL_FAILURE(OpenFileDialog("VTSButton11"));
    }
    const pid_t viewer = ViewerPid();
    ASSERT_GT(viewer, 0);
    ASSERT_EQ(kill(viewer, c.signal), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectEnd(xvfb, 0, "VTSVIEWER - ukončeno"));
  }
}

TEST_F(VtsViewerTest, AMalformedArgumentIsRefusedWithAMessage) {
  const pid_t viewer = StartViewer("03AD54ZZ", "1");
  EXPECT_EQ(WaitCaption("fm_cam_info", [](const std::string& t) { return !t.empty() && t.rfind("error", 0) != 0; }),
            "Zpráva programu Vistrel");
  EXPECT_EQ(Probe("caption Label1"), "Invalid viewer launch argument");
  EXPECT_EQ(Probe("click VTSButton1"), "ok");  // the message box's "Uzavřít"
  ASSERT_NO_FATAL_FAILURE(ExpectEnd(viewer, 1, "Invalid viewer launch argument"));
}

}  // namespace
}  // namespace vistrel
