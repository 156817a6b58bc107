// The server core with its remote-console service: configured through the store,
// started by timer 267, answering a scripted console, passing the core's broadcasts
// on and ended by the core's shutdown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RwcConsole.h"
#include "TestCoreEnv.h"
#include "core/base/DateUtils.h"
#include "core/capture/SyntheticCapture.h"
#include "core/capture/tests/ScriptedCameraServer.h"
#include "core/capture/tests/TestVideoSource.h"
#include "core/server/RemoteVideoSource.h"
#include "core/server/VcamInit.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;

constexpr uint8_t kTestKind = 2;

// A loopback port nobody listens on right now.
uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

class VcamInitRwcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLoop::SetMainThread();
    kinds.Register(kTestKind, TTestVideoSource::Reader(clock, kTestKind));
  }
  void TearDown() override {
    core.reset();
    MessageLoop::Current().PumpMessages();
    MessageLoop::Current().PostQuit(0);
    MessageLoop::Current().Run();
  }

  void StartCore() {
    TVcamInitEnv env = TestCoreEnv(clock);
    env.now = [] { return EncodeDateTime(2024, 5, 6, 7, 8, 9, 10); };
    env.kinds = &kinds;
    env.rwcLimits.TerminateWaitMs = 5000;
    core = std::make_unique<Tdm_vcam_init>(std::move(env));
    core->SetStatusCallback([this](const std::string& text, TCameraLogAdvancedInfo, TDateTime) {
      std::lock_guard<std::mutex> g(linesMutex);
      lines.push_back(text);
    });
    core->Start({}, {}, {}, {}, {});
  }

  // Switches the service on (or off) through the store, as the settings dialog does.
  void Configure(bool enabled) {
    TVRavUvefig& config = *core->Config();
    config.WriteBool("RK_VTS_CEB", enabled);
    config.WriteScrambled("RK_VTS_CLO", "admin");
    config.WriteScrambled("RK_VTS_CPD", "secret");
    config.WriteInteger("RK_VTS_RWCPORT", port);
    config.Reload();
    MessageLoop::Current().PumpMessages();
  }

  // Moves the clock past the start delay and waits until the timer activated it.
  bool LetTimerActivate() {
    clock.Advance(kRwcStartDelayMs + 1);
    return vistrel::testing::PumpUntil([&] { return core->RwcServer()->Active(); }, 10000) == WAIT_OBJECT_0;
  }

  // The core started with the service on and a console connected to it.
  void StartServiceWithConsole(TScriptedConsole& console) {
    StartCore();
    Configure(true);
    ASSERT_TRUE(LetTimerActivate());
    ASSERT_TRUE(console.Connect(port));
  }

  bool HasLine(const std::string& text) {
    std::lock_guard<std::mutex> g(linesMutex);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }

  TempDir home;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ScopedEnv runEnv{"XDG_RUNTIME_DIR", home.Path()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", home.Path()};
  ManualClock clock;
  TVideoSourceKinds kinds;
  std::mutex linesMutex;
  std::vector<std::string> lines;
  uint16_t port = FreeLoopbackPort();
  std::unique_ptr<Tdm_vcam_init> core;
};

TEST_F(VcamInitRwcTest, TimerStartsServiceThatListsCamerasPassesAlarmsAndEndsWithShutdown) {
  ASSERT_NE(port, 0);
  StartCore();
  auto source = TTestVideoSource::Make(core->SourceManager(), clock);
  TCommonCamera* camera = source->Camera(0);
  camera->SetName("Gate");
  camera->SetUix(7);
  core->SourceManager()->AddSource(source);
  source->Start();

  Configure(true);
  EXPECT_GE(core->TimerModule1()->IndexOfTimer(kVcamTimerRwcActivation), 0);
  EXPECT_FALSE(core->RwcServer()->Active());
  ASSERT_TRUE(LetTimerActivate());
  EXPECT_EQ(core->RwcServer()->Port(), port);
  EXPECT_TRUE(HasLine("[RWC] - Server spuštěn na portu " + std::to_string(port)));

  TScriptedConsole console;
  ASSERT_TRUE(console.Connect(port));
  ASSERT_TRUE(console.Request(3, SCMD_VDS_GETCAMERALIST, 1, Str("")));
  auto list = console.Receive();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Command, 80u);
  // Envelope: no password, inner type 6 (no header text, one camera, its log name,
  // a record follows), the record, the list's end, the code 289, no login, kind 3.
  const std::string head = Str("") + I32(6) + Str("") + I32(1) + Str("Gate-7") + I32(1);
  const std::string tail = Zeros(8) + I32(289) + Str("") + I32(3) + Zeros(12);
  ASSERT_EQ(list->Payload.size(), head.size() + TCameraStatusRec::kSize + tail.size());
  EXPECT_EQ(list->Payload.substr(0, head.size()), head);
  EXPECT_EQ(list->Payload.substr(head.size() + TCameraStatusRec::kSize), tail);
  TCameraStatusBytes record{};
  std::memcpy(record.data(), list->Payload.data() + head.size(), record.size());
  EXPECT_EQ(StatusRecordUix(record), 7);

  // An alarm queued through the core's dispatcher reaches the logged-in console with
  // its next pass.
  TAlarmLogInfo alarm;
  alarm.SetText("Alarm");
  alarm.SetAlarmCode(42);
  QueueAlarmBroadcast(*core->CoreBgd(), alarm);
  std::atomic<bool> drained{false};
  static const int marker = 0;
  ASSERT_TRUE(TBgdRequest::Create(
      *core->CoreBgd(), 999, nullptr, 0, 0,
      TBgdRequestCallback(this, &marker, [&drained](TBgdRequestData*, TBgdRequest*) { drained = true; }), false,
      false));
  ASSERT_EQ(vistrel::testing::PumpUntil([&] { return drained.load(); }, 30000), WAIT_OBJECT_0);
  ASSERT_TRUE(console.Request(3, SCMD_VDS_GETCAMERALIST, 1, Str("")));
  auto broadcast = console.Receive();
  ASSERT_TRUE(broadcast);
  EXPECT_EQ(broadcast->AnswerId, -1);
  const std::string alarmHead = Str("") + I32(15) + Str("") + I32(12);
  const std::string alarmTail = I32(307) + Str("") + I32(3) + Zeros(12);
  ASSERT_GT(broadcast->Payload.size(), alarmHead.size() + alarmTail.size());
  EXPECT_EQ(broadcast->Payload.substr(0, alarmHead.size()), alarmHead);
  EXPECT_EQ(broadcast->Payload.substr(broadcast->Payload.size() - alarmTail.size()), alarmTail);
  ASSERT_TRUE(console.Receive());  // the list asked for

  core->Shutdown();
  EXPECT_TRUE(console.WaitClosed());
  EXPECT_FALSE(core->RwcServer()->Active());
  EXPECT_EQ(core->RwcServer()->PeerThreadCount(), 0u);
  // Nothing listens any more.
  TScriptedConsole late;
  EXPECT_FALSE(late.Connect(port));
}

TEST_F(VcamInitRwcTest, SwitchingOffClosesTheConsoleAndCancelsPendingStart) {
  ASSERT_NE(port, 0);
  TScriptedConsole console;
  ASSERT_NO_FATAL_FAILURE(StartServiceWithConsole(console));
  ASSERT_TRUE(console.Request(3, SCMD_VDS_GETCAMERALIST, 1, Str("")));
  ASSERT_TRUE(console.Receive());

  Configure(false);
  EXPECT_TRUE(console.WaitClosed());
  EXPECT_FALSE(core->RwcServer()->Active());
  EXPECT_TRUE(HasLine("[RWC] - Běh serveru ukončen"));

  // Switched on and at once off again: the start still pending does not bring it back.
  Configure(true);
  Configure(false);
  EXPECT_EQ(core->TimerModule1()->IndexOfTimer(kVcamTimerRwcActivation), -1);
  clock.Advance(kRwcStartDelayMs + 1);
  Tdm_threadtimer* timers = core->TimerModule1();
  const int64_t target = timers->PassCount() + 3;
  vistrel::testing::PumpUntil(
      [&] {
        timers->RequestPass();
        return timers->PassCount() >= target;
      },
      5000);
  EXPECT_FALSE(core->RwcServer()->Active());
}

// A connection description laid out by hand (version 2, no pan/tilt or relay texts).
std::string Description(int32_t id, int32_t kind, const std::string& device, const std::string& host,
                        const std::string& user, const std::string& scrambledPassword, int32_t port) {
  std::string d = Str("") + I32(kind) + Str(device) + I32(0) + I32(0) + Str("") + Str(host) + Str(user) +
                  Str(scrambledPassword) + I32(port) + I32(id) + I32(2) + Zeros(12);
  for (int i = 0; i < 8; ++i) d += Str("");
  return d;
}

// The result 297 laid out by hand.
std::string CheckResult(int32_t id, bool success, const std::string& text) {
  return Envelope("", 12, Str("") + I32(id) + Str(text) + I32(success ? 1 : 0) + Zeros(16), 297, "", 3);
}

// The console's next frame, read while the main thread serves the core's hidden window
// (the local-device test runs there).
std::optional<TRawFrame> ReceivePumping(TScriptedConsole& console) {
  auto frame = std::async(std::launch::async, [&] { return console.Receive(20000); });
  vistrel::testing::PumpUntil([&] { return frame.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                              30000);
  return frame.get();
}

TEST_F(VcamInitRwcTest, ConnectionTestOfALocalDeviceRunsOnTheMainThread) {
  ASSERT_NE(port, 0);
  ScopedEnv capture("VISTREL_TEST_CAPTURE", "1");
  TScriptedConsole console;
  ASSERT_NO_FATAL_FAILURE(StartServiceWithConsole(console));

  ASSERT_TRUE(
      console.Request(3, SCMD_VDS_CHECKCONNECTION, 11, Description(31, 0, kSyntheticDeviceName, "", "", "", 0)));
  auto passed = ReceivePumping(console);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->Payload, CheckResult(31, true, ""));

  // A device the machine does not have: the manager's message comes back and the
  // core logs it as a connection warning.
  ASSERT_TRUE(console.Request(3, SCMD_VDS_CHECKCONNECTION, 11, Description(32, 0, "No such camera", "", "", "", 0)));
  auto failed = ReceivePumping(console);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Payload, CheckResult(32, false, "Video device not exists"));
  EXPECT_TRUE(HasLine("Video device not exists"));
}

TEST_F(VcamInitRwcTest, ConnectionTestOfACameraServerRunsOnTheConnectionThread) {
  ASSERT_NE(port, 0);
  // The server answers only the right password: the description's scrambled bytes
  // reach it as the password they stand for.
  ScriptedCameraServer cameraServer(ServeCamera("pw", {"picture"}, kCameraServerTestStamp));
  TScriptedConsole console;
  ASSERT_NO_FATAL_FAILURE(StartServiceWithConsole(console));
  // The main thread is not pumped meanwhile: the test's socket events run on the
  // connection's own thread.
  ASSERT_TRUE(console.Request(3, SCMD_VDS_CHECKCONNECTION, 11,
                              Description(41, 2, "", "127.0.0.1", "", ScrambledByHand("pw"), cameraServer.Port())));
  auto reply = console.Receive(20000);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Payload, CheckResult(41, true, ""));
}

TEST_F(VcamInitRwcTest, ConnectionTestOfARemoteConsoleServerLogsInWithTheDescriptionsUser) {
  ASSERT_NE(port, 0);
  TScriptedConsole console;
  ASSERT_NO_FATAL_FAILURE(StartServiceWithConsole(console));
  // The server tested is this one: the test's own connection asks it for its cameras.
  ASSERT_TRUE(console.Request(3, SCMD_VDS_CHECKCONNECTION, 11,
                              Description(51, 3, "", "127.0.0.1", "admin", ScrambledByHand("secret"), port)));
  auto passed = console.Receive(20000);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->Payload, CheckResult(51, true, ""));
  EXPECT_FALSE(HasLine("[RWC] - Chyba přihlášení 127.0.0.1"));
}

TEST_F(VcamInitRwcTest, ASourceAddedByAConsoleTakesThePlainPasswordItsDescriptionCarriesScrambled) {
  ASSERT_NE(port, 0);
  TScriptedConsole console;
  ASSERT_NO_FATAL_FAILURE(StartServiceWithConsole(console));
  const uint16_t nobody = NoListenerPort().Port();
  // A camera server and a remote-console server, each with its password scrambled.
  ASSERT_TRUE(console.Request(3, SCMD_VDS_ADDSOURCE, 11,
                              Description(61, 2, "", "127.0.0.1", "", ScrambledByHand("pw"), nobody)));
  ASSERT_TRUE(console.Request(3, SCMD_VDS_ADDSOURCE, 11,
                              Description(62, 3, "", "127.0.0.1", "admin", ScrambledByHand("secret"), nobody)));
  TVideoSourceManager& sources = *core->SourceManager();
  ASSERT_EQ(vistrel::testing::PumpUntil([&] { return sources.SourceCount() == 2; }, 10000), WAIT_OBJECT_0);
  std::string cameraServerPassword, consoleLogin, consolePassword;
  for (int i = 0; i < sources.SourceCount(); ++i) {
    TVideoSourcePtr source = sources.GetSource(i);
    if (auto* kesmar = dynamic_cast<TKesmarVideoSource*>(source.get()))
      cameraServerPassword = kesmar->GetProtocolCamera()->GetPassword();
    if (auto* remote = dynamic_cast<TRwcVideoSource*>(source.get())) {
      consoleLogin = remote->GetLogin();
      consolePassword = remote->GetRwcClient()->GetPassword();
    }
  }
  EXPECT_EQ(cameraServerPassword, "pw");
  EXPECT_EQ(consoleLogin, "admin");
  EXPECT_EQ(consolePassword, "secret");
}

}  // namespace
}  // namespace vistrel
