// A whole server core that shows another installation's cameras: the source built
// from a connection description (kind 3), the far cameras among the core's own with
// transient uixes, the far alarm handled here once and never broadcast to this core's
// own remote consoles, and the source kept in the video-source file.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "RemoteSourceHarness.h"
#include "RwcConsole.h"
#include "TestCoreEnv.h"
#include "core/base/DateUtils.h"
#include "core/server/MainBgdDispatcher.h"
#include "core/server/RemoteVideoSource.h"
#include "core/server/VcamInit.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;

// The alarm code of a reply frame that carries an alarm (307); -1 for other frames.
int32_t AlarmCodeOf(const TRawFrame& frame) {
  TMemoryStream s(std::vector<uint8_t>(frame.Payload.begin(), frame.Payload.end()));
  TRwcPacket envelope;
  envelope.ReadFromStream(s);
  auto* alarm = dynamic_cast<TVdsAlarmPacket*>(envelope.GetInner());
  if (envelope.GetCode() != SCMD_VDS_ALARM || alarm == nullptr || alarm->GetAlarm() == nullptr) return -1;
  return alarm->GetAlarm()->GetAlarmCode();
}

class RemoteSourceCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLoop::SetMainThread();
    far.storageDir = home.Path();
    TRwcServerLimits limits;
    limits.BindAddress = "127.0.0.1";
    limits.PassSleepMs = 10;
    farServer = std::make_unique<TRwcServer>(far, limits);
    ASSERT_TRUE(farServer->Setup(0, true, "admin", "secret"));
    farServer->Activate();

    TVcamInitEnv env = TestCoreEnv(clock);
    env.rwcLimits.PassSleepMs = 10;
    core = std::make_unique<Tdm_vcam_init>(std::move(env));
    core->Start({}, {}, {}, {}, {});
    core->AddLogInfoListener(
        [this](void*, Tdm_vcam_init&, TBaseLogInfo& entry) {
          auto* sequence = dynamic_cast<TAlarmLogInfoFrameSequence*>(&entry);
          if (sequence == nullptr) return;
          std::lock_guard<std::mutex> g(m);
          alarms.emplace_back(sequence->GetAlarmCode(), sequence->GetCameraName());
        },
        this);
  }
  void TearDown() override {
    core.reset();
    MessageLoop::Current().PumpMessages();
    MessageLoop::Current().PostQuit(0);
    MessageLoop::Current().Run();
    if (farServer) farServer->Deactivate();
  }

  // This core's own remote-console service, for a console of its own.
  void EnableConsoles() {
    TVRavUvefig& config = *core->Config();
    config.WriteBool("RK_VTS_CEB", true);
    config.WriteScrambled("RK_VTS_CLO", "admin");
    config.WriteScrambled("RK_VTS_CPD", "secret");
    config.WriteInteger("RK_VTS_RWCPORT", FreeTcpPort());
    config.Reload();
    MessageLoop::Current().PumpMessages();
    clock.Advance(kRwcStartDelayMs + 1);
    ASSERT_TRUE(TRemoteSourceHarness::Pump([&] { return core->RwcServer()->Active(); }));
  }

  std::vector<std::pair<int32_t, std::string>> Alarms() {
    std::lock_guard<std::mutex> g(m);
    return alarms;
  }

  TempDir home;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ScopedEnv runEnv{"XDG_RUNTIME_DIR", home.Path()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", home.Path()};
  ManualClock clock;
  TFarCore far;
  std::unique_ptr<TRwcServer> farServer;
  std::unique_ptr<Tdm_vcam_init> core;
  std::mutex m;
  std::vector<std::pair<int32_t, std::string>> alarms;
};

TEST_F(RemoteSourceCoreTest, AFarAlarmIsHandledHereOnceAndNotBroadcastToThisCoresConsoles) {
  EnableConsoles();
  TScriptedConsole console;
  ASSERT_TRUE(console.Connect(core->RwcServer()->Port()));
  ASSERT_TRUE(console.Request(3, SCMD_VDS_GETCAMERALIST, 1, Str("")));  // logs in
  ASSERT_TRUE(console.Receive());

  TVdsCheckConnectionPacket description;
  description.SetKind3("127.0.0.1", "admin", "secret", farServer->Port());
  TVideoSourcePtr built = core->CreateSourceFromDescription(description);
  auto* source = dynamic_cast<TRwcVideoSource*>(built.get());
  ASSERT_NE(source, nullptr);
  source->Start();
  source->Watchdog();
  ASSERT_TRUE(TRemoteSourceHarness::Pump([&] { return source->GetCameraCount() == 2; }));
  TRemoteCamera* gate = nullptr;
  for (int i = 0; i < source->GetCameraCount(); ++i)
    if (source->GetCamera(i)->GetName() == "Gate") gate = dynamic_cast<TRemoteCamera*>(source->GetCamera(i));
  ASSERT_NE(gate, nullptr);
  EXPECT_GE(static_cast<uint32_t>(gate->GetUix()), kVcamFirstTransientUix);

  // The far installation raises an alarm on its camera 7.
  TAlarmLogInfoFrameSequence sequence;
  sequence.SetAlarmCode(7);
  sequence.SetCameraName("far/Gate/7");
  sequence.AddFrame("JPEG", 4);
  ASSERT_EQ(farServer->BroadcastRwcPacket(SCMD_VDS_ALARM, std::make_unique<TVdsAlarmPacket>(sequence), 3), 1);
  source->SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);  // carries the broadcast back
  ASSERT_TRUE(TRemoteSourceHarness::Pump([&] { return !Alarms().empty(); }));
  EXPECT_EQ(Alarms()[0], std::make_pair(gate->GetUix(), std::string("RWC - 127.0.0.1/Gate")));

  // A marker alarm goes the way a broadcast goes (the same queue, the same
  // connection): the console sees it, and no alarm of the far camera before it.
  TAlarmLogInfoFrameSequence marker;
  marker.SetAlarmCode(4242);
  QueueAlarmBroadcast(*core->CoreBgd(), marker);
  std::vector<int32_t> codes;
  ASSERT_TRUE(TRemoteSourceHarness::Pump([&] {
    console.Request(3, SCMD_VDS_GETCAMERALIST, 1, Str(""));
    while (auto frame = console.Receive(50)) {
      const int32_t code = AlarmCodeOf(*frame);
      if (code >= 0) codes.push_back(code);
    }
    return std::find(codes.begin(), codes.end(), 4242) != codes.end();
  }));
  EXPECT_EQ(codes, std::vector<int32_t>{4242});
  EXPECT_EQ(Alarms().size(), 1u);
}

TEST_F(RemoteSourceCoreTest, TheRemoteSourceIsKeptInTheVideoSourceFile) {
  TVdsCheckConnectionPacket description;
  description.SetKind3("127.0.0.1", "admin", "secret", farServer->Port());
  ASSERT_NE(core->CreateSourceFromDescription(description), nullptr);
  core->SaveSourceStates(nullptr);

  // Read back by a manager of the global registry, as the next start reads it.
  TVideoSourceManager manager;
  manager.LoadFromFile(core->VdsFileName());
  ASSERT_FALSE(manager.IsLoadIncomplete());
  ASSERT_EQ(manager.SourceCount(), 1);
  auto* loaded = dynamic_cast<TRwcVideoSource*>(manager.GetSource(0).get());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->GetLogin(), "admin");
  EXPECT_EQ(loaded->GetRwcClient()->GetPassword(), "secret");
  EXPECT_EQ(loaded->GetRwcClient()->GetPort(), farServer->Port());
  manager.GetSource(0)->Free();
}

}  // namespace
}  // namespace vistrel
