// tvksrv as a program, end to end on a virtual X display (xvfb-run): it serves the test
// pattern device with a password, the console server records it through a
// camera-server video source, and a client with a wrong password gets no picture. The
// test looks into the window through the program's UI probe socket and leaves
// pictures of the window in <build>/screenshots. Asked for its caption, it answers and
// ends without serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "apps/captureserver/TvkOptions.h"
#include "core/base/IniFile.h"
#include "core/base/Scrambler.h"
#include "core/base/tests/TestHome.h"
#include "core/capture/VideoSourceKinds.h"
#include "core/capture/VideoSourceManager.h"
#include "core/capture/tests/ScriptedCameraServer.h"
#include "core/media/Picture.h"
#include "core/platform/Clock.h"
#include "core/platform/Process.h"
#include "core/records/CustomJpegStream.h"
#include "testsupport/CopyDataRecorder.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"
#include "testsupport/UiProbeClient.h"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using testing::CameraServerConnection;
using testing::CameraServerFrame;
using testing::PeerSocket;
using testing::PngSize;
using testing::ScopedEnv;
using testing::TempDir;

bool WaitUntil(const std::function<bool()>& cond, int ms = 60000) { return testing::PumpUntil(cond, ms) == 0; }

std::string BinaryDir() {
  const char* bin = std::getenv("VISTREL_TEST_BINARY_DIR");
  return bin ? bin : ".";
}

class TvksrvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindProgramInPath("xvfb-run").empty()) GTEST_SKIP() << "xvfb-run is not installed (scripts/packages/qt.txt)";
    fs::create_directories(home_.File("run"));
    fs::permissions(home_.File("run"), fs::perms::owner_all);
    fs::create_directory(prog_);
    fs::copy_file(BinaryDir() + "/bin/tvksrv", prog_ + "/tvksrv");
    fs::copy_file(BinaryDir() + "/bin/vtscon", prog_ + "/vtscon");
    shots_ = BinaryDir() + "/screenshots";
    fs::create_directories(shots_);
    port_ = testing::FreeTcpPort();
    // Serving starts with the program: the test pattern device, every 100 ms.
    TTvkOptions options;
    TTvkOptionValues v;
    v.IntervalIndex = 1;
    v.Port = port_;
    v.AutoScan = true;
    v.DeviceName = "Vistrel Test Pattern";
    v.HasLanguage = true;
    v.Language = 0;
    v.Password = "tajne";
    options.Save(v);
  }
  void TearDown() override {
    if (vtscon_ > 0 && ProcessExists(vtscon_)) KillProcess(vtscon_, 100);
    const pid_t server = ServerPid();
    if (server > 0 && ProcessExists(server)) kill(server, SIGKILL);
    if (xvfbRun_ > 0) WaitProcess(xvfbRun_, 30000);
  }

  void StartServer() {
    xvfbRun_ = StartProcess("/bin/sh", {"-c", "exec xvfb-run -a -s '-screen 0 1600x1200x24' \"$0\" >\"$1\" 2>&1",
                                        prog_ + "/tvksrv", home_.File("tvksrv.out")})
                   .processId;
    ASSERT_TRUE(WaitUntil([&] { return Probe("caption LabelState") == "Snímání"; }))
        << testing::ReadFileBytes(home_.File("tvksrv.out"));
    ASSERT_TRUE(WaitUntil([&] { return testing::LoopbackListening(static_cast<uint16_t>(port_)); }));
  }
  // The program on its display, without waiting for it to serve.
  void StartWindowOnly() {
    xvfbRun_ = StartProcess("/bin/sh", {"-c", "exec xvfb-run -a -s '-screen 0 1600x1200x24' \"$0\" >\"$1\" 2>&1",
                                        prog_ + "/tvksrv", home_.File("tvksrv.out")})
                   .processId;
  }
  std::string Probe(const std::string& request) { return testing::ProbeRequest(probe_, request); }
  // A client of ours asks for a picture with the password; true when one came.
  bool ReceivesPicture(const std::string& password) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return false;
    }
    PeerSocket socket(fd);
    CameraServerConnection client(socket);
    for (int i = 0; i < 100; ++i) {
      client.Send(CameraServerFrame(3, ScrambleString(password), 0));
      // Nothing before the first frame: ask again until one comes.
      if (auto p = client.ReadPacket(200)) return p->command == 4;
    }
    return false;
  }
  bool ListShows(const std::string& text) {
    return WaitUntil([&] { return Probe("lines ListBox1").find(text) != std::string::npos; });
  }
  // The program's process (the child of xvfb-run), found by its file.
  pid_t ServerPid() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::error_code ec2;
      if (fs::read_symlink(e.path() / "exe", ec2).string() == prog_ + "/tvksrv") return std::stoi(name);
    }
    return 0;
  }

  // The console server's home: one camera-server source on this server, recording.
  void WriteConsoleHome(const std::string& password) {
    fs::create_directories(vtsHome_);
    {
      TVideoSourceManager manager;
      manager.SetOnNewCameraUix([](TVideoSource*, TCommonCamera*) { return 1; });
      auto source = std::make_shared<TKesmarVideoSource>(&manager);
      source->SetInterval(200);
      source->SetConnection("127.0.0.1", password, port_);
      source->GetProtocolCamera()->SetRecordOnMotion(false);  // continuously
      source->GetProtocolCamera()->StartRecord();
      manager.AddSource(source);
      manager.SaveToFile(vtsHome_ + "/vistrel.vds");
      manager.RemoveSource(source.get());
    }
    testing::WriteFileBytes(vtsHome_ + "/vistrel.ini",
                            "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDMR]\n00000000=1\n");
    testing::RecordOnAnyFreeSpace(vtsHome_ + "/vistrel.ini");
    fs::permissions(vtsHome_ + "/vistrel.ini", fs::perms::owner_read | fs::perms::owner_write);
  }
  void StartConsoleServer() {
    vtscon_ = StartProcess("/bin/sh", {"-c", "VISTREL_HOME=\"$2\" exec \"$0\" >\"$1\" 2>&1", prog_ + "/vtscon",
                                       home_.File("vtscon.out"), vtsHome_})
                  .processId;
  }
  std::vector<std::string> Records(const std::string& extension) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(vtsHome_ + "/data/frms", ec)) {
      if (e.path().extension() == extension) found.push_back(e.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string Tree() {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(vtsHome_, ec)) out += e.path().string() + "\n";
    return out;
  }
  // The pictures of a record file still being written, read from a repaired copy.
  std::vector<TPicture> Pictures(const std::string& record) {
    std::vector<TPicture> pictures;
    const std::string copy = home_.File("copy.jfw");
    std::error_code ec;
    fs::copy_file(record, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return pictures;
    try {
      TIndexedFileJpegMultiFrameStream r;
      r.SetRepairPauseMs(0);
      r.Open(copy, jsmRepair);
      if (r.CameraCount() != 1) return pictures;
      r.SelectCamera(0);
      for (r.First(); !r.Eof(); r.Next()) {
        pictures.emplace_back();
        r.DecodeFrame(pictures.back());
      }
    } catch (const std::exception&) {
      pictures.clear();
    }
    return pictures;
  }

  TempDir home_;
  const std::string prog_ = home_.File("prog");
  const std::string vtsHome_ = home_.File("vts");
  const std::string probe_ = home_.File("probe.sock");
  ScopedEnv homeEnv_{"HOME", home_.Path()};
  ScopedEnv configEnv_{"XDG_CONFIG_HOME", home_.File("config")};
  ScopedEnv runEnv_{"XDG_RUNTIME_DIR", home_.File("run")};
  ScopedEnv vistrelHomeEnv_{"VISTREL_HOME", home_.File("tvk")};
  ScopedEnv captureEnv_{"VISTREL_TEST_CAPTURE", "1"};
  ScopedEnv probeEnv_{"VISTREL_UI_PROBE", probe_};
  ScopedEnv platformEnv_{"QT_QPA_PLATFORM", "xcb"};
  ScopedEnv bindEnv_{"VISTREL_TVKSRV_BIND", "127.0.0.1"};
  std::string shots_;
  int port_ = 0;
  pid_t xvfbRun_ = 0;
  pid_t vtscon_ = 0;
};

TEST_F(TvksrvTest, TheConsoleServerRecordsTheMovingPatternAndAWrongPasswordGetsNoPicture) {
  ScopedEnv scale("QT_SCALE_FACTOR", "1");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  EXPECT_EQ(Probe("caption fm_tvksrv_main"), "Tarvik Server");
  EXPECT_EQ(Probe("caption LabelRate"), "600,0 obr./min.");
  EXPECT_TRUE(ListShows("Zahájeno snímání obrázků pro zařízení Vistrel Test Pattern"));

  // The console server with a camera-server source on it records the pattern.
  WriteConsoleHome("tajne");
  StartConsoleServer();
  EXPECT_TRUE(ListShows("Spojeno s klientem 127.0.0.1"));
  EXPECT_TRUE(WaitUntil([&] { return Probe("caption LabelAddress") == "127.0.0.1"; }));
  EXPECT_EQ(Probe("caption LabelConnection"), "Spojeno");
  std::vector<TPicture> pictures;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto open = Records(".jfw");
        if (open.empty()) return false;
        pictures = Pictures(open.front());
        return pictures.size() >= 4;
      },
      90000))
      << testing::ReadFileBytes(home_.File("vtscon.out")) << Probe("lines ListBox1") << Tree();
  // The test pattern's pictures at its size, and the pattern moves between them.
  EXPECT_EQ(pictures.front().Width(), 320);
  EXPECT_EQ(pictures.front().Height(), 240);
  const TPicture& first = pictures.front();
  const TPicture& last = pictures.back();
  EXPECT_FALSE(std::equal(first.Bits(), first.Bits() + first.ByteSize(), last.Bits()));
  const std::string shot = shots_ + "/captureserver_main_scale1.png";
  EXPECT_EQ(Probe("grab fm_tvksrv_main " + shot), "ok 520x420");
  EXPECT_EQ(PngSize(shot), std::make_pair(520u, 420u));
  KillProcess(vtscon_, 30000);
  EXPECT_TRUE(ListShows("Spojení s klientem 127.0.0.1 ukončeno"));

  // A client with a wrong password: no reply to its requests, and the fifth closes it.
  {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    PeerSocket socket(fd);
    CameraServerConnection client(socket);
    for (int i = 0; i < 5; ++i) client.Send(CameraServerFrame(3, ScrambleString("spatne"), 0));
    EXPECT_FALSE(client.ReadPacket(30000));
    EXPECT_TRUE(client.WaitClosed(30000));
  }
  EXPECT_TRUE(ListShows("Neplatné přihlašovací heslo vzdáleného klienta 127.0.0.1"));
  // The password is nowhere in what the program shows or writes.
  EXPECT_EQ(Probe("lines ListBox1").find("tajne"), std::string::npos);
  EXPECT_EQ(testing::ReadFileBytes(home_.File("tvksrv.out")).find("tajne"), std::string::npos);
  EXPECT_EQ(testing::ReadFileBytes(home_.File("config") + "/vistrel/tvksrv.ini").find("tajne"), std::string::npos);

  // The end of the session (SIGTERM) ends the program cleanly.
  const pid_t server = ServerPid();
  ASSERT_GT(server, 0);
  kill(server, SIGTERM);
  int code = -1;
  ASSERT_TRUE(WaitProcess(xvfbRun_, 30000, &code));
  EXPECT_EQ(code, 0) << testing::ReadFileBytes(home_.File("tvksrv.out"));
}

TEST_F(TvksrvTest, TheWindowAtTwiceTheScaleAndASecondStartShowsTheFirst) {
  ScopedEnv scale("QT_SCALE_FACTOR", "2");
  ASSERT_NO_FATAL_FAILURE(StartServer());
  // A picture answered to a client: the first frame is there, its preview drawn.
  ASSERT_TRUE(ReceivesPicture("tajne"));
  const std::string shot = shots_ + "/captureserver_main_scale2.png";
  EXPECT_EQ(Probe("grab fm_tvksrv_main " + shot), "ok 1040x840");
  EXPECT_EQ(PngSize(shot), std::make_pair(1040u, 840u));
  // A second start hands over to the first and ends at once.
  const pid_t second = StartProcess(prog_ + "/tvksrv", {}).processId;
  int code = -1;
  ASSERT_TRUE(WaitProcess(second, 30000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Probe("visible fm_tvksrv_main"), "1");
  kill(ServerPid(), SIGTERM);
  ASSERT_TRUE(WaitProcess(xvfbRun_, 30000, &code));
  EXPECT_EQ(code, 0);
}

TEST_F(TvksrvTest, EnglishChosenAtTheFirstStartAndNoTrayKeepTheWindowShown) {
  ScopedEnv scale("QT_SCALE_FACTOR", "1");
  TIniFile(home_.File("config") + "/vistrel/tvksrv.ini").DeleteKey(kTvkSection, "RK_TVKSRV_LG");
  StartWindowOnly();
  ASSERT_TRUE(WaitUntil([&] { return Probe("visible fm_tvk_selectlanguage") == "1"; }))
      << testing::ReadFileBytes(home_.File("tvksrv.out"));
  EXPECT_EQ(Probe("select fm_tvk_selectlanguage/ListBox1 English"), "ok");
  EXPECT_EQ(Probe("click fm_tvk_selectlanguage/BitBtn1"), "ok");
  // The state follows the choice.
  ASSERT_TRUE(WaitUntil([&] { return Probe("caption LabelState") == "Monitoring"; })) << Probe("caption LabelState");
  // No tray on a bare X server: the window stands for the program and stays shown,
  // and its hide command only minimises it.
  EXPECT_EQ(Probe("visible fm_tvksrv_main"), "1");
  EXPECT_EQ(Probe("click ToolButton6"), "ok");
  EXPECT_EQ(Probe("visible fm_tvksrv_main"), "1");
  kill(ServerPid(), SIGTERM);
  int code = -1;
  ASSERT_TRUE(WaitProcess(xvfbRun_, 30000, &code));
  EXPECT_EQ(code, 0);
}

TEST_F(TvksrvTest, ASignalDuringTheFirstStartsModalWindowEndsTheProgram) {
  TIniFile(home_.File("config") + "/vistrel/tvksrv.ini").DeleteKey(kTvkSection, "RK_TVKSRV_LG");
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    StartWindowOnly();
    ASSERT_TRUE(WaitUntil([&] { return Probe("visible fm_tvk_selectlanguage") == "1"; }));
    kill(ServerPid(), signal);
    int code = -1;
    const bool ended = WaitProcess(xvfbRun_, 30000, &code);
    if (!ended) kill(ServerPid(), SIGKILL);
    ASSERT_TRUE(ended);
    EXPECT_EQ(code, 0);
    // It ended before serving.
    EXPECT_EQ(testing::ReadFileBytes(home_.File("config") + "/vistrel/tvksrv.ini").find("RK_TVKSRV_LG"),
              std::string::npos);
    xvfbRun_ = 0;
  }
}

TEST_F(TvksrvTest, AnUnreadableOptionsFileIsSaidSo) {
  const std::string ini = home_.File("config") + "/vistrel/tvksrv.ini";
  fs::remove(ini);
  fs::create_directory(ini);
  StartWindowOnly();
  ASSERT_TRUE(WaitUntil([&] { return Probe("visible fm_cam_info") == "1"; }))
      << testing::ReadFileBytes(home_.File("tvksrv.out"));
  EXPECT_EQ(Probe("caption fm_cam_info/Label1"), "Cannot read " + ini + ": Is a directory");
  EXPECT_EQ(Probe("click fm_cam_info/VTSButton1"), "ok");
  int code = -1;
  ASSERT_TRUE(WaitProcess(xvfbRun_, 30000, &code));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(testing::ReadFileBytes(home_.File("tvksrv.out")).find("QApplication"), std::string::npos);
}

TEST_F(TvksrvTest, TheCaptionRequestSendsTheCaptionAndServesNothing) {
  // The asking program's window (the updater's).
  testing::CopyDataRecorder asking;
  const auto& received = asking.received;
  const uint32_t handle = asking.Handle();
  ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  // The options would start serving with the program: this start must not.
  const pid_t asked = StartProcess(prog_ + "/tvksrv", {"/GetMainFormCaption", std::to_string(handle)}).processId;
  ASSERT_TRUE(WaitUntil([&] { return !ProcessExists(asked) || !received.empty(); }));
  int code = -1;
  ASSERT_TRUE(WaitProcess(asked, 60000, &code));
  EXPECT_EQ(code, 0);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].first, 7u);
  EXPECT_EQ(received[0].second, std::string("Tarvik Server", 14));  // with its terminating zero
  EXPECT_FALSE(testing::LoopbackListening(static_cast<uint16_t>(port_)));
  // A handle that is no number gets nothing, and the program still ends.
  const pid_t bad = StartProcess(prog_ + "/tvksrv", {"/getmainformcaption", "12x"}).processId;
  ASSERT_TRUE(WaitProcess(bad, 60000, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(received.size(), 1u);
}

}  // namespace
}  // namespace vistrel
