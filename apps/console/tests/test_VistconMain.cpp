// The console host's parts in-process: its console lines, the hand-over rule, the
// delayed restore of running sources on a manual clock, and the text log's header.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "apps/console/VistconMain.h"
#include "core/base/DateUtils.h"
#include "core/capture/tests/TestVideoSource.h"
#include "core/net/ClientSocket.h"
#include "core/platform/Clock.h"
#include "core/platform/ConsoleControl.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Thread.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::TTestVideoSource;

constexpr uint8_t kTestKind = 2;
// Every field differs from the others, so two swapped fields would show in the text; the one-digit
// values and the 10 ms also prove the padding: 06.05.2024 07:08:09:010.
const TDateTime kNow = EncodeDateTime(2024, 5, 6, 7, 8, 9, 10);

TEST(VistconLogLine, CarriesTheDateWithAFourDigitYearAndMilliseconds) {
  struct Case {
    TDateTime time;
    const char* text;
    const char* line;
  };
  // Each line break character becomes a blank of its own, so the pair "\r\n" leaves two blanks
  // between a and b. An empty text still gets the time and the " - " separator.
  for (const Case& c : {Case{kNow, "Vistrel PID: 7", "06.05.2024 07:08:09:010 - Vistrel PID: 7"},
                        Case{EncodeDateTime(2031, 12, 31, 23, 59, 59, 999), "a\r\nb", "31.12.2031 23:59:59:999 - a  b"},
                        Case{EncodeDateTime(2024, 1, 2, 3, 4, 5, 0), "", "02.01.2024 03:04:05:000 - "}}) {
    EXPECT_EQ(VistconLogLine(c.text, c.time), c.line);
  }
}

// Sends one line of each kind through WriteLogLine, which returns before formatting when the kind
// is claiDebug.
TEST(VistconLogLine, DebugLinesNeverReachTheConsole) {
  std::vector<std::string> out;
  TVistconEnv env;
  env.output = [&](const std::string& line) { out.push_back(line); };
  TVistconMain host(env);
  for (int kind = claiMessage; kind <= claiAlarmFrameSequence; ++kind) {
    host.WriteLogLine("k" + std::to_string(kind), static_cast<TCameraLogAdvancedInfo>(kind), kNow);
  }
  // The kinds run from 0 to claiAlarmFrameSequence, which is one more than that value, so a count
  // equal to it means that exactly one line was dropped. The loop below shows that it was kind 6.
  ASSERT_EQ(out.size(), static_cast<size_t>(claiAlarmFrameSequence));
  for (const std::string& line : out) EXPECT_NE(line, "06.05.2024 07:08:09:010 - k6");
  EXPECT_EQ(out.front(), "06.05.2024 07:08:09:010 - k0");
}

// ShouldHandOver is a pure function of its three arguments, so the table needs neither a lock nor
// a guardian program on disk. The first row alone meets all three conditions; the others break at
// least one.
TEST(VistconHandOver, OnlyAnEmptyCommandLineWithoutGuardianAndWithItsFileHandsOver) {
  struct Case {
    std::vector<std::string> params;
    bool running;
    bool file;
    bool handOver;
  };
  const std::vector<Case> cases = {
      {{}, false, true, true},
      {{}, false, false, false},
      {{}, true, true, false},
      {{"/wg", "/123"}, false, true, false},
      {{"/wg", "/123"}, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldHandOver(c.params, c.running, c.file), c.handOver)
        << c.params.size() << " " << c.running << " " << c.file;
  }
}

// ---- With a core ----------------------------------------------------------------------------

class VistconCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLoop::SetMainThread();
    kinds.Register(kTestKind, TTestVideoSource::Reader(clock, kTestKind));
    // The host comes before any core, because the core's callbacks, set in StartCore and CoreEnv,
    // call into it.
    host = std::make_unique<TVistconMain>(HostEnv());
  }

  // Lines to `out`, the fixed time, the program in the home folder.
  TVistconEnv HostEnv() {
    TVistconEnv env;
    env.output = [this](const std::string& line) {
      // Log lines may come from several threads, so `out` is touched under `lock` here and in the
      // helpers that read it while a core runs.
      std::lock_guard<std::mutex> guard(lock);
      out.push_back(line);
    };
    env.now = [] { return kNow; };
    // The file does not exist unless a test writes it; until then FileModified gives 0 for the
    // time in the text log's header.
    env.programPath = home.File("vtscon");
    env.programDir = home.Path();
    return env;
  }
  void TearDown() override {
    // The core goes first, while the host, the clock and the kinds it points to still live. What
    // it left in the queue is pumped next, and the loop is then run up to a quit of its own, so
    // that the next test on this thread does not inherit old messages.
    core.reset();
    MessageLoop::Current().PumpMessages();
    MessageLoop::Current().PostQuit(0);
    MessageLoop::Current().Run();
  }

  // Does the core part of RunServer without its main loop, its error hooks and SetCoreWindow.
  // Messages therefore move only when a test pumps them, and a control event would not reach this
  // core.
  void StartCore() {
    core = std::make_unique<Tdm_vcam_init>(CoreEnv());
    core->SetStatusCallback([this](const std::string& text, TCameraLogAdvancedInfo kind, TDateTime time) {
      host->WriteLogLine(text, kind, time);
    });
    core->Start({}, {}, {}, {}, {});
  }

  TVcamInitEnv CoreEnv() {
    TVcamInitEnv env;
    // The core, its log module and the log's server share one manual clock, so a single Advance
    // moves time for all three.
    env.clock = &clock;
    env.timerPassMs = 1;
    env.stopTimeoutMs = 3000;
    env.now = [] { return kNow; };
    env.logEnv.clock = &clock;
    env.logEnv.server.clock = &clock;
    env.logEnv.server.stopTimeoutMs = 3000;
    // The machine's own disk may be nearly full: the free-space rule has tests of its own.
    env.logEnv.freeSpacePercent = [](TRecordModule&) { return 50; };
    env.logEnv.server.freeSpacePercent = [](const std::string&) { return 50; };
    // RunServer puts its own function here, so this one serves only the tests that start the core
    // through StartCore.
    env.logEnv.openTextLog = [this](Tdm_vcam_log& module) { host->OpenTextLog(module, *VcamInit()->Config()); };
    env.kinds = &kinds;
    return env;
  }

  // Writes a video-source file of `count` test sources named S0, S1, ...
  void WriteSources(int count) {
    TVideoSourceManager manager(&kinds);
    int32_t uix = 0;
    // Gives the cameras the numbers 1, 2, 3 and so on, unique within the saved file.
    manager.SetOnNewCameraUix([&uix](TVideoSource*, TCommonCamera*) { return ++uix; });
    for (int i = 0; i < count; ++i) {
      auto source = TTestVideoSource::Make(&manager, clock);
      source->SetName("S" + std::to_string(i));
      manager.AddSource(source);
    }
    manager.SaveToFile(home.File("vistrel.vds"));
  }

  // Moves the manual clock and waits, for up to 10 real seconds, until the timer module has made
  // two passes. One pass may already have been under way when the clock moved; the second surely
  // sees the new time. Pumping then runs what was posted to this thread.
  void Step(int64_t ms) {
    clock.Advance(ms);
    EXPECT_TRUE(core->TimerModule1()->WaitPasses(2, 10000));
    MessageLoop::Current().PumpMessages();
  }

  bool Printed(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    for (const std::string& line : out) {
      // The prefix has 26 characters: 10 for the date, a blank, 12 for the time with milliseconds
      // and 3 for " - ". The size check comes first because substr throws when the start lies past
      // the end. The rest must match in full, not just contain the text.
      if (line.size() >= 26 && line.substr(26) == text) return true;
    }
    return false;
  }

  bool Active(const std::string& name) {
    TVideoSourceManager* sources = core->SourceManager();
    for (int i = 0; i < sources->SourceCount(); ++i) {
      TVideoSourcePtr s = sources->GetSource(i);
      if (s->GetName() == name) return s->IsActive();
    }
    // An unknown name fails the test by itself; otherwise an EXPECT_FALSE(Active(...)) would pass
    // for a source that was never loaded.
    ADD_FAILURE() << "no source " << name;
    return false;
  }

  // The order of these members matters. The folder comes first because the environment settings
  // below take its path, and destruction runs backwards, so the core and the host go before the
  // clock, the kinds, the lock and the lines they use.
  TempDir home;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  ScopedEnv runEnv{"XDG_RUNTIME_DIR", home.Path()};
  ScopedEnv configEnv{"XDG_CONFIG_HOME", home.Path()};
  ManualClock clock;
  TVideoSourceKinds kinds;
  std::mutex lock;
  std::vector<std::string> out;
  std::unique_ptr<TVistconMain> host;
  std::unique_ptr<Tdm_vcam_init> core;
};

// Of the six entries only 00000000 and 00000002 name an existing source with the value 1. The
// entry 00000009 has no source, 00000001 is 0, "x" is no number and 00000003 has no usable value.
TEST_F(VistconCoreTest, RunningSourcesStartOneByOneWithTheirTimersAndLines) {
  WriteSources(4);
  // A source that no longer exists first: it neither schedules nor shifts the others.
  testing::WriteFileBytes(home.File("vistrel.ini"),
                          "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDMR]\r\n"
                          "00000009=1\r\n00000000=1\r\n00000001=0\r\n00000002=1\r\nx=1\r\n00000003=abc\r\n");
  StartCore();
  host->RestoreDesktop(*core);

  EXPECT_EQ(core->SourceManager()->SourceCount(), 4);
  Tdm_threadtimer* timers = core->TimerModule1();
  // The first timer has the id 4096 and the next one 1000 more, 5096. Their delays are 5000 ms and
  // 5000 + 2000 = 7000 ms, which the lines show as 5 and 7 seconds. A third timer would be 6096; a
  // negative index means that there is none.
  EXPECT_GE(timers->IndexOfTimer(4096), 0);
  EXPECT_GE(timers->IndexOfTimer(5096), 0);
  EXPECT_LT(timers->IndexOfTimer(6096), 0);
  EXPECT_TRUE(Printed("VDS S0 bude spuštěn za 5 sec."));
  EXPECT_TRUE(Printed("VDS S2 bude spuštěn za 7 sec."));
  EXPECT_FALSE(Printed("VDS S1 bude spuštěn za 7 sec."));

  // A timer ends once its time has passed.
  Step(5000);
  EXPECT_FALSE(Active("S0"));
  Step(1);
  EXPECT_TRUE(Active("S0"));
  EXPECT_FALSE(Active("S2"));
  // The clock now stands at 5000 + 1 + 2000 = 7001 ms, just past the 7000 ms of S2.
  Step(2000);
  EXPECT_TRUE(Active("S2"));
  EXPECT_FALSE(Active("S1"));
  EXPECT_FALSE(Active("S3"));
  // The timers are one-shot: both are gone after they have fired.
  EXPECT_LT(timers->IndexOfTimer(4096), 0);
  EXPECT_LT(timers->IndexOfTimer(5096), 0);
}

TEST_F(VistconCoreTest, ASourceRemovedBeforeItsDelayedStartIsNotTouched) {
  WriteSources(2);
  testing::WriteFileBytes(home.File("vistrel.ini"),
                          "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDMR]\r\n00000000=1\r\n00000001=1\r\n");
  StartCore();
  host->RestoreDesktop(*core);
  TVideoSourceManager* sources = core->SourceManager();
  // This shared pointer keeps the object alive after its removal, so that its state can still be
  // read below.
  TVideoSourcePtr first = sources->GetSource(0);
  first->Free();
  sources->RemoveSource(first.get());
  Step(5001);
  // The timer of S0 has run out by now, but the callback looks the source up by number at that
  // moment and finds none to start.
  EXPECT_FALSE(first->IsActive());
  Step(2000);
  // The removal must not upset the later timer: S1 still starts at 7001 ms, although it has moved
  // up to the first place in the list.
  EXPECT_TRUE(Active("S1"));
}

TEST_F(VistconCoreTest, AFileCutShortIsLoggedAsAnExceptionAndSchedulesNothing) {
  WriteSources(2);
  std::string bytes = testing::ReadFileBytes(home.File("vistrel.vds"));
  // Three bytes short, the load throws. RestoreDesktop catches that, logs it and skips the
  // scheduling that follows the load, so the entry for source 0 in the settings sets no timer.
  bytes.resize(bytes.size() - 3);
  testing::WriteFileBytes(home.File("vistrel.vds"), bytes);
  testing::WriteFileBytes(home.File("vistrel.ini"),
                          "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_VDMR]\r\n00000000=1\r\n");
  StartCore();
  host->RestoreDesktop(*core);
  bool logged = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const std::string& line : out) logged |= line.find(" - Chyba při obnovení desktopu: ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_LT(core->TimerModule1()->IndexOfTimer(4096), 0);
}

// However the video-source file is damaged, the program's load keeps it: the next
// save (every source start saves) goes beside it, and one line names the file and
// what was wrong.
TEST_F(VistconCoreTest, ADamagedSourceFileIsKeptAndOneLineNamesTheFileAndTheFault) {
  WriteSources(2);
  const std::string good = testing::ReadFileBytes(home.File("vistrel.vds"));
  std::string badLength = good;
  badLength[12] = '\x7F';  // the first source's name length: far past the end
  struct Case {
    const char* what;
    std::string bytes;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"cut short", good.substr(0, good.size() - 3), " at byte "},
      {"garbage", std::string(40, 'g'), "bad magic"},
      {"empty", "", "the file is empty"},
      {"bad string length", badLength, " at byte "},
  };
  const std::string file = home.File("vistrel.vds");
  for (const Case& c : cases) {
    testing::WriteFileBytes(file, c.bytes);
    // A ".new" file left by the previous case would satisfy the check below without any save in
    // this one; the old lines are cleared for the same reason.
    std::filesystem::remove(file + ".new");
    {
      std::lock_guard<std::mutex> guard(lock);
      out.clear();
    }
    StartCore();
    host->RestoreDesktop(*core);
    core->SaveSourceStates(nullptr);
    EXPECT_EQ(testing::ReadFileBytes(file), c.bytes) << c.what;
    EXPECT_TRUE(std::filesystem::exists(file + ".new")) << c.what;
    // Counted rather than just looked for, so that a fault reported twice fails too. A line counts
    // only when it holds the quoted path, the expected fault and the Czech message together.
    int lines = 0;
    {
      std::lock_guard<std::mutex> guard(lock);
      for (const std::string& line : out) {
        if (line.find("\"" + file + "\"") != std::string::npos && line.find(c.fault) != std::string::npos &&
            line.find("Chyba při čtení interního nastavení kamer") != std::string::npos)
          ++lines;
      }
    }
    EXPECT_EQ(lines, 1) << c.what;
    // Freed before the next round because StartCore builds the new core before the assignment
    // would release the old one, and two would then exist at once.
    core.reset();
    MessageLoop::Current().PumpMessages();
  }
}

TEST_F(VistconCoreTest, TheTextLogGetsTheHeaderOncePerFile) {
  // The program file's time, with milliseconds.
  testing::WriteFileBytes(home.File("vtscon"), "x");
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so 10 is November. With tm_isdst at -1
  // mktime settles summer time itself. It reads local time and FileModified converts back to local
  // time, so the result does not depend on the time zone.
  tm.tm_year = 2023 - 1900;
  tm.tm_mon = 10;
  tm.tm_mday = 14;
  tm.tm_hour = 15;
  tm.tm_min = 16;
  tm.tm_sec = 17;
  tm.tm_isdst = -1;
  // The first entry is the access time, the second the modification time that the header shows.
  // 250000000 ns are 250 ms, hence the ".250" at its end.
  const timespec times[2] = {{mktime(&tm), 250000000}, {mktime(&tm), 250000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, home.File("vtscon").c_str(), times, 0), 0);

  StartCore();
  // When the text log is opened again with an unchanged path, OpenTextLog finds that path in
  // textLogPath_ and returns before it writes a header.
  core->RestartServers();
  const std::string log = testing::ReadFileBytes(core->Config()->GetLogFileName());
  const std::string header =
      std::string(80, '-') + "\r\nVistrel - spuštěno 06.05.2024 07:08:09, vtscon: 14.11.2023 15:16:17.250\r\n";
  EXPECT_EQ(log.substr(0, header.size()), header);
  // The search starts behind the first header, so any hit is a second one.
  EXPECT_EQ(log.find("Vistrel - spuštěno", header.size()), std::string::npos) << log;
}

TEST_F(VistconCoreTest, AnIdleServerSleepsUntilItsCoreHasStopped) {
  // The whole program body without a camera: once it serves, its main loop wakes only
  // for the core's own timers (none within a second), then a Ctrl+C ends it at once.
  TVistconEnv env;
  env.output = [this](const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    out.push_back(line);
  };
  env.programDir = home.Path();  // no guardian beside it: the server runs here
  env.coreEnv.logEnv.freeSpacePercent = [](TRecordModule&) { return 50; };
  env.coreEnv.logEnv.server.freeSpacePercent = [](const std::string&) { return 50; };
  // Stays -1 if the watcher never gets to its count, which the lower bound at the end then
  // catches.
  std::atomic<int64_t> wakeUps{-1};
  // RunVistcon holds this thread until the core has stopped, so waiting, counting and closing need
  // a thread of their own.
  std::thread watcher([&] {
    const auto serving = [&] {
      std::lock_guard<std::mutex> guard(lock);
      for (const std::string& line : out)
        if (line.find("Vistrel PID: ") != std::string::npos) return true;
      return false;
    };
    // Waits at most 6000 times 10 ms, one minute, and then goes on regardless, so the close is
    // still sent and RunVistcon can return. A close sent before the core's window exists is kept
    // for it.
    for (int i = 0; i < 6000 && !serving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    MessageLoop* main = MessageLoop::Main();
    const uint64_t before = main->WakeUps();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the idle period counted
    wakeUps = static_cast<int64_t>(main->WakeUps() - before);
    VistconCtrlHandler(CTRL_C_EVENT);
  });
  EXPECT_EQ(RunVistcon({}, env), 0);
  // Joined before the checks: the watcher uses `lock` and `out` and writes the count they read.
  watcher.join();
  // A loop that looked at the end flag every 5 ms came back about 200 times.
  EXPECT_GE(wakeUps.load(), 0);
  EXPECT_LE(wakeUps.load(), 10);
  EXPECT_TRUE(Printed("VISTCON succesfully done."));
}

TEST_F(VistconCoreTest, ErrorsThatEscapeAHandlerAThreadOrASocketAreShownAsTheFixedTexts) {
  TVistconEnv env = HostEnv();
  env.coreEnv = CoreEnv();
  env.coreEnv.logEnv.openTextLog = nullptr;  // the program's own
  auto printedCount = [this](const std::string& text) {
    std::lock_guard<std::mutex> guard(lock);
    return std::count_if(out.begin(), out.end(),
                         [&](const std::string& l) { return l.size() >= 26 && l.substr(26) == text; });
  };
  // A handler that fails, a thread body that fails and a socket error nobody takes,
  // all while the server runs; the server is closed once the three have been shown.
  constexpr uint32_t kFail = 0x500;
  testing::NoListenerPort closedPort;
  TClientSocket socket;
  std::shared_ptr<TFunctionThread> thread;
  MessageTarget target([&](TMessage& m) -> intptr_t {
    if (m.msg == kFail) {
      // The thread is started before the throw, which ends the handler; one message thus produces
      // both program errors.
      thread = TFunctionThread::StartNew("Boom", [](TThread&) { throw Exception("thread boom"); });
      throw Exception("handler boom");
    }
    // Checked every 10 ms. The program text is due twice, from the handler and the thread, and the
    // socket text once. The timer is killed before the close is asked for, so later ticks do not
    // ask again.
    if (m.msg == WM_TIMER && printedCount(kVistconProgramError) >= 2 && printedCount(kVistconSocketError) >= 1) {
      KillTimer(m.target, 1);
      VistconCtrlHandler(CTRL_C_EVENT);
    }
    return 0;
  });
  // The message and the timer are set up before the server exists and wait for its main loop to
  // handle them. RunServer installs the error hook before it creates the core, so the hook is in
  // place by then.
  PostMessage(target.Handle(), kFail);
  SetTimer(target.Handle(), 1, 10);
  socket.SetHost("127.0.0.1");
  socket.SetPort(closedPort.Port());
  socket.Open();
  // Any argument rules out the hand-over, so the server runs in this process.
  EXPECT_EQ(RunVistcon({"/stay"}, env), 0);
  thread->Stop();
  EXPECT_EQ(printedCount(kVistconProgramError), 2);
  EXPECT_EQ(printedCount(kVistconSocketError), 1);
  EXPECT_EQ(printedCount("VISTCON succesfully done."), 1);
  {
    std::lock_guard<std::mutex> guard(lock);
    // The error's own text stays off the console.
    for (const std::string& line : out) EXPECT_EQ(line.find("boom"), std::string::npos) << line;
  }
  // The text log keeps it beside the fixed text.
  std::string logs;
  // The log's name comes from the configuration, so all the .log files of the folder are read
  // together.
  for (const auto& entry : std::filesystem::directory_iterator(home.Path())) {
    if (entry.path().extension() == ".log") logs += testing::ReadFileBytes(entry.path().string());
  }
  // HandleClassesException joins the fixed text and the detail with ": ". Here the detail names
  // the message number; for the thread it starts with the thread's name, Boom.
  EXPECT_NE(logs.find(std::string(kVistconProgramError) + ": Message 0x500: handler boom\r\n"), std::string::npos)
      << logs;
  EXPECT_NE(logs.find(std::string(kVistconProgramError) + ": Boom: thread boom\r\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find(std::string(kVistconSocketError) + ": Client socket: "), std::string::npos) << logs;
}

TEST_F(VistconCoreTest, ATextLogThatCannotBeOpenedRaisesTheSystemError) {
  // No core: nothing else writes to the log meanwhile.
  TVRavUvefig config;
  Tdm_vcam_log module;
  // The day's log in another folder, where a folder stands in its place.
  config.WriteString("RK_VTS_LDR", home.File("logs"));
  const std::string path = config.GetLogFileName();
  // Stops here if the setting did not move the log, since the next step creates a folder at
  // exactly this path.
  ASSERT_NE(path.find("/logs/"), std::string::npos) << path;
  std::filesystem::create_directories(path);
  // Even appending an empty string has to open the file, which fails on a folder. The error leaves
  // OpenTextLog before textLogPath_ is set and before a header line reaches the module, so a later
  // call would try again.
  const std::string error = testing::ErrorMessageOf([&] { host->OpenTextLog(module, config); });
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
}

}  // namespace
}  // namespace vistrel
