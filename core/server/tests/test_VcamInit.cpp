#include "core/server/VcamInit.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/IniFile.h"
#include <cstring>
#include "core/capture/CommonCamera.h"
#include "core/platform/Process.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::ScopedEnv;
using testing::TempDir;

// ---- Stand-ins of the log module and the source manager ------------------------------------

struct LogLine {
  std::string text;
  std::string camera;
  TCameraLogAdvancedInfo kind;
};

class FakeLog : public ICoreLogModule {
 public:
  void Setup(TVRavUvefig&, TCameraLogCallback lineCallback, std::function<void()> eventStoreFailed) override {
    Call("Setup");
    line_ = std::move(lineCallback);
    failed = std::move(eventStoreFailed);
  }
  void SetOnLogInfo(TCoreLogInfoCallback callback) override { logInfo = std::move(callback); }
  void OpenTextLog() override { Call("OpenTextLog"); }
  void AddLogText(const std::string& text, bool) override {
    std::lock_guard<std::mutex> g(m);
    texts.push_back(text);
  }
  void AddLogMsg(const std::string& text, const std::string& camera, TDateTime, TCameraLogAdvancedInfo kind) override {
    {
      std::lock_guard<std::mutex> g(m);
      lines.push_back({text, camera, kind});
    }
    if (line_) line_(nullptr, camera.empty() ? text : "[" + camera + "] - " + text, kind);
  }
  void AddCameraInfo(const TBaseLogInfo&) override { Call("AddCameraInfo"); }
  void CloseRecordFiles() override { Call("CloseRecordFiles"); }
  void StopRecording() override { Call("StopRecording"); }
  void StopTextLog() override { Call("StopTextLog"); }
  void ResetRememberedTexts() override { Call("ResetRememberedTexts"); }
  void SetMinFreeSpace(int32_t percent) override {
    Call("SetMinFreeSpace " + std::to_string(percent));
    if (onMinFreeSpace) onMinFreeSpace();
  }
  void SetEventFilePassword(const std::string& password) override { Call("SetEventFilePassword " + password); }
  void CloseEventFiles() override { Call("CloseEventFiles"); }
  void DisconnectClients() override { Call("DisconnectClients"); }
  void StopQueryThread() override { Call("StopQueryThread"); }
  void StartDestroy() override { Call("StartDestroy"); }

  void Call(const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(what);
  }
  int CountCalls(const std::string& what) {
    std::lock_guard<std::mutex> g(m);
    return static_cast<int>(std::count(calls.begin(), calls.end(), what));
  }
  bool HasLine(const std::string& text, TCameraLogAdvancedInfo kind) {
    std::lock_guard<std::mutex> g(m);
    return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) { return l.text == text && l.kind == kind; });
  }
  bool HasLineStarting(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m);
    return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) { return l.text.rfind(prefix, 0) == 0; });
  }
  bool HasText(const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  std::mutex m;
  std::vector<std::string> calls;
  std::vector<LogLine> lines;
  std::vector<std::string> texts;
  TCoreLogInfoCallback logInfo;
  std::function<void()> failed;
  std::function<void()> onMinFreeSpace;

 private:
  TCameraLogCallback line_;
};

struct FakeSource {
  int32_t kind = 0;
  std::string host;
  bool active = false;
  int32_t errors = 0;
  std::vector<std::string> stops;  // "detach,mode,delay"
};

TVideoSource* AsSource(FakeSource* s) { return reinterpret_cast<TVideoSource*>(s); }
FakeSource* AsFake(TVideoSource* s) { return reinterpret_cast<FakeSource*>(s); }

class FakeSources : public ICoreSourceManager {
 public:
  ~FakeSources() override {
    for (FakeSource* s : sources) delete s;
  }
  void SetCallbacks(const TCoreSourceManagerCallbacks& c) override { callbacks = c; }
  void SaveToStream(TStream& stream) override {
    std::lock_guard<std::mutex> g(m);
    const std::string bytes = "VDS" + std::to_string(sources.size());
    stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
  std::vector<TVideoSource*> Sources() override {
    std::lock_guard<std::mutex> g(m);
    std::vector<TVideoSource*> list;
    for (FakeSource* s : sources) list.push_back(AsSource(s));
    return list;
  }
  bool IsSourceActive(TVideoSource* s) override { return AsFake(s)->active; }
  std::string SourceNumberText(TVideoSource* s) override {
    std::lock_guard<std::mutex> g(m);
    const auto it = std::find(sources.begin(), sources.end(), AsFake(s));
    return PadLeft(std::to_string(it - sources.begin()), 8, '0');
  }
  void StartSource(TVideoSource* s) override { AsFake(s)->active = true; }
  void StopSource(TVideoSource* s, bool detach, int32_t mode, int32_t delay) override {
    AsFake(s)->active = false;
    AsFake(s)->stops.push_back(std::to_string(detach) + "," + std::to_string(mode) + "," + std::to_string(delay));
  }
  void AddSource(TVideoSource* s) override {
    std::lock_guard<std::mutex> g(m);
    sources.push_back(AsFake(s));
  }
  void PeriodicCheck() override { ++periodicChecks; }
  void StopAll() override {
    ++stopAlls;
    if (onStopAll) onStopAll();
  }
  int32_t MinActiveErrorCount() override {
    std::lock_guard<std::mutex> g(m);
    int32_t least = 10;
    bool any = false;
    for (FakeSource* s : sources) {
      if (!s->active) continue;
      any = true;
      least = std::min(least, s->errors);
    }
    return any ? least : 0;
  }
  void SetForcedRecording(bool on) override { forced.push_back(on); }

  FakeSource* Add(bool active, int32_t errors = 0) {
    auto* s = new FakeSource;
    s->active = active;
    s->errors = errors;
    AddSource(AsSource(s));
    return s;
  }

  std::mutex m;
  std::vector<FakeSource*> sources;
  TCoreSourceManagerCallbacks callbacks;
  std::atomic<int> periodicChecks{0};
  std::atomic<int> stopAlls{0};
  std::function<void()> onStopAll;
  std::vector<bool> forced;
};

class FakeSupply : public TPowerSupply {
 public:
  TPowerStatus ReadStatus() override { return {}; }
};

class TestCamera : public TCommonCamera {
 public:
  explicit TestCamera(int32_t origin) : origin_(origin) {}
  const std::type_info& GetCameraClass() const override { return typeid(TestCamera); }
  TDateTime GetFrameTime() override { return 0; }
  void ResetFrame() override {}
  bool HasJpegFrame() override { return false; }
  int32_t GetOriginKind() override { return origin_; }

 private:
  int32_t origin_;
};

// A core whose remote-console plug points are watched.
class TestCore : public Tdm_vcam_init {
 public:
  using Tdm_vcam_init::Tdm_vcam_init;
  ~TestCore() override = default;
  bool rwcActive = false;
  std::vector<int32_t> setups;
  std::string login, password;
  int rlyInits = 0;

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
  void InitializeRlyClient() override { ++rlyInits; }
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

int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// ---- The fixture --------------------------------------------------------------------------

const TDateTime kNow = EncodeDateTime(2024, 5, 6, 7, 8, 9, 10);
// 2024-05-06 is day 45418 of TDateTime; the stamp counts days from 0001-01-01 as day 1.
constexpr int64_t kNowStamp = (45418LL + 693594LL) * 86400000LL + ((7 * 3600 + 8 * 60 + 9) * 1000LL + 10);

class VcamInitTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageLoop::SetMainThread(); }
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
    TVcamInitEnv env;
    env.clock = &clock;
    env.timerPassMs = 1;
    env.stopTimeoutMs = 3000;
    env.params = std::move(params);
    env.linkHandle = kCoreLink;
    env.guardianSendTimeoutMs = 5000;
    env.workingSet = [this] { return workingSet; };
    env.now = [] { return kNow; };
    env.powerSupply = std::make_shared<FakeSupply>();
    env.createLogModule = [this] {
      auto l = std::make_unique<FakeLog>();
      log = l.get();
      return l;
    };
    env.createSourceManager = [this] {
      auto s = std::make_unique<FakeSources>();
      sources = s.get();
      return s;
    };
    env.createSource = [](const TVdsCheckConnectionPacket& d) {
      auto* s = new FakeSource;
      s->kind = d.Kind;
      s->host = d.Host;
      return AsSource(s);
    };
    env.listDevices = [] { return std::vector<std::string>{"Vistrel Test Pattern", "Vistrel Test Pattern (2)"}; };
    return env;
  }

  void StartCore(std::vector<std::string> params = {}) {
    core = std::make_unique<TestCore>(Env(std::move(params)));
    core->Start({}, {}, {}, {}, {});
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

  TempDir home;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ScopedEnv runEnv{"XDG_RUNTIME_DIR", home.Path()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", home.Path()};
  ManualClock clock;
  uint64_t workingSet = 123456789;
  FakeLog* log = nullptr;
  FakeSources* sources = nullptr;
  std::unique_ptr<TestCore> core;
};

// ---- Start and end as a whole --------------------------------------------------------------

TEST_F(VcamInitTest, StartsAndStopsAsAWholeLeavingNoThreadOrFile) {
  const int tasksBefore = CountEntries("/proc/self/task");
  const int fdsBefore = CountEntries("/proc/self/fd");
  {
    FakeGuardian guardian;
    StartCore({"/wg", "/" + std::to_string(kGuardianHandle)});
    EXPECT_EQ(VcamInit(), core.get());
    sources->Add(true);
    sources->Add(false);
    ASSERT_NE(core->CoreBgd(), nullptr);
    EXPECT_EQ(core->CoreBgd()->StoredName(), "[COREBGD]");
    EXPECT_EQ(core->CoreRepBgd()->StoredName(), "[COREREPBGD]");
    EXPECT_GE(core->TimerModule1()->IndexOfTimer(kVcamTimerCleaning), 0);
    EXPECT_GE(core->TimerModule1()->IndexOfTimer(kVcamTimerSourceCheck), 0);
    EXPECT_GE(core->TimerModule2()->IndexOfTimer(kVcamTimerGuardian), 0);
    EXPECT_TRUE(log->HasLine("Vistrel PID: " + std::to_string(CurrentProcessId()), claiMessage));
    EXPECT_EQ(log->CountCalls("Setup"), 1);
    EXPECT_EQ(log->CountCalls("OpenTextLog"), 1);  // the configuration at the start

    core->CloseOnce();
    EXPECT_TRUE(core->IsTerminating());
    EXPECT_TRUE(core->IsShutdownDone());
    EXPECT_EQ(core->TimerModule1()->IndexOfTimer(kVcamTimerSourceCheck), -1);
    EXPECT_FALSE(core->TimerModule1()->ThreadRunning());
    EXPECT_FALSE(core->TimerModule2()->ThreadRunning());
    EXPECT_TRUE(core->CoreBgd()->IsShutDown());
    EXPECT_FALSE(core->CoreBgd()->WorkerRunning());
    EXPECT_EQ(sources->stopAlls.load(), 1);
    EXPECT_EQ(sources->sources[0]->stops, std::vector<std::string>{"0,0,10000"});
    EXPECT_TRUE(sources->sources[1]->stops.empty());  // was not active
    for (const char* c : {"StopRecording", "StartDestroy", "DisconnectClients", "StopQueryThread", "CloseEventFiles",
                          "StopTextLog"}) {
      EXPECT_GE(log->CountCalls(c), 1) << c;
    }
    EXPECT_TRUE(log->HasText("Started from guardian - message will send"));
    EXPECT_EQ(guardian.EndCodes(), std::vector<int32_t>{kWdgStateNormalEnd});
    // The quit went to the main loop.
    EXPECT_EQ(MessageLoop::Current().Run(), 0);

    // A second close does nothing.
    core->CloseOnce();
    EXPECT_EQ(sources->stopAlls.load(), 1);
    EXPECT_EQ(guardian.EndCodes().size(), 1u);
    core.reset();
  }
  EXPECT_EQ(VcamInit(), nullptr);
  EXPECT_EQ(CountEntries("/proc/self/task"), tasksBefore);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fdsBefore);
}

TEST_F(VcamInitTest, SaveSourceStatesWritesTheSourceFileAndTheRunningStates) {
  StartCore();
  sources->Add(true);
  FakeSource* second = sources->Add(false);
  core->SaveSourceStates(nullptr);
  EXPECT_EQ(testing::ReadFileBytes(home.File("vistrel.vds")), "VDS2");
  TIniFile ini(home.File("vistrel.ini"));
  const std::string section = "\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDMR";
  EXPECT_EQ(ini.ReadString(section, "00000000", "?"), "1");
  EXPECT_EQ(ini.ReadString(section, "00000001", "?"), "0");

  // One source: only its key changes.
  second->active = true;
  sources->Add(false);
  sources->callbacks.saveState(AsSource(second), 0);
  EXPECT_EQ(testing::ReadFileBytes(home.File("vistrel.vds")), "VDS3");
  EXPECT_EQ(ini.ReadString(section, "00000001", "?"), "1");
  EXPECT_EQ(ini.ReadString(section, "00000002", "?"), "?");

  TMemoryStream stream;
  stream.WriteBuffer("old", 3);
  core->LoadVideoSourceFile(stream);
  EXPECT_EQ(std::string(stream.Bytes().begin(), stream.Bytes().end()), "VDS3");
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
  std::vector<int32_t> codes;
  int owner = 0;
  core->AddBroadcastListener([&](void* o, Tdm_vcam_init& c, int32_t code) {
    EXPECT_EQ(o, &owner);
    EXPECT_EQ(&c, core.get());
    codes.push_back(code);
  }, &owner);
  EXPECT_EQ(sources->forced, std::vector<bool>{false});
  EXPECT_TRUE(core->setups.empty());

  TVRavUvefig& config = *core->Config();
  config.WriteBool("RK_VTS_FRE", true);
  config.WriteBool("RK_VTS_CEB", true);
  config.WriteScrambled("RK_VTS_CLO", "admin");
  config.WriteScrambled("RK_VTS_CPD", "s3cret");
  config.WriteScrambled("RK_VTS_FSPS", "events");
  config.WriteInteger("RK_VTS_RWCPORT", 6001);
  config.WriteInteger("RK_VTS_MHS", 7);
  config.Reload();
  MessageLoop::Current().PumpMessages();

  EXPECT_EQ(codes, std::vector<int32_t>{kVcamBroadcastConfigChanged});
  EXPECT_EQ(sources->forced, (std::vector<bool>{false, true}));
  EXPECT_EQ(core->setups, std::vector<int32_t>{6001});
  EXPECT_EQ(core->login, "admin");
  EXPECT_EQ(core->password, "s3cret");
  EXPECT_EQ(core->rlyInits, 2);
  EXPECT_EQ(log->CountCalls("SetMinFreeSpace 7"), 1);
  EXPECT_EQ(log->CountCalls("SetEventFilePassword events"), 1);
  EXPECT_EQ(log->CountCalls("CloseRecordFiles"), 2);
  EXPECT_EQ(log->CountCalls("OpenTextLog"), 2);
  EXPECT_EQ(log->CountCalls("ResetRememberedTexts"), 2);

  // Switched off: the running server is deactivated and says so.
  config.WriteBool("RK_VTS_CEB", false);
  config.Reload();
  MessageLoop::Current().PumpMessages();
  EXPECT_FALSE(core->rwcActive);
  EXPECT_TRUE(log->HasLine("[RWC] - Běh serveru ukončen", claiMessage));
  EXPECT_EQ(core->setups.size(), 1u);

  // The language follows the configuration.
  config.SetLanguage(1);
  config.Reload();
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(core->GetText(VCAMTXT_SERVERDISABLED), "Server disabled");
  config.SetLanguage(0);

  core->RemoveBroadcastListener(&owner);
  PostMessage(core->Handle(), WM_VCAM_BROADCAST, kVcamBroadcastCleaningDone);
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(codes.size(), 3u);
}

TEST_F(VcamInitTest, ConfigurationChangeDuringTheConfigurationIsIgnored) {
  StartCore();
  int nested = 0;
  log->onMinFreeSpace = [&] {
    // The relay set-up pumps messages: a second change arrives meanwhile.
    if (nested++ == 0) {
      core->Config()->Reload();
      MessageLoop::Current().PumpMessages();
    }
  };
  core->Config()->Reload();
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(nested, 1);
  EXPECT_EQ(sources->forced.size(), 2u);  // the start and one change
  // The guard is clear again afterwards.
  core->Config()->Reload();
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(sources->forced.size(), 3u);
}

TEST_F(VcamInitTest, NoBroadcastOrLogLineReachesTheWindowsOnceTerminating) {
  StartCore();
  std::vector<std::string> shown;
  core->SetStatusCallback([&](const std::string& text, TCameraLogAdvancedInfo, TDateTime t) {
    EXPECT_EQ(t, kNow);
    shown.push_back(text);
  });
  int broadcasts = 0;
  core->AddBroadcastListener([&](void*, Tdm_vcam_init&, int32_t) { ++broadcasts; }, &broadcasts);
  core->LogMsg("one", claiMessage);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "one"), 1);
  core->Shutdown();
  core->LogMsg("two", claiMessage);
  PostMessage(core->Handle(), WM_VCAM_BROADCAST, kVcamBroadcastCleaningDone);
  MessageLoop::Current().PumpMessages();
  // (The timer threads' start lines may come at any time before the end.)
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "two"), 0);
  EXPECT_EQ(broadcasts, 0);
  EXPECT_FALSE(core->IsShutdownDone());
  core->StopServices();
  EXPECT_TRUE(core->IsShutdownDone());
}

// ---- Timers ----------------------------------------------------------------------------------

TEST_F(VcamInitTest, SourceCheckRunsEveryFiveSeconds) {
  StartCore();
  Step(0);
  const int first = sources->periodicChecks.load();
  EXPECT_EQ(first, 1);
  Step(4999);
  EXPECT_EQ(sources->periodicChecks.load(), 1);
  Step(1);
  EXPECT_EQ(sources->periodicChecks.load(), 2);
  Step(5000);
  EXPECT_EQ(sources->periodicChecks.load(), 3);
}

TEST_F(VcamInitTest, TimerAndSourceLinesWithoutCameraCarrySys) {
  StartCore();
  sources->callbacks.log(nullptr, nullptr, claiWarning, "source line");
  TestCamera camera(0);
  camera.SetName("Gate");
  sources->callbacks.log(nullptr, &camera, claiDebug, "camera line");
  std::lock_guard<std::mutex> g(log->m);
  const auto has = [&](const std::string& text, const std::string& cam, TCameraLogAdvancedInfo kind) {
    return std::any_of(log->lines.begin(), log->lines.end(),
                       [&](const LogLine& l) { return l.text == text && l.camera == cam && l.kind == kind; });
  };
  EXPECT_TRUE(has("source line", "SYS", claiWarning));
  EXPECT_TRUE(has("camera line", "Gate", claiDebug));
}

// ---- Guardian link ---------------------------------------------------------------------------

TEST_F(VcamInitTest, KeepAliveEveryTwentySecondsAsTheRecordSays) {
  FakeGuardian guardian;
  StartCore({"/WG", "/" + std::to_string(kGuardianHandle)});
  EXPECT_TRUE(core->StartedFromGuardian());
  EXPECT_TRUE(log->HasLine("Vistrel spuštěn z guardianu s WID 111", claiMessage));
  Step(0);  // the first keep-alive goes at the first check
  ASSERT_EQ(guardian.Received().size(), 1u);
  const std::string expected = Bytes()
                                   .u32(kCoreLink)
                                   .i32(CurrentProcessId())
                                   .u32(0xFFFFFFFFu)
                                   .i32(1)
                                   .u32(123456789u)
                                   .i64(kNowStamp)
                                   .data();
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
  FakeSource* a = sources->Add(true, 12);
  FakeSource* b = sources->Add(true, 3);
  sources->Add(false, 0);  // an inactive source does not count
  Step(0);
  EXPECT_EQ(guardian.Received().size(), 1u);  // one at 3 errors
  b->errors = 10;
  Step(20000);
  EXPECT_EQ(guardian.Received().size(), 1u);  // both at 10 or more: held back
  a->errors = 9;
  Step(20000);
  EXPECT_EQ(guardian.Received().size(), 2u);
}

TEST_F(VcamInitTest, GuardianSwitchNeedsAValidHandle) {
  const std::vector<std::vector<std::string>> cases = {
      {"/wg", "/0"}, {"/wg"}, {"/wg", "/abc"}, {"/xg", "/111"}, {"/wg", "/-5"}, {"/wg", ""}};
  for (const auto& params : cases) {
    SCOPED_TRACE(params.size() > 1 ? params[1] : "(one parameter)");
    StartCore(params);
    EXPECT_FALSE(core->StartedFromGuardian());
    EXPECT_EQ(core->TimerModule2()->IndexOfTimer(kVcamTimerGuardian), -1);
    EXPECT_FALSE(log->HasLineStarting("Vistrel spuštěn z guardianu"));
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
  EXPECT_TRUE(log->HasLine("WDG request: 4", claiDebug));

  int shows = 0;
  core->SetRestartCallback([&] { ++shows; });
  ASSERT_TRUE(SendCopyData(kCoreLink, 4, request.data(), request.size(), result));
  EXPECT_EQ(result, 1);
  EXPECT_EQ(shows, 1);

  // Another code is only logged.
  request = GuardianRequest(9);
  ASSERT_TRUE(SendCopyData(kCoreLink, 9, request.data(), request.size(), result));
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(log->HasLine("WDG request: 9", claiDebug));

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

TEST_F(VcamInitTest, SixthCountedExceptionRestartsAGuardedServer) {
  FakeGuardian guardian;
  StartCore({"/wg", "/" + std::to_string(kGuardianHandle)});
  for (int i = 0; i < 5; ++i) core->CountException();
  MessageLoop::Current().PumpMessages();
  EXPECT_TRUE(guardian.EndCodes().empty());
  EXPECT_FALSE(core->IsTerminating());

  core->CountException();
  EXPECT_EQ(guardian.EndCodes(), std::vector<int32_t>{kWdgStateFatalError});
  EXPECT_TRUE(log->HasLine("Vistrel se restartuje po neočekávané chybě...", claiWarning));
  MessageLoop::Current().PumpMessages();  // the posted close
  EXPECT_TRUE(core->IsShutdownDone());
  EXPECT_TRUE(log->HasText("Guardian fatal error shutdown - message suppressed"));
  // The end sent no code 2.
  EXPECT_EQ(guardian.EndCodes(), std::vector<int32_t>{kWdgStateFatalError});
}

TEST_F(VcamInitTest, FatalErrorOfASourceClosesOnTheMainThreadOnce) {
  FakeGuardian guardian;
  StartCore({"/wg", "/" + std::to_string(kGuardianHandle)});
  Step(0);  // the first keep-alive is out of the way
  std::thread::id endThread;
  sources->onStopAll = [&] { endThread = std::this_thread::get_id(); };
  // Two sources fail at once on their own threads. The main thread serves the sends
  // of the link meanwhile (the guardian's side lives in this process).
  std::atomic<int> done{0};
  std::atomic<bool> terminatingSeen{false};
  auto fail = [&] {
    sources->callbacks.fatal(nullptr);
    if (core->IsTerminating()) terminatingSeen = true;
    ++done;
  };
  std::thread a(fail), b(fail);
  while (done.load() < 2) MessageLoop::Current().WaitServingSends([&] { return done.load() == 2; }, 10);
  a.join();
  b.join();
  // Nothing of the end ran on the failing threads.
  EXPECT_FALSE(terminatingSeen.load());
  EXPECT_FALSE(core->IsTerminating());
  EXPECT_EQ(sources->stopAlls.load(), 0);
  EXPECT_EQ(guardian.EndCodes(), (std::vector<int32_t>{kWdgStateFatalError, kWdgStateFatalError}));
  MessageLoop::Current().PumpMessages();
  EXPECT_TRUE(core->IsShutdownDone());
  EXPECT_EQ(sources->stopAlls.load(), 1);
  EXPECT_EQ(endThread, std::this_thread::get_id());
  EXPECT_EQ(guardian.EndCodes().size(), 2u);
}

TEST_F(VcamInitTest, FatalErrorWithoutGuardianOnlySuppressesTheEndMessage) {
  StartCore();
  for (int i = 0; i < 6; ++i) core->CountException();  // only wraps
  sources->callbacks.fatal(nullptr);
  MessageLoop::Current().PumpMessages();
  EXPECT_FALSE(core->IsTerminating());
  EXPECT_FALSE(log->HasLineStarting("Vistrel se restartuje"));
  core->CloseOnce();
  EXPECT_TRUE(log->HasText("Guardian fatal error shutdown - message suppressed"));
}

// ---- Sources, uixes and the hidden window ------------------------------------------------------

TEST_F(VcamInitTest, RemoteCamerasGetTransientUixesInOrder) {
  StartCore();
  TestCamera remote1(1), remote2(1), local(0);
  EXPECT_EQ(sources->callbacks.newCameraUix(nullptr, &remote1), 0x60000000u);
  EXPECT_EQ(sources->callbacks.newCameraUix(nullptr, &local), 1u);
  EXPECT_EQ(sources->callbacks.newCameraUix(nullptr, &remote2), 0x60000001u);
  EXPECT_EQ(sources->callbacks.newCameraUix(nullptr, &local), 2u);
}

TEST_F(VcamInitTest, CameraChangeReportsTerminatingToTheManager) {
  std::vector<uint32_t> changed;
  core = std::make_unique<TestCore>(Env());
  core->Start({}, [&](TVideoSource*, int32_t, uint32_t uix) { changed.push_back(uix); }, {}, {}, {});
  EXPECT_FALSE(sources->callbacks.cameraChanged(nullptr, 2, 7, false));
  EXPECT_TRUE(sources->callbacks.cameraChanged(nullptr, 2, 8, true));
  core->Shutdown();
  EXPECT_TRUE(sources->callbacks.cameraChanged(nullptr, 2, 9, false));
  EXPECT_EQ(changed, (std::vector<uint32_t>{7, 8, 9}));
}

TEST_F(VcamInitTest, SourcesFromDescriptionsOfEachKind) {
  StartCore();
  for (int32_t kind = 0; kind <= 4; ++kind) {
    auto d = std::make_unique<TVdsCheckConnectionPacket>();
    d->Kind = kind;
    d->Host = "host" + std::to_string(kind);
    TVideoSource* s = core->CreateSourceFromDescription(std::move(d));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(AsFake(s)->kind, kind);
    EXPECT_FALSE(AsFake(s)->active);  // not started
  }
  TVdsCheckConnectionPacket other;
  other.Kind = 5;
  EXPECT_EQ(core->CreateSourceFromDescription(other), nullptr);
  EXPECT_EQ(sources->sources.size(), 5u);

  // 1049: built, started and its state saved.
  TVdsCheckConnectionPacket d;
  d.Kind = 2;
  d.Host = "camserver";
  SendMessage(core->Handle(), WM_VCAM_ADDSOURCE, reinterpret_cast<uintptr_t>(&d));
  ASSERT_EQ(sources->sources.size(), 6u);
  EXPECT_EQ(sources->sources[5]->host, "camserver");
  EXPECT_TRUE(sources->sources[5]->active);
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
  std::thread([&] { SendMessage(core->Handle(), WM_VCAM_LISTDEVICES, reinterpret_cast<uintptr_t>(&names)); }).join();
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
  EXPECT_TRUE(log->HasLine("No answer from camera", claiConnectionWarning));
}

TEST_F(VcamInitTest, EventStoreFailureStopsEveryActiveSource) {
  StartCore();
  FakeSource* a = sources->Add(true);
  FakeSource* b = sources->Add(false);
  log->failed();
  EXPECT_EQ(a->stops, std::vector<std::string>{"0,2,10000"});
  EXPECT_TRUE(b->stops.empty());
  EXPECT_TRUE(log->HasText(
      "V systému nastaly neočekávané problémy se zpracováním událostí - snímání obrazu kamer bylo zastaveno!"));
}

TEST_F(VcamInitTest, LogInfoListenersGetEveryEntryUntilTheEnd) {
  StartCore();
  int owner = 0;
  int entries = 0;
  core->AddLogInfoListener([&](void* o, Tdm_vcam_init&, TBaseLogInfo&) {
    EXPECT_EQ(o, &owner);
    ++entries;
  }, &owner);
  TBaseLogInfo entry;
  log->logInfo(entry);
  EXPECT_EQ(entries, 1);
  core->Shutdown();
  log->logInfo(entry);
  EXPECT_EQ(entries, 1);
}

TEST_F(VcamInitTest, HttpServerStaysStopped) {
  StartCore();
  EXPECT_FALSE(core->HttpServer().IsActive());
  core->CloseOnce();
  EXPECT_FALSE(log->HasLineStarting("[HTTP]"));
}

}  // namespace
}  // namespace vistrel
