// The relay source through the fake relay service to a whole server core that serves
// its cameras on the same relay account: it logs in, and the far cameras appear.
#include <gtest/gtest.h>

#include "FakeRelay.h"
#include "RemoteSourceHarness.h"
#include "TestCoreEnv.h"
#include "core/base/Scrambler.h"
#include "core/base/VtsLangResource.h"
#include "core/platform/Clock.h"
#include "core/server/RemoteVideoSource.h"
#include "core/server/VcamInit.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;

// The far installation: a core whose video commands its fake core answers.
class FarInstallation : public Tdm_vcam_init {
 public:
  FarInstallation(TVcamInitEnv env, IRwcVideoOps& ops) : Tdm_vcam_init(std::move(env)), ops_(ops) {}
  // The workers reach the core through its virtual operations: they stop before this
  // part of the object goes, as the programs stop them (CloseOnce) before letting go.
  ~FarInstallation() override { StopServices(); }

 protected:
  IRwcVideoOps* RwcVideoOps() override { return &ops_; }

 private:
  IRwcVideoOps& ops_;
};

class RemoteSourceRelayTest : public ::testing::Test {
 protected:
  RemoteSourceRelayTest() : home("VISTREL_HOME", dir.Path()) {}

  void SetUp() override {
    relay.AddMember("ACC", "srv", "relaypw");
    relay.AddMember("ACC", "viewer", "viewerpw");
    relay.SetAccountAnswer({"FREE7", "free7", ScrambleToHex("freepw"), ScrambleToHex("freecpw")});
    TVcamInitEnv env = TestCoreEnv(coreClock);
    env.defaultRelayHost = "127.0.0.1";
    env.defaultRelayPort = relay.Port();
    core = std::make_unique<FarInstallation>(env, far);
    core->Start({}, {}, {}, {}, {});
    // The far installation serves its cameras on the relay account.
    TVRavUvefig& config = *core->Config();
    config.WriteBool("RK_VTS_RLYE", true);
    config.WriteString("RK_VTS_RLYU", "srv");
    config.WriteScrambled("RK_VTS_RLYP", "relaypw");
    config.WriteString("RK_VTS_RLYAC", "ACC");
    config.WriteBool("RK_VTS_CEB", true);
    config.WriteScrambled("RK_VTS_CLO", "admin");
    config.WriteScrambled("RK_VTS_CPD", "consolepw");
    core->RestartServers();
  }

  void TearDown() override {
    if (source) {
      source->Free();
      harness.Manager().RemoveSource(source.get());
      source.reset();
    }
    core.reset();
    MessageLoop::Current().PumpMessages();
    MessageLoop::Current().PostQuit(0);
    MessageLoop::Current().Run();
  }

  testing::TempDir dir;
  testing::ScopedEnv home;
  ManualClock coreClock;
  ManualClock clock;
  FakeRelay relay;
  TFarCore far;
  TRemoteSourceHarness harness;
  std::unique_ptr<FarInstallation> core;
  std::shared_ptr<TRlyVideoSource> source;
};

TEST_F(RemoteSourceRelayTest, TheRelaySourceLogsInAndShowsTheFarCameras) {
  source = std::make_shared<TRlyVideoSource>(&harness.Manager(), clock);
  harness.Manager().AddSource(source);
  source->SetRelay("ACC", "srv");
  source->SetConsoleLogin("admin", "consolepw");
  source->SetConnection("127.0.0.1", "viewer", relay.Port(), "viewerpw");
  source->SetAnswerLimit(600000);  // the clock below runs fast; drops are not this test's
  source->Start();
  source->Watchdog();
  // The far core may still be logging in to the relay: the source asks again every 2 s.
  ASSERT_TRUE(TRemoteSourceHarness::Pump([&] {
    clock.Advance(100);
    return source->GetCameraCount() == 2;
  })) << harness.Log();
  EXPECT_TRUE(harness.Logged("0 RLY - 127.0.0.1/ACC/viewer successfuly logged in RLY server")) << harness.Log();
  EXPECT_TRUE(dynamic_cast<TRlyCamera*>(source->GetCamera(0)) != nullptr);
  auto* gate = dynamic_cast<TRemoteCamera*>(source->GetCamera(0));
  EXPECT_EQ(gate->GetName(), "Gate");
  EXPECT_EQ(gate->GetRemoteUix(), 7);
  // Requests went to the far installation by its relay name, carrying the console login.
  bool sawRequest = false;
  for (const auto& f : relay.Frames()) {
    if (f.Command != 25 || f.FromUser != "viewer") continue;
    TMemoryStream s(std::vector<uint8_t>(f.Payload.begin(), f.Payload.end()));
    TRlyTransportPacket t;
    t.ReadFromStream(s);
    sawRequest = sawRequest || (t.InnerType == SCMD_VDS_GETCAMERALIST && t.PeerName == "srv");
  }
  EXPECT_TRUE(sawRequest);
  // The relay going away drops the cameras with the connection.
  relay.Stop();
  ASSERT_TRUE(TRemoteSourceHarness::Pump([&] { return source->GetCameraCount() == 0; })) << harness.Log();
}

TEST_F(RemoteSourceRelayTest, ARefusedRelayLoginAsksForNoCameras) {
  source = std::make_shared<TRlyVideoSource>(&harness.Manager(), clock);
  harness.Manager().AddSource(source);
  source->SetRelay("ACC", "srv");
  source->SetConnection("127.0.0.1", "viewer", relay.Port(), "wrong");
  source->Start();
  source->Watchdog();
  // The relay client says that it is not logged in, and the source stays connected.
  ASSERT_TRUE(TRemoteSourceHarness::Pump([&] { return harness.Logged(GetVtsLangText(VTSLANG_RLY_NOTLOGGED)); }))
      << harness.Log();
  EXPECT_TRUE(source->IsConnected());
  for (const auto& f : relay.Frames()) EXPECT_FALSE(f.Command == 25 && f.FromUser == "viewer");
  EXPECT_FALSE(harness.Logged("successfuly logged in"));
}

}  // namespace
}  // namespace vistrel
