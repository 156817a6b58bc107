#include "TestCoreEnv.h"
#include "core/server/VcamInit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cstring>
#include "core/base/DateUtils.h"
#include "core/base/IniFile.h"
#include "core/capture/CommonCamera.h"
#include "core/capture/tests/TestVideoSource.h"
#include "core/platform/Process.h"
#include "core/records/CustomJpegStream.h"
#include "core/records/FileEventStream.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::ScopedEnv;
using testing::TempDir;

// ---- Sources, cameras and a core with its plug points watched ----------------------------------

using testing::TTestCamera;
using testing::TTestVideoSource;

constexpr uint8_t kTestKind = 2;

// A camera of a remote source.
class RemoteCamera : public TTestCamera {
 public:
  using TTestCamera::TTestCamera;
  int32_t GetOriginKind() override { return 1; }
};

class TestCore : public Tdm_vcam_init {
 public:
  using Tdm_vcam_init::OnEventStoreFailed;
  using Tdm_vcam_init::Tdm_vcam_init;
  // The workers reach the core through its virtual operations: they stop before this
  // part of the object goes, as the programs stop them (CloseOnce) before letting go.
  ~TestCore() override { StopServices(); }

  bool rwcActive = false;
  std::vector<int32_t> setups;
  std::string login, password;
  int rlyInits = 0;
  std::function<void()> onRlyInit;
  std::thread::id endThread;

 protected:
  bool DeactivateRwcServer() override {
    const bool was = rwcActive;
    rwcActive = false;
    return was;
  }
  void SetupRwcServer(int32_t port) override {
    setups.push_back(port);
    std::lock_guard<TCriticalSection> g(ListLock());
    login = rwcLogin_;
    password = rwcPassword_;
    rwcActive = true;
  }
  void InitializeRlyClient() override {
    ++rlyInits;
    if (onRlyInit) onRlyInit();
  }
  void DoneRlyClient() override { endThread = std::this_thread::get_id(); }
};

// Every finished log line, as the windows get it.
class Lines {
 public:
  void Add(const std::string& text, TCameraLogAdvancedInfo kind) {
    std::lock_guard<std::mutex> g(m_);
    lines_.emplace_back(text, kind);
  }
  bool Has(const std::string& text, TCameraLogAdvancedInfo kind) {
    std::lock_guard<std::mutex> g(m_);
    return std::find(lines_.begin(), lines_.end(), std::make_pair(text, kind)) != lines_.end();
  }
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.first == text; }));
  }
  bool HasStarting(const std::string& prefix) { return CountStarting(prefix) > 0; }
  int CountStarting(const std::string& prefix, std::optional<TCameraLogAdvancedInfo> kind = std::nullopt) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.first.rfind(prefix, 0) == 0 && (!kind || l.second == *kind);
    }));
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, TCameraLogAdvancedInfo>> lines_;
};

// ---- A guardian that receives the link's records -------------------------------------------

constexpr uint32_t kGuardianHandle = 111;
constexpr uint32_t kCoreLink = 222;

class FakeGuardian {
 public:
  FakeGuardian()
      : target_([this](TMessage& m) -> intptr_t {
          if (m.msg != WM_COPYDATA) return 0;
          auto* cds = reinterpret_cast<const TCopyDataStruct*>(m.lParam);
          std::lock_guard<std::mutex> g(m_);
          const auto* p = static_cast<const char*>(cds->lpData);
          received_.push_back({cds->dwData, std::string(p, p + cds->cbData)});
          return 1;
        }),
        receiver_(kGuardianHandle, target_.Handle()) {}

  struct Message {
    uint32_t dwData;
    std::string bytes;
  };
  std::vector<Message> Received() {
    std::lock_guard<std::mutex> g(m_);
    return received_;
  }
  // State codes other than the keep-alive (which goes at the first timer check,
  // whenever a test pumps messages).
  std::vector<int32_t> EndCodes() {
    std::vector<int32_t> codes = Codes();
    codes.erase(std::remove(codes.begin(), codes.end(), kWdgStateAlive), codes.end());
    return codes;
  }
  // Codes at offset 12 of every record received.
  std::vector<int32_t> Codes() {
    std::vector<int32_t> codes;
    for (const auto& r : Received()) {
      int32_t c = 0;
      if (r.bytes.size() >= 16) std::memcpy(&c, r.bytes.data() + 12, 4);
      codes.push_back(c);
    }
    return codes;
  }

 private:
  std::mutex m_;
  std::vector<Message> received_;
  MessageTarget target_;
  TCopyDataReceiver receiver_;
};

// A request of the guardian, laid out by hand: its window, pid 0, no handle, the code,
// no working set, a time stamp.
std::string GuardianRequest(int32_t code) {
  return Bytes().u32(kGuardianHandle).i32(0).u32(0).i32(code).u32(0).i64(63850636800000LL).data();
}

// ---- The fixture --------------------------------------------------------------------------

const TDateTime kNow = EncodeDateTime(2024, 5, 6, 7, 8, 9, 10);
// 2024-05-06 is day 45418 of TDateTime; the stamp counts days from 0001-01-01 as day 1.
constexpr int64_t kNowStamp = (45418LL + 693594LL) * 86400000LL + ((7 * 3600 + 8 * 60 + 9) * 1000LL + 10);

class VcamInitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLoop::SetMainThread();
    kinds.Register(kTestKind, TTestVideoSource::Reader(clock, kTestKind));
  }
  void TearDown() override {
    core.reset();
    // Leave no quit behind for the next test.
    DrainQuit();
  }

  static void DrainQuit() {
    MessageLoop::Current().PumpMessages();
    MessageLoop::Current().PostQuit(0);
    MessageLoop::Current().Run();
  }

  TVcamInitEnv Env(std::vector<std::string> params = {}) {
    TVcamInitEnv env = testing::TestCoreEnv(clock);
    env.params = std::move(params);
    env.linkHandle = kCoreLink;
    env.guardianSendTimeoutMs = 5000;
    env.workingSet = [this] { return workingSet; };
    env.now = [] { return kNow; };
    env.kinds = &kinds;
    env.createSource = [this](TVideoSourceManager& manager, const TVdsCheckConnectionPacket& d) {
      static const uint8_t kKindBytes[] = {vskLocal, vskIpCamera, vskKesmar, vskRemoteConsole, vskRelay};
      auto source = std::make_shared<TTestVideoSource>(&manager, clock, 1, vdmWindowTimer,
                                                       kKindBytes[static_cast<size_t>(d.Kind)]);
      source->SetName(d.Host);
      return source;
    };
    env.listDevices = [] { return std::vector<std::string>{"Vistrel Test Pattern", "Vistrel Test Pattern (2)"}; };
    return env;
  }

  void StartCore(std::vector<std::string> params = {}) {
    core = std::make_unique<TestCore>(Env(std::move(params)));
    core->SetStatusCallback(
        [this](const std::string& text, TCameraLogAdvancedInfo kind, TDateTime) { lines.Add(text, kind); });
    core->Start({}, {}, {}, {}, {});
    sources = core->SourceManager();
  }

  // A source of the test kind with one camera, added to the manager.
  std::shared_ptr<TTestVideoSource> AddSource(bool active, int32_t errors = 0) {
    auto source = TTestVideoSource::Make(sources, clock);
    sources->AddSource(source);
    if (active) source->Start();
    source->SetErrorCount(errors);
    return source;
  }

  // Moves the clock, lets both timer threads look at it, then runs what they posted.
  void Step(int64_t ms) {
    clock.Advance(ms);
    for (Tdm_threadtimer* t : {core->TimerModule1(), core->TimerModule2()}) {
      const int64_t target = t->PassCount() + 2;
      for (int i = 0; i < 5000 && t->ThreadRunning() && t->PassCount() < target; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    MessageLoop::Current().PumpMessages();
  }

  std::string TextLog() { return testing::ReadFileBytes(core->Config()->GetLogFileName()); }
  bool TextLogHas(const std::string& text) { return TextLog().find(text) != std::string::npos; }

  TempDir home;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ScopedEnv runEnv{"XDG_RUNTIME_DIR", home.Path()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", home.Path()};
  ManualClock clock;
  TVideoSourceKinds kinds;
  uint64_t workingSet = 123456789;
  Lines lines;
  TVideoSourceManager* sources = nullptr;
  std::unique_ptr<TestCore> core;
};

// ---- Start and end as a whole --------------------------------------------------------------

TEST_F(VcamInitTest, StartsAndStopsAsAWholeLeavingNoThreadOrFile) {
  // A sanitizer's runtime may start a helper thread of its own with the first thread
  // of the process; one thread started and joined first starts it before the snapshot.
  std::thread([] {}).join();
  const std::set<std::string> threadsBefore = testing::ProcessThreads();
  const std::set<std::string> fdsBefore = testing::ProcessDescriptors();
  std::string textLog;
  {
    FakeGuardian guardian;
    StartCore({"/wg", "/" + std::to_string(kGuardianHandle)});
    EXPECT_EQ(VcamInit(), core.get());
    auto running = AddSource(true);
    auto idle = AddSource(false);
    for (int32_t kind = 0; kind <= 4; ++kind) {
      auto d = std::make_unique<TVdsCheckConnectionPacket>();
      d->Kind = kind;
      TVideoSourcePtr s = core->CreateSourceFromDescription(std::move(d));
      ASSERT_NE(s, nullptr);
      s->Start();
    }
    ASSERT_NE(core->CoreBgd(), nullptr);
    EXPECT_EQ(core->CoreBgd()->StoredName(), "[COREBGD]");
    EXPECT_EQ(core->CoreRepBgd()->StoredName(), "[COREREPBGD]");
    EXPECT_GE(core->TimerModule1()->IndexOfTimer(kVcamTimerCleaning), 0);
    EXPECT_GE(core->TimerModule1()->IndexOfTimer(kVcamTimerSourceCheck), 0);
    EXPECT_GE(core->TimerModule2()->IndexOfTimer(kVcamTimerGuardian), 0);
    EXPECT_TRUE(lines.Has("Vistrel PID: " + std::to_string(CurrentProcessId()), claiMessage));
    core->LogMsg("an event", claiWarning);  // opens the event files
    Step(0);

    core->CloseOnce();
    EXPECT_TRUE(core->IsTerminating());
    EXPECT_TRUE(core->IsShutdownDone());
    EXPECT_EQ(core->TimerModule1()->IndexOfTimer(kVcamTimerSourceCheck), -1);
    EXPECT_FALSE(core->TimerModule1()->ThreadRunning());
    EXPECT_FALSE(core->TimerModule2()->ThreadRunning());
    EXPECT_TRUE(core->CoreBgd()->IsShutDown());
    EXPECT_FALSE(core->CoreBgd()->WorkerRunning());
    EXPECT_TRUE(sources->IsTerminating());
    sources->ForEachSource([](TVideoSource* s) { EXPECT_FALSE(s->IsActive()); });
    EXPECT_EQ(guardian.EndCodes(), std::vector<int32_t>{kWdgStateNormalEnd});
    textLog = TextLog();
    // The quit went to the main loop.
    EXPECT_EQ(MessageLoop::Current().Run(), 0);

    // A second close does nothing.
    core->CloseOnce();
    EXPECT_EQ(guardian.EndCodes().size(), 1u);
    // The text log is closed for good.
    core->LogMsg("after the end", claiMessage);
    EXPECT_EQ(TextLog(), textLog);
    core.reset();
  }
  EXPECT_NE(textLog.find("Vistrel PID: "), std::string::npos);
  EXPECT_NE(textLog.find("Started from guardian - message will send"), std::string::npos);
  EXPECT_EQ(VcamInit(), nullptr);
  // A joined thread stays listed until the kernel has reaped it, a moment after the join.
  std::vector<std::string> threadsLeft;
  testing::WaitUntil(
      [&] { return (threadsLeft = testing::NewSince(threadsBefore, testing::ProcessThreads())).empty(); }, 10000);
  EXPECT_EQ(threadsLeft, std::vector<std::string>{});
  EXPECT_EQ(testing::NewSince(fdsBefore, testing::ProcessDescriptors()), std::vector<std::string>{});
}

// What a killed run of this home left open is taken over at the start: its event
// files are closed (torn record cut) before this run writes an event, its record files
// are repaired in the background; files that an open file still holds stay as they are.
TEST_F(VcamInitTest, FilesAKilledRunLeftOpenAreTakenOverAtStart) {
  const std::string storage = home.File("data/frms");
  std::filesystem::create_directories(storage);
  std::filesystem::permissions(home.File("data"), std::filesystem::perms::owner_all);
  std::filesystem::permissions(storage, std::filesystem::perms::owner_all);
  TempDir elsewhere;
  // A record file as a kill leaves it: frames flushed, no camera list.
  std::string recordBytes;
  {
    TIndexedFileJpegMultiFrameStream w;
    w.Open(elsewhere.File("w.jfw"), jsmCreate);
    for (int i = 0; i < 3; ++i) {
      TReadOnlyMemoryStream jpeg("\xFF\xD8pic\xFF\xD9", 7);
      w.WriteCameraFrame(jpeg, "Cam-1", nullptr, kNowStamp + i);
    }
    recordBytes = testing::ReadFileBytes(elsewhere.File("w.jfw"));
  }
  testing::WriteFileBytes(storage + "/VTS20240506070000000.jfw", recordBytes);
  // An event file with two whole events and a torn third.
  std::string eventBytes;
  {
    TFileEventStream w(elsewhere.File("e.efw"), "", 1, esmCreate);
    for (const char* text : {"first", "second", "third"}) {
      TBaseLogInfo entry(text, claiWarning);
      entry.SetTime(kNow);
      w.AppendLogInfo(entry);
    }
    eventBytes = testing::ReadFileBytes(elsewhere.File("e.efw"));
  }
  const std::string torn = eventBytes.substr(0, eventBytes.size() - 5);
  testing::WriteFileBytes(storage + "/VTS20240506070000000.efw", torn);
  // Files another writer still holds.
  TFileEventStream heldEvents(storage + "/VTS20240506070000001.efw", "", 1, esmCreate);
  TIndexedFileJpegMultiFrameStream heldRecord;
  heldRecord.Open(storage + "/VTS20240506070000001.jfw", jsmCreate);
  {
    TReadOnlyMemoryStream jpeg("\xFF\xD8pic\xFF\xD9", 7);
    heldRecord.WriteCameraFrame(jpeg, "Cam-2", nullptr, kNowStamp);
  }

  StartCore();
  // The event file is closed before Start returns.
  EXPECT_FALSE(std::filesystem::exists(storage + "/VTS20240506070000000.efw"));
  const std::string closed = storage + "/VTS20240506070000000.efs";
  ASSERT_TRUE(std::filesystem::exists(closed));
  {
    TFileEventStream r(closed, "", 1, esmRead);
    EXPECT_EQ(r.ReadCount(10), 2);
    EXPECT_EQ(r.GetLogInfo()->GetText(), "second");
  }
  const std::string closedBytes = testing::ReadFileBytes(closed);
  EXPECT_LT(closedBytes.size(), torn.size());
  EXPECT_EQ(torn.substr(0, closedBytes.size()), closedBytes);
  // The record file is repaired in the background.
  const std::string repaired = storage + "/VTS20240506070000000.jfs";
  for (int i = 0; i < 1000 && !std::filesystem::exists(repaired); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(repaired));
  {
    TIndexedFileJpegMultiFrameStream r;
    r.Open(repaired, jsmRead);
    ASSERT_EQ(r.CameraCount(), 1);
    r.SelectCamera(0);
    int frames = 0;
    for (r.First(); !r.Eof(); r.Next()) ++frames;
    EXPECT_EQ(frames, 3);
  }
  for (int i = 0; i < 1000 && !lines.Has("[SYS] - " + core->GetText(15) + " " + repaired, claiMessage); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One line per file.
  EXPECT_TRUE(lines.Has("[SYS] - " + core->GetText(15) + " " + repaired, claiMessage));
  EXPECT_EQ(lines.Count("Event file " + storage + "/VTS20240506070000000.efw left open by an earlier run closed as " +
                        closed + " (2 events, a torn event of " + std::to_string(torn.size() - closedBytes.size()) +
                        " bytes cut off)"),
            1);
  EXPECT_FALSE(lines.HasStarting("[SYS] - " + core->GetText(14)));
  // The held files stay open and untouched.
  EXPECT_TRUE(std::filesystem::exists(storage + "/VTS20240506070000001.efw"));
  EXPECT_TRUE(std::filesystem::exists(storage + "/VTS20240506070000001.jfw"));
}

TEST_F(VcamInitTest, SaveSourceStatesWritesTheSourceFileAndTheRunningStates) {
  StartCore();
  AddSource(true);
  auto second = AddSource(false);
  core->SaveSourceStates(nullptr);
  const std::string file = testing::ReadFileBytes(home.File("vistrel.vds"));
  EXPECT_EQ(file.substr(0, 8), Bytes().u32(0x3AF6925A).i32(2).data());
  TIniFile ini(home.File("vistrel.ini"));
  const std::string section = "\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDMR";
  EXPECT_EQ(ini.ReadString(section, "00000000", "?"), "1");
  EXPECT_EQ(ini.ReadString(section, "00000001", "?"), "0");

  // One source: only its key changes (the manager's save-state callback).
  second->Start();  // saves its state
  EXPECT_EQ(ini.ReadString(section, "00000001", "?"), "1");
  AddSource(false);
  sources->NotifySaveState(second.get(), 0);
  EXPECT_EQ(testing::ReadFileBytes(home.File("vistrel.vds")).substr(4, 4), Bytes().i32(3).data());
  EXPECT_EQ(ini.ReadString(section, "00000002", "?"), "?");

  TMemoryStream stream;
  stream.WriteBuffer("old", 3);
  core->LoadVideoSourceFile(stream);
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()),
            testing::ReadFileBytes(home.File("vistrel.vds")));
}

TEST_F(VcamInitTest, MissingSourceFileLeavesTheStreamEmpty) {
  StartCore();
  TMemoryStream stream;
  core->LoadVideoSourceFile(stream);
  EXPECT_EQ(stream.GetSize(), 0);
}

// ---- Configuration ---------------------------------------------------------------------------

TEST_F(VcamInitTest, ConfigurationChangeRunsTheConfigurationAgain) {
  StartCore();
  int opens = 0;
  core->LogModule()->SetOnOpenTextLog([&](Tdm_vcam_log&) { ++opens; });
  std::vector<int32_t> codes;
  int owner = 0;
  core->AddBroadcastListener(
      [&](void* o, Tdm_vcam_init& c, int32_t code) {
        EXPECT_EQ(o, &owner);
        EXPECT_EQ(&c, core.get());
        codes.push_back(code);
      },
      &owner);
  EXPECT_FALSE(sources->GetForcedRecording());
  EXPECT_TRUE(core->setups.empty());
  EXPECT_EQ(core->rlyInits, 1);

  TVRavUvefig& config = *core->Config();
  config.WriteBool("RK_VTS_FRE", true);
  config.WriteBool("RK_VTS_CEB", true);
  config.WriteScrambled("RK_VTS_CLO", "admin");
  config.WriteScrambled("RK_VTS_CPD", "s3cret");
  config.WriteInteger("RK_VTS_RWCPORT", 6001);
  config.Reload();
  MessageLoop::Current().PumpMessages();

  EXPECT_EQ(codes, std::vector<int32_t>{kVcamBroadcastConfigChanged});
  EXPECT_TRUE(sources->GetForcedRecording());
  EXPECT_EQ(core->setups, std::vector<int32_t>{6001});
  EXPECT_EQ(core->login, "admin");
  EXPECT_EQ(core->password, "s3cret");
  EXPECT_EQ(core->rlyInits, 2);
  EXPECT_EQ(opens, 1);

  // Switched off: the running server is deactivated and says so.
  config.WriteBool("RK_VTS_CEB", false);
  config.Reload();
  MessageLoop::Current().PumpMessages();
  EXPECT_FALSE(core->rwcActive);
  EXPECT_TRUE(lines.Has("[RWC] - Běh serveru ukončen", claiMessage));
  EXPECT_EQ(core->setups.size(), 1u);

  // The language follows the configuration.
  config.SetLanguage(1);
  config.Reload();
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(core->GetText(VCAMTXT_SERVERDISABLED), "Server disabled");
  config.SetLanguage(0);
  config.Reload();
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(core->GetText(VCAMTXT_SERVERDISABLED), "Běh serveru ukončen");

  core->RemoveBroadcastListener(&owner);
  PostMessage(core->Handle(), WM_VCAM_BROADCAST, kVcamBroadcastCleaningDone);
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(codes.size(), 4u);
}

TEST_F(VcamInitTest, ConfigurationChangeDuringTheConfigurationIsIgnored) {
  StartCore();
  int nested = 0;
  core->onRlyInit = [&] {
    // The relay set-up pumps messages: a second change arrives meanwhile.
    if (nested++ == 0) {
      core->Config()->Reload();
      MessageLoop::Current().PumpMessages();
    }
  };
  core->Config()->Reload();
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(core->rlyInits, 2);  // the start and one change
  // The guard is clear again afterwards.
  core->Config()->Reload();
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(core->rlyInits, 3);
}

TEST_F(VcamInitTest, NoBroadcastOrLogLineReachesTheWindowsOnceTerminating) {
  StartCore();
  int broadcasts = 0;
  core->AddBroadcastListener([&](void*, Tdm_vcam_init&, int32_t) { ++broadcasts; }, &broadcasts);
  core->LogMsg("one", claiMessage);
  EXPECT_TRUE(lines.Has("one", claiMessage));
  core->Shutdown();
  core->LogMsg("two", claiMessage);
  PostMessage(core->Handle(), WM_VCAM_BROADCAST, kVcamBroadcastCleaningDone);
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(lines.Count("two"), 0);
  EXPECT_EQ(broadcasts, 0);
  EXPECT_FALSE(core->IsShutdownDone());
  core->StopServices();
  EXPECT_TRUE(core->IsShutdownDone());
}

// ---- Timers ----------------------------------------------------------------------------------

TEST_F(VcamInitTest, SourceCheckRunsEveryFiveSeconds) {
  StartCore();
  // A stopped source waiting to be restarted is started by the check once its delay passed.
  auto source = AddSource(true);
  source->Stop(false, vsmRestart, 3000);
  ASSERT_FALSE(source->IsActive());
  Step(0);  // the first check, before the delay passed
  EXPECT_FALSE(source->IsActive());
  Step(4999);
  EXPECT_FALSE(source->IsActive());
  Step(1);
  EXPECT_TRUE(source->IsActive());
}

TEST_F(VcamInitTest, CleaningTimerRunsTheCleaningWhenSwitchedOn) {
  StartCore();
  std::vector<int32_t> codes;
  core->AddBroadcastListener([&](void*, Tdm_vcam_init&, int32_t code) { codes.push_back(code); }, &codes);
  Step(0);  // the first cleaning check: switched off
  EXPECT_EQ(core->CoreRepBgd()->GetQueueCount(), 0);
  core->Config()->WriteBool("RK_VTS_DOR", true);
  core->Config()->WriteInteger("RK_VTS_DORD", 5);
  Step(3600000);
  // The cleaning ran on "COREREPBGD" and its end came back as broadcast 1.
  EXPECT_EQ(vistrel::testing::PumpUntil(
                [&] { return std::count(codes.begin(), codes.end(), kVcamBroadcastCleaningDone) == 1; }, 30000),
            WAIT_OBJECT_0);
}

TEST_F(VcamInitTest, TimerAndSourceLinesWithoutCameraCarrySys) {
  StartCore();
  auto source = AddSource(false);
  source->Camera(0)->SetName("Gate");
  sources->SourceLog(source.get(), nullptr, claiWarning, "source line");
  sources->SourceLog(source.get(), source->Camera(0), claiDebug, "camera line");
  EXPECT_TRUE(lines.Has("[SYS] - source line", claiWarning));
  EXPECT_TRUE(lines.Has("[Gate] - camera line", claiDebug));
  core->LogMsg("core line", claiMessage);
  EXPECT_TRUE(lines.Has("core line", claiMessage));
}

// ---- Guardian link ---------------------------------------------------------------------------

TEST_F(VcamInitTest, KeepAliveEveryTwentySecondsAsTheRecordSays) {
  FakeGuardian guardian;
  StartCore({"/WG", "/" + std::to_string(kGuardianHandle)});
  EXPECT_TRUE(core->StartedFromGuardian());
  EXPECT_TRUE(lines.Has("Vistrel spuštěn z guardianu s WID 111", claiMessage));
  Step(0);  // the first keep-alive goes at the first check
  ASSERT_EQ(guardian.Received().size(), 1u);
  const std::string expected =
      Bytes().u32(kCoreLink).i32(CurrentProcessId()).u32(0xFFFFFFFFu).i32(1).u32(123456789u).i64(kNowStamp).data();
  EXPECT_EQ(guardian.Received()[0].bytes, expected);
  EXPECT_EQ(guardian.Received()[0].dwData, 1u);
  Step(19999);
  EXPECT_EQ(guardian.Received().size(), 1u);
  Step(1);
  EXPECT_EQ(guardian.Received().size(), 2u);
  // No source active: the measure is 0 and the keep-alive goes on.
  Step(20000);
  EXPECT_EQ(guardian.Codes(), (std::vector<int32_t>{1, 1, 1}));
}

TEST_F(VcamInitTest, KeepAliveReachesTheGuardianWithNoDescriptorLeftAndAFailureIsLoggedOnce) {
  auto guardian = std::make_unique<FakeGuardian>();
  StartCore({"/wg", "/" + std::to_string(kGuardianHandle)});
  Step(0);
  ASSERT_EQ(guardian->Received().size(), 1u);
  // The event store writes what was logged so far on its own thread; it must not be the one
  // that meets the exhausted table below.
  ASSERT_TRUE(core->LogModule()->VrmServer().WaitEventsHandled(30000));
  {
    // Every descriptor of the process is taken: the link needs none of its own.
    testing::DescriptorsExhausted none;
    Step(20000);
    Step(20000);
  }
  EXPECT_EQ(guardian->Codes(), (std::vector<int32_t>{1, 1, 1}));
  EXPECT_EQ(lines.CountStarting("WDG message"), 0);
  // A guardian that is gone: the first failure is logged, the next ones are not.
  guardian.reset();
  Step(20000);
  Step(20000);
  Step(20000);
  EXPECT_EQ(lines.CountStarting("WDG message 1 not delivered: ", claiWarning), 1);
  // A guardian that listens again gets the next keep-alive on a new connection.
  guardian = std::make_unique<FakeGuardian>();
  Step(20000);
  EXPECT_EQ(guardian->Codes(), (std::vector<int32_t>{1}));
  EXPECT_EQ(lines.Count("WDG messages are delivered again"), 1);
  Step(20000);
  guardian.reset();
  Step(20000);
  EXPECT_EQ(lines.CountStarting("WDG message 1 not delivered: ", claiWarning), 2);
}

TEST_F(VcamInitTest, WorkingSetSaturatesInTheRecord) {
  FakeGuardian guardian;
  workingSet = 5ull << 32;
  StartCore({"/wg", "/" + std::to_string(kGuardianHandle)});
  Step(0);
  ASSERT_EQ(guardian.Received().size(), 1u);
  EXPECT_EQ(guardian.Received()[0].bytes.substr(16, 4), Bytes().u32(0xFFFFFFFFu).data());
}

TEST_F(VcamInitTest, KeepAliveIsHeldBackWhileEveryActiveSourceFails) {
  FakeGuardian guardian;
  StartCore({"/wg", "/" + std::to_string(kGuardianHandle)});
  auto a = AddSource(true, 12);
  auto b = AddSource(true, 3);
  AddSource(false, 0);  // an inactive source does not count
  Step(0);
  EXPECT_EQ(guardian.Received().size(), 1u);  // one at 3 errors
  b->SetErrorCount(10);
  Step(20000);
  EXPECT_EQ(guardian.Received().size(), 1u);  // both at 10 or more: held back
  a->SetErrorCount(9);
  Step(20000);
  EXPECT_EQ(guardian.Received().size(), 2u);
}

TEST_F(VcamInitTest, GuardianSwitchNeedsAValidHandle) {
  const std::vector<std::vector<std::string>> cases = {{"/wg", "/0"},   {"/wg"},        {"/wg", "/abc"},
                                                       {"/xg", "/111"}, {"/wg", "/-5"}, {"/wg", ""}};
  for (const auto& params : cases) {
    SCOPED_TRACE(params.size() > 1 ? params[1] : "(one parameter)");
    StartCore(params);
    EXPECT_FALSE(core->StartedFromGuardian());
    EXPECT_EQ(core->TimerModule2()->IndexOfTimer(kVcamTimerGuardian), -1);
    EXPECT_FALSE(lines.HasStarting("Vistrel spuštěn z guardianu"));
    core.reset();
  }
}

TEST_F(VcamInitTest, GuardianRequestsAreAnsweredWithOne) {
  FakeGuardian guardian;
  StartCore({"/wg", "/" + std::to_string(kGuardianHandle)});
  int32_t result = -1;

  // Show without a registered callback: answered and only logged.
  std::string request = GuardianRequest(kWdgRequestShowMain);
  ASSERT_TRUE(SendCopyData(kCoreLink, 4, request.data(), request.size(), result));
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(lines.Has("WDG request: 4", claiDebug));

  int shows = 0;
  core->SetRestartCallback([&] { ++shows; });
  ASSERT_TRUE(SendCopyData(kCoreLink, 4, request.data(), request.size(), result));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(shows, 1);

  // Another code is only logged.
  request = GuardianRequest(9);
  ASSERT_TRUE(SendCopyData(kCoreLink, 9, request.data(), request.size(), result));
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(lines.Has("WDG request: 9", claiDebug));

  // Only whole records are taken.
  for (size_t size : {size_t{27}, size_t{29}, size_t{0}}) {
    std::string bytes = GuardianRequest(kWdgRequestEnd);
    bytes.resize(size, '\0');
    ASSERT_TRUE(SendCopyData(kCoreLink, 2, bytes.data(), bytes.size(), result));
    EXPECT_EQ(result, 0) << size;
  }
  EXPECT_FALSE(core->IsTerminating());

  // End: the server closes and tells the guardian with code 2.
  request = GuardianRequest(kWdgRequestEnd);
  ASSERT_TRUE(SendCopyData(kCoreLink, 2, request.data(), request.size(), result));
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(core->IsShutdownDone());
  EXPECT_EQ(guardian.EndCodes(), std::vector<int32_t>{kWdgStateNormalEnd});
  EXPECT_EQ(MessageLoop::Current().Run(), 0);  // the quit was posted
}

TEST_F(VcamInitTest, GuardianRequestOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  FakeGuardian guardian;
  StartCore({"/wg", "/" + std::to_string(kGuardianHandle)});
  // The keep-alive is not wanted here: a send sets the run folder back to 0700.
  core->TimerModule2()->RemoveTimer(kVcamTimerGuardian);
  MessageLoop::Current().PumpMessages();
  const std::string path = CopyDataSocketPath(kCoreLink);
  // Let the other user reach the socket at all; the link alone must refuse it.
  const std::string runDir = path.substr(0, path.rfind('/'));
  const std::string runParent = runDir.substr(0, runDir.rfind('/'));
  ASSERT_EQ(chmod(runParent.c_str(), 0711), 0);
  ASSERT_EQ(chmod(runDir.c_str(), 0711), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);
  const std::string request = Bytes().u32(2).data() + GuardianRequest(kWdgRequestEnd);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(11);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    uint8_t reply[4];
    _exit(recv(fd, reply, sizeof reply, 0) > 0 ? 12 : 0);
  }
  int status = -1;
  vistrel::testing::PumpUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 30000);
  chmod(runDir.c_str(), 0700);
  chmod(runParent.c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << path;
  MessageLoop::Current().PumpMessages();
  EXPECT_FALSE(core->IsTerminating());
  EXPECT_FALSE(lines.HasStarting("WDG request: "));
}

TEST_F(VcamInitTest, SixthCountedExceptionRestartsAGuardedServer) {
  FakeGuardian guardian;
  StartCore({"/wg", "/" + std::to_string(kGuardianHandle)});
  for (int i = 0; i < 5; ++i) core->CountException();
  MessageLoop::Current().PumpMessages();
  EXPECT_TRUE(guardian.EndCodes().empty());
  EXPECT_FALSE(core->IsTerminating());

  core->CountException();
  EXPECT_EQ(guardian.EndCodes(), std::vector<int32_t>{kWdgStateFatalError});
  EXPECT_TRUE(lines.Has("Vistrel se restartuje po neočekávané chybě...", claiWarning));
  MessageLoop::Current().PumpMessages();  // the posted close
  EXPECT_TRUE(core->IsShutdownDone());
  EXPECT_TRUE(TextLogHas("Guardian fatal error shutdown - message suppressed"));
  EXPECT_FALSE(TextLogHas("Started from guardian - message will send"));
  // The end sent no code 2.
  EXPECT_EQ(guardian.EndCodes(), std::vector<int32_t>{kWdgStateFatalError});
}

TEST_F(VcamInitTest, FatalErrorOfASourceClosesOnTheMainThreadOnce) {
  FakeGuardian guardian;
  StartCore({"/wg", "/" + std::to_string(kGuardianHandle)});
  auto a = AddSource(true);
  auto b = AddSource(true);
  Step(0);  // the first keep-alive is out of the way
  // Two sources fail at once on their own threads. The main thread serves the sends
  // of the link meanwhile (the guardian's side lives in this process).
  std::atomic<int> done{0};
  std::atomic<bool> terminatingSeen{false};
  auto fail = [&](TTestVideoSource* source) {
    source->NotifyFatal();
    if (core->IsTerminating()) terminatingSeen = true;
    ++done;
  };
  std::thread ta(fail, a.get()), tb(fail, b.get());
  while (done.load() < 2) MessageLoop::Current().WaitServingSends([&] { return done.load() == 2; }, 10);
  ta.join();
  tb.join();
  // Nothing of the end ran on the failing threads.
  EXPECT_FALSE(terminatingSeen.load());
  EXPECT_FALSE(core->IsTerminating());
  EXPECT_TRUE(a->IsActive());
  EXPECT_EQ(guardian.EndCodes(), (std::vector<int32_t>{kWdgStateFatalError, kWdgStateFatalError}));
  MessageLoop::Current().PumpMessages();
  EXPECT_TRUE(core->IsShutdownDone());
  EXPECT_FALSE(a->IsActive());
  EXPECT_EQ(core->endThread, std::this_thread::get_id());
  EXPECT_EQ(guardian.EndCodes().size(), 2u);
  EXPECT_EQ(MessageLoop::Current().Run(), 0);  // one quit
}

TEST_F(VcamInitTest, FatalErrorWithoutGuardianOnlySuppressesTheEndMessage) {
  StartCore();
  auto source = AddSource(true);
  for (int i = 0; i < 6; ++i) core->CountException();  // only wraps
  source->NotifyFatal();
  MessageLoop::Current().PumpMessages();
  EXPECT_FALSE(core->IsTerminating());
  EXPECT_TRUE(source->IsActive());
  EXPECT_FALSE(lines.HasStarting("Vistrel se restartuje"));
  core->CloseOnce();
  EXPECT_TRUE(TextLogHas("Guardian fatal error shutdown - message suppressed"));
}

// ---- Sources, uixes and the hidden window ------------------------------------------------------

TEST_F(VcamInitTest, RemoteCamerasGetTransientUixesInOrder) {
  StartCore();
  auto source = std::make_shared<TTestVideoSource>(sources, clock, 0);
  std::vector<TTestCamera*> cameras;
  for (bool remote : {true, false, true, false}) {
    source->cameras.push_back(remote ? std::make_unique<RemoteCamera>(clock) : std::make_unique<TTestCamera>(clock));
    source->AttachCamera(source->cameras.back().get());
    cameras.push_back(source->cameras.back().get());
  }
  sources->AddSource(source);
  EXPECT_EQ(static_cast<uint32_t>(cameras[0]->GetUix()), 0x60000000u);
  EXPECT_EQ(cameras[1]->GetUix(), 1);
  EXPECT_EQ(static_cast<uint32_t>(cameras[2]->GetUix()), 0x60000001u);
  EXPECT_EQ(cameras[3]->GetUix(), 2);
}

TEST_F(VcamInitTest, SourceAndCameraEventsReachTheWindows) {
  std::vector<int32_t> sourceCodes;
  std::vector<int32_t> cameraUixes;
  core = std::make_unique<TestCore>(Env());
  core->Start([&](TVideoSource*, int32_t code) { sourceCodes.push_back(code); },
              [&](TVideoSource*, int32_t, uint32_t uix) { cameraUixes.push_back(static_cast<int32_t>(uix)); }, {}, {},
              {});
  sources = core->SourceManager();
  auto source = AddSource(false);
  EXPECT_EQ(sourceCodes.front(), vseAdded);
  ASSERT_FALSE(cameraUixes.empty());
  EXPECT_EQ(cameraUixes.front(), source->Camera(0)->GetUix());
}

TEST_F(VcamInitTest, SourcesFromDescriptionsOfEachKind) {
  StartCore();
  const uint8_t expected[] = {vskLocal, vskIpCamera, vskKesmar, vskRemoteConsole, vskRelay};
  for (int32_t kind = 0; kind <= 4; ++kind) {
    auto d = std::make_unique<TVdsCheckConnectionPacket>();
    d->Kind = kind;
    d->Host = "host" + std::to_string(kind);
    TVideoSourcePtr s = core->CreateSourceFromDescription(std::move(d));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetSourceKind(), expected[kind]);
    EXPECT_FALSE(s->IsActive());  // not started
  }
  TVdsCheckConnectionPacket other;
  other.Kind = 5;
  EXPECT_EQ(core->CreateSourceFromDescription(other), nullptr);
  EXPECT_EQ(sources->SourceCount(), 5);

  // 1049: built, started and its state saved.
  TVdsCheckConnectionPacket d;
  d.Kind = 2;
  d.Host = "camserver";
  SendMessage(core->Handle(), WM_VCAM_ADDSOURCE, reinterpret_cast<uintptr_t>(&d));
  ASSERT_EQ(sources->SourceCount(), 6);
  TVideoSourcePtr added = sources->GetSource(5);
  EXPECT_EQ(added->GetName(), "camserver");
  EXPECT_TRUE(added->IsActive());
  TIniFile ini(home.File("vistrel.ini"));
  EXPECT_EQ(ini.ReadString("\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDMR", "00000005", "?"), "1");
}

class TestCheck : public TCoreConnectionCheck {
 public:
  TestCheck(bool success, bool flag, std::string text) : success_(success), flag_(flag), text_(std::move(text)) {}
  void Execute() override {
    EXPECT_TRUE(MessageLoop::IsMainThread());
    Success = success_;
    ErrorFlag = flag_;
    ErrorText = text_;
  }

 private:
  bool success_, flag_;
  std::string text_;
};

TEST_F(VcamInitTest, MainThreadRequestsOfTheHiddenWindow) {
  StartCore();
  std::vector<std::string> names;
  std::atomic<bool> sent{false};
  std::thread asker([&] {
    SendMessage(core->Handle(), WM_VCAM_LISTDEVICES, reinterpret_cast<uintptr_t>(&names));
    sent = true;
  });
  vistrel::testing::PumpUntil([&] { return sent.load(); }, 10000);
  asker.join();
  EXPECT_EQ(names, (std::vector<std::string>{"Vistrel Test Pattern", "Vistrel Test Pattern (2)"}));

  struct Case {
    bool success, flag;
    std::string text;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{true, false, "", true},
                                         {false, false, "", false},
                                         {true, true, "", false},
                                         {true, false, "No answer from camera", false}}) {
    TestCheck check(c.success, c.flag, c.text);
    bool ok = false;
    SendMessage(core->Handle(), WM_VCAM_CHECKCONNECTION, reinterpret_cast<uintptr_t>(&check),
                reinterpret_cast<intptr_t>(&ok));
    EXPECT_EQ(ok, c.ok) << c.success << c.flag << c.text;
  }
  EXPECT_TRUE(lines.Has("No answer from camera", claiConnectionWarning));
}

TEST_F(VcamInitTest, EventStoreFailureStopsEveryActiveSourceOnTheMainThread) {
  StartCore();
  auto a = AddSource(true);
  auto b = AddSource(false);
  // The event worker that refused the work is not the main thread.
  std::thread([&] { core->OnEventStoreFailed(); }).join();
  EXPECT_TRUE(a->IsActive());
  MessageLoop::Current().PumpMessages();
  EXPECT_FALSE(a->IsActive());
  EXPECT_EQ(a->Camera(0)->GetConnectState(), 2);  // waits to be restarted
  EXPECT_EQ(b->Camera(0)->GetConnectState(), 0);
  EXPECT_TRUE(TextLogHas(
      "V systému nastaly neočekávané problémy se zpracováním událostí - snímání obrazu kamer bylo zastaveno!"));
}

TEST_F(VcamInitTest, LogInfoListenersGetEveryEntryUntilTheEnd) {
  StartCore();
  int owner = 0;
  std::mutex m;
  std::vector<std::string> entries;  // (the timer threads add their start lines at any time)
  core->AddLogInfoListener(
      [&](void* o, Tdm_vcam_init&, TBaseLogInfo& entry) {
        EXPECT_EQ(o, &owner);
        std::lock_guard<std::mutex> g(m);
        entries.push_back(entry.GetText());
      },
      &owner);
  const auto count = [&](const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    return std::count(entries.begin(), entries.end(), text);
  };
  core->LogMsg("first", claiWarning);
  EXPECT_EQ(count("first"), 1);
  core->Shutdown();
  core->LogMsg("second", claiWarning);
  EXPECT_EQ(count("second"), 0);
}

TEST_F(VcamInitTest, HttpServerStaysStopped) {
  StartCore();
  EXPECT_FALSE(core->HttpServer().IsActive());
  core->CloseOnce();
  EXPECT_FALSE(lines.HasStarting("[HTTP]"));
}

}  // namespace
}  // namespace vistrel
