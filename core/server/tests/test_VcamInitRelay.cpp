// The server core with its relay client: the free account of a first start, the
// client that a configuration switches on, video commands from a console on the
// relay account answered through the core's video operations, and the alarm
// broadcast of the background requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "FakeRelay.h"
#include "TestCoreEnv.h"
#include "core/base/DateUtils.h"
#include "core/base/Scrambler.h"
#include "core/platform/Clock.h"
#include "core/server/RwcServer.h"
#include "core/server/VcamInit.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::FakeRelay;

bool Pump(const std::function<bool()>& pred, int timeoutMs = 10000) {
  return vistrel::testing::PumpUntil(pred, timeoutMs) == WAIT_OBJECT_0;
}

// Video operations with one camera named "Door".
class OneCameraOps : public IRwcVideoOps {
 public:
  void GetCameraList(TVdsPacketCameraList& list) override { list.Add("Door", TCameraStatusBytes{}); }
  bool CameraFrameByUniix(int32_t, TStream&, TCameraFrameInfo&) override { return false; }
  bool CameraThumbByUniix(int32_t, TStream&, TCameraFrameInfo&) override { return false; }
  void CameraAction(int32_t, int32_t) override {}
  std::vector<std::string> ListCaptureDevices() override { return {}; }
  bool CheckConnection(const TVdsCheckConnectionPacket&, std::string&) override { return false; }
  void AddSourceFromDescription(const TVdsCheckConnectionPacket&) override {}
  void CameraInfoByUniix(int32_t, TCameraStatusBytes&) override {}
  void CameraUpdateByUniix(int32_t, const TCameraSettingsBytes&) override {}
  void GetThumbnails(TThumbList&) override {}
};

class RelayCore : public Tdm_vcam_init {
 public:
  using Tdm_vcam_init::Tdm_vcam_init;
  // The workers reach the core through its virtual operations: they stop before this
  // part of the object goes, as the programs stop them (CloseOnce) before letting go.
  ~RelayCore() override { StopServices(); }

 protected:
  IRwcVideoOps* RwcVideoOps() override { return &ops_; }

 private:
  OneCameraOps ops_;
};

class VcamInitRelayTest : public ::testing::Test {
 protected:
  VcamInitRelayTest() : home("VISTREL_HOME", dir.Path()) {}

  void SetUp() override {
    MessageLoop::SetMainThread();
    relay.AddMember("ACC", "srv", "relaypw");
    relay.AddMember("ACC", "con", "conpw");
    relay.SetAccountAnswer({"FREE7", "free7", ScrambleToHex("freepw"), ScrambleToHex("freecpw")});
    env = testing::TestCoreEnv(clock);
    env.defaultRelayHost = "127.0.0.1";
    env.defaultRelayPort = relay.Port();
  }

  void TearDown() override {
    core.reset();
    MessageLoop::Current().PumpMessages();
    MessageLoop::Current().PostQuit(0);
    MessageLoop::Current().Run();
    for (const auto& line : Lines()) {
      for (const char* secret : {"relaypw", "conpw", "consolepw", "freepw", "freecpw"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  void StartCore() {
    core = std::make_unique<RelayCore>(env);
    core->SetStatusCallback([this](const std::string& text, TCameraLogAdvancedInfo kind, TDateTime) {
      std::lock_guard<std::mutex> g(m);
      lines.push_back(std::to_string(kind) + " " + text);
    });
    core->Start({}, {}, {}, {}, {});
  }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(m);
    return lines;
  }
  // The relay on with an account of the relay's and a console login; the console
  // service on or off.
  void SwitchRelayOn(bool consoleService) {
    TVRavUvefig& config = *core->Config();
    config.WriteBool("RK_VTS_RLYE", true);
    config.WriteString("RK_VTS_RLYU", "srv");
    config.WriteScrambled("RK_VTS_RLYP", "relaypw");
    config.WriteString("RK_VTS_RLYAC", "ACC");
    config.WriteBool("RK_VTS_CEB", consoleService);
    config.WriteScrambled("RK_VTS_CLO", "admin");
    config.WriteScrambled("RK_VTS_CPD", "consolepw");
    core->RestartServers();
  }
  bool Logged(const std::string& line) {
    auto l = Lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  testing::TempDir dir;
  testing::ScopedEnv home;
  ManualClock clock;
  FakeRelay relay;
  TVcamInitEnv env;
  std::unique_ptr<RelayCore> core;
  std::mutex m;
  std::vector<std::string> lines;
};

TEST_F(VcamInitRelayTest, FirstStartTakesAFreeAccountAndTheRelayServesConsolesOnceSwitchedOn) {
  StartCore();
  TVRavUvefig& config = *core->Config();
  EXPECT_EQ(relay.Count(30), 1);
  EXPECT_EQ(config.ReadString("RK_VTS_RLYAC"), "FREE7");
  EXPECT_EQ(config.ReadScrambled("RK_VTS_RLYP"), "freepw");
  EXPECT_FALSE(config.ReadBool("RK_VTS_RLYE"));
  ASSERT_TRUE(Pump([&] { return Logged("0 [RLY] - RLY free account received - FREE7"); }));

  // Switched on with an account of the relay's and a console login.
  SwitchRelayOn(true);
  EXPECT_EQ(relay.Count(30), 1);
  ASSERT_TRUE(Pump([&] { return Logged("0 [RLY] - Connected to 127.0.0.1") && relay.Count(22) == 1; }));

  TRlyClient con(nullptr, false, "", "ACC");
  std::mutex cm;
  std::vector<std::pair<int32_t, std::string>> replies;
  con.SetOnTransport([&](TRlyClient&, int32_t type, const std::string& peer, TRwcPacket& envelope) {
    std::lock_guard<std::mutex> g(cm);
    auto* list = dynamic_cast<TVdsPacketCameraList*>(envelope.GetInner());
    replies.emplace_back(type, peer + (list && list->Count() == 1 ? "/Door" : ""));
    return true;
  });
  con.SetConnection("127.0.0.1", "con", "conpw", relay.Port());
  con.SetConsoleLogin("admin", "consolepw");
  con.Connect();
  ASSERT_TRUE(Pump([&] { return con.IsConnected(); }));
  ASSERT_TRUE(con.EnsureLogin());
  // The server may still be logging in: ask until it answers.
  ASSERT_TRUE(Pump([&] {
    con.SendTransport("srv", SCMD_VDS_GETCAMERALIST, nullptr, kRwcKindVideo);
    std::lock_guard<std::mutex> g(cm);
    return !replies.empty();
  }));
  {
    std::lock_guard<std::mutex> g(cm);
    EXPECT_EQ(replies[0], std::make_pair(int32_t{289}, std::string("srv/Door")));
  }

  // The alarm broadcast of the background requests reaches the relay.
  core->SendRlyTransport(kMbtAlarmPacketType, std::make_unique<TVrmPacket>(), kMbtAlarmPacketKind);
  ASSERT_TRUE(Pump([&] {
    for (const auto& f : relay.Frames()) {
      if (f.Command != 25 || f.FromUser != "srv") continue;
      TMemoryStream s(std::vector<uint8_t>(f.Payload.begin(), f.Payload.end()));
      TRlyTransportPacket t;
      t.ReadFromStream(s);
      if (t.InnerType == kMbtAlarmPacketType && t.PeerName.empty()) return true;
    }
    return false;
  }));

  // The end stops the client: the relay sees the connection go. The end also asks the
  // main loop to quit, which ends any pumping wait at once, so this one only looks.
  core->CloseOnce();
  const int64_t deadline = MonotonicMs() + 10000;
  while (relay.Connections() != 1 && MonotonicMs() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(relay.Connections(), 1);  // the console's
}

TEST_F(VcamInitRelayTest, TheRelayChecksTheConsoleLoginAlsoWithTheConsoleServiceOff) {
  StartCore();
  SwitchRelayOn(false);
  ASSERT_TRUE(Pump([&] { return Logged("0 [RLY] - Connected to 127.0.0.1") && relay.Count(22) >= 1; }));

  TRlyClient con(nullptr, false, "", "ACC");
  std::mutex cm;
  int answers = 0;
  con.SetOnTransport([&](TRlyClient&, int32_t, const std::string&, TRwcPacket&) {
    std::lock_guard<std::mutex> g(cm);
    ++answers;
    return true;
  });
  con.SetConnection("127.0.0.1", "con", "conpw", relay.Port());
  con.Connect();
  ASSERT_TRUE(Pump([&] { return con.IsConnected(); }));
  ASSERT_TRUE(con.EnsureLogin());
  // A wrong console login is refused although the console service is off.
  con.SetConsoleLogin("admin", "wrong");
  ASSERT_TRUE(Pump([&] {
    con.SendTransport("srv", SCMD_VDS_GETCAMERALIST, nullptr, kRwcKindVideo);
    return Logged("1 [RLY] - " + core->GetText(RLYTXT_INVALIDLOGINFROM) + " con");
  }));
  {
    std::lock_guard<std::mutex> g(cm);
    EXPECT_EQ(answers, 0);
  }
  // The right one is served.
  con.SetConsoleLogin("admin", "consolepw");
  con.SendTransport("srv", SCMD_VDS_GETCAMERALIST, nullptr, kRwcKindVideo);
  ASSERT_TRUE(Pump([&] {
    std::lock_guard<std::mutex> g(cm);
    return answers > 0;
  }));
  core->CloseOnce();
}

TEST_F(VcamInitRelayTest, TheWindowsSeeWhetherTheClientIsConnected) {
  StartCore();
  EXPECT_EQ(core->DefaultRelayHost(), "127.0.0.1");
  EXPECT_EQ(core->DefaultRelayPort(), relay.Port());
  EXPECT_FALSE(core->RlyClientConnected());
  SwitchRelayOn(false);
  ASSERT_TRUE(Pump([&] { return core->RlyClientConnected(); }));
  core->DoneRlyClient();
  EXPECT_FALSE(core->RlyClientConnected());
  core->InitializeRlyClient();
  ASSERT_TRUE(Pump([&] { return core->RlyClientConnected(); }));
}

TEST_F(VcamInitRelayTest, WithoutARelayHostNothingIsAskedAndTheRelayStaysOff) {
  env.defaultRelayHost = "";
  StartCore();
  EXPECT_EQ(relay.Accepted(), 0);
  EXPECT_EQ(core->Config()->ReadString("RK_VTS_RLYFAC"), "");
  EXPECT_EQ(core->TimerModule1()->IndexOfTimer(kRlyTimerKeepAlive), -1);
}

}  // namespace
}  // namespace vistrel
