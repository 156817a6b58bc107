/*
 * Runs a guardian core against the scripted stub and compares three records of what happened: the
 * stub's event log, the guardian's log file and the lines given to the callback. STUB_PLAN has to
 * be set before the run starts; a comma in it separates the plans of successive stub instances, a
 * plus joins traits of one instance. Silence is measured on a manual clock that moves only by
 * Advance, while start, grace and stop waits pass in real time. The run uses the test's local
 * guardian from another thread, so it has to be joined before that object goes out of scope.
 */
#include "apps/guardian/WdgMain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "GuardianFixture.h"
#include "core/base/VRavUvefig.h"
#include "core/base/WdgStatusRecord.h"
#include "core/platform/CopyData.h"
#include "core/platform/NamedMutex.h"

namespace vistrel {
namespace {

using testing::GuardianTest;
using testing::ScopedEnv;
using testing::StubDir;
using testing::WaitUntil;

std::string Pid(pid_t pid) { return std::to_string(pid); }

TEST_F(GuardianTest, StartsTheProgramWithItsLinkIdAndEndsItThroughTheLink) {
  ScopedEnv plan("STUB_PLAN", "alive");
  Tdm_wdg_main guardian(Options());
  RunGuardian(guardian);
  const pid_t stub = WaitStubStart(1);
  ASSERT_NE(stub, 0);
  // The guardian runs on a thread of this test process, so its link id is the test's own process
  // id.
  const std::string wid = Pid(getpid());
  EXPECT_EQ(guardian.WID(), static_cast<uint32_t>(getpid())) << "the link id is the guardian's process id";
  EXPECT_TRUE(StubEvent("start " + Pid(stub) + " /wg /" + wid)) << "argument vector \"/wg\" \"/<WID>\"";
  // The stub's line "sent 1 <pid> 28 1" stands for a 28-byte record with code 1 that was answered
  // with 1. Waiting for three of them ensures that the guardian knows the program as answering
  // before the stop, which decides between asking and forcing.
  ASSERT_TRUE(WaitAccepted(stub, 3));
  EXPECT_EQ(guardian.ProgramPid(), stub);

  // Stopped while the program answers: it is asked to end and ends by itself.
  ASSERT_TRUE(StopAndJoin());
  EXPECT_TRUE(Result());
  EXPECT_TRUE(StubEvent("request 2 " + wid + " " + wid)) << "the request comes from the guardian, with its WID at +0";
  EXPECT_TRUE(StubEvent("exit " + Pid(stub)));
  EXPECT_TRUE(WaitProcess(stub, 10000)) << "gone";

  // The whole log of one run, in order, with the worker's lines left out because their place among
  // the others varies.
  const std::vector<std::string> expected = {
      std::string(80, '-'),
      "",  // start time, checked below
      "WID: " + wid,
      "*********",
      "Guardin started",
      "Vistrel spuštěn s PID " + Pid(stub) + ": /wg /" + wid,
      "Vistrel WID: " + Pid(stub),
      "Guardin is waiting for Vistrelr " + Pid(stub) + "...",
      "Vistrelr " + Pid(stub) + " successfuly done",
      "Vistrel guardian standardně ukončen",
  };
  std::vector<std::string> texts;
  int workerLines = 0;
  for (const std::string& t : LogTexts()) {
    // The worker's own start and end lines come at moments of its own; they say what
    // happened.
    if (t.find("WDGS") == std::string::npos) {
      texts.push_back(t);
    } else {
      ++workerLines;
      EXPECT_TRUE(std::regex_match(t, std::regex(".*WDGS\\]? - \\S.*"))) << "no text: " << t;
    }
  }
  // How many of the worker's lines there are depends on timing, so one is enough.
  EXPECT_GE(workerLines, 1);
  // Has to end the test on a mismatch: the loop below indexes texts by the size of expected.
  ASSERT_EQ(texts.size(), expected.size()) << ::testing::PrintToString(texts);
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i == 1) {
      EXPECT_TRUE(std::regex_match(
          texts[i], std::regex("Vistrel Guardian CON - spuštěno \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d:\\d\\d:\\d\\d")))
          << texts[i];
    } else {
      EXPECT_EQ(texts[i], expected[i]) << i;
    }
  }
  // Read again with the time stamps, which LogTexts cuts off as a fixed 24 characters: 8 for the
  // date, a space, 12 for the time and 3 for " - ". A stamp of another width would break the text
  // comparisons.
  const std::vector<std::string> lines = testing::FileLines(home.File("guard.log"));
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, std::regex("\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} - .*")))
        << line;
  }
  // The line callback gets every line as written to the file.
  EXPECT_EQ(CallbackLines(), lines);
}

TEST_F(GuardianTest, SilenceOverTheLimitCondemnsTheProgramAndTheNextPassRestartsIt) {
  // The first instance sends one keep-alive and goes silent; its replacement stays alive.
  ScopedEnv plan("STUB_PLAN", "after=1,alive");
  Tdm_wdg_main guardian(Options());
  RunGuardian(guardian);
  const pid_t first = WaitStubStart(1);
  ASSERT_NE(first, 0);
  ASSERT_TRUE(WaitAccepted(first));
  ASSERT_TRUE(WaitPasses(3));

  clock.Advance(60000);  // exactly the limit: not yet
  // Gives the guardian several chances to act at exactly 60000 ms; without these passes the two
  // checks below would prove nothing.
  ASSERT_TRUE(WaitPasses(5));
  EXPECT_TRUE(ProcessExists(first));
  EXPECT_EQ(StubPids().size(), 1u);

  // 60000 + 1 = 60001 ms of silence, the first value over the limit.
  clock.Advance(1);
  const pid_t second = WaitStubStart(2);
  ASSERT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(WaitProcess(first, 10000)) << "gone";
  // The stub writes its exit line only when it ends by itself, so a missing line tells a forced
  // end from a voluntary one.
  EXPECT_FALSE(StubEvent("exit " + Pid(first))) << "terminated, not ended by itself";
  EXPECT_TRUE(Logged("Běh programu Vistrel s PID " + Pid(first) + " byl přerušen"));
  EXPECT_TRUE(Logged("Vistrel spuštěn s PID " + Pid(second) + ": /wg /" + Pid(getpid())));
  ASSERT_TRUE(WaitAccepted(second));
  EXPECT_EQ(guardian.ProgramPid(), second);
  ASSERT_TRUE(StopAndJoin());
  EXPECT_TRUE(StubEvent("exit " + Pid(second)));
}

// Both cases report a fatal error. One program then stays and is ended by force after the grace of
// 1500 ms, the other leaves within it; either way a second instance follows.
TEST_F(GuardianTest, FatalErrorGivesTheProgramTimeToEndThenEndsIt) {
  struct Case {
    const char* plan;
    bool endsItself;
  };
  for (const Case c : {Case{"fatal,alive", false}, Case{"fatalexit,alive", true}}) {
    SCOPED_TRACE(c.plan);
    // The cases share one home folder. A start line left from the previous case would satisfy
    // WaitStubStart(1) at once and return the old process id.
    testing::WriteFileBytes(home.File("stub.log"), "");
    testing::WriteFileBytes(home.File("guard.log"), "");
    ScopedEnv plan("STUB_PLAN", c.plan);
    Tdm_wdg_main guardian(Options());
    RunGuardian(guardian);
    const pid_t first = WaitStubStart(1);
    ASSERT_NE(first, 0);
    // Code 3 is the fatal-error record; the final 1 shows that the guardian accepted it.
    ASSERT_TRUE(WaitStubEvent("sent 3 " + Pid(first) + " 28 1"));
    ASSERT_TRUE(WaitLogged("Neočekávaná chyba v programu Vistrel PID " + Pid(first)));
    if (!c.endsItself) {
      // Still within the grace: nothing is done to it yet.
      ASSERT_TRUE(WaitPasses(5));
      EXPECT_TRUE(ProcessExists(first));
      EXPECT_FALSE(Logged("Běh programu Vistrel s PID " + Pid(first) + " byl přerušen"));
    }
    const pid_t second = WaitStubStart(2);
    ASSERT_NE(second, 0);
    EXPECT_TRUE(WaitProcess(first, 10000)) << "gone";
    // The two traces exclude each other: a forced end leaves the guardian's "byl přerušen" line, a
    // voluntary one the stub's exit line.
    EXPECT_EQ(Logged("Běh programu Vistrel s PID " + Pid(first) + " byl přerušen"), !c.endsItself);
    EXPECT_EQ(StubEvent("exit " + Pid(first)), c.endsItself);
    ASSERT_TRUE(StopAndJoin());
  }
}

// Stopped before the program it just started has taken its instance mutex, the guardian
// still ends that program: it must not run on with nobody watching it.
TEST_F(GuardianTest, StoppedBeforeTheProgramHoldsItsMutexItStillEndsIt) {
  // "late" puts off the taking of the mutex, so the guardian cannot rely on the mutex to learn
  // that its program is running.
  ScopedEnv plan("STUB_PLAN", "late=1000+alive");
  Tdm_wdg_main guardian(Options());
  RunGuardian(guardian);
  const pid_t stub = WaitStubStart(1);
  ASSERT_NE(stub, 0);
  ASSERT_FALSE(guardian.IsMainRunning()) << "the stub waits before it takes the mutex";
  ASSERT_TRUE(StopAndJoin());
  // Checked without a wait: the child has to be gone by the time Run has returned.
  EXPECT_FALSE(ProcessExists(stub)) << "ended and reaped when the guardian ends";
  EXPECT_FALSE(guardian.IsMainRunning());
}

TEST_F(GuardianTest, NormalEndReportedByTheProgramEndsTheGuardianAlone) {
  ScopedEnv plan("STUB_PLAN", "end");
  Tdm_wdg_main guardian(Options());
  RunGuardian(guardian);
  const pid_t stub = WaitStubStart(1);
  ASSERT_NE(stub, 0);
  // The run has to finish by itself before Join is called, because Join calls Stop first and would
  // hide a guardian that kept running.
  ASSERT_TRUE(WaitUntil([&] { return Done(); }));
  Join();
  EXPECT_TRUE(Result());
  EXPECT_TRUE(guardian.IsStopped());
  EXPECT_TRUE(Logged("Vistrel byl standardně ukončen - PID " + Pid(stub)));
  EXPECT_EQ(CountLogged("Guardin is waiting"), 0);
  EXPECT_EQ(CountLogged("Běh programu"), 0);
  // Waited for, because the guardian does not wait for a program that reported its normal end; the
  // exit line may come after Run has returned.
  EXPECT_TRUE(WaitStubEvent("exit " + Pid(stub)));
  EXPECT_EQ(CountStubEvents("request"), 0) << "nothing is sent to a program that ended normally";
  EXPECT_EQ(StubPids().size(), 1u);
}

// The limit is 214748364 bytes unless the setting RK_WDG_WSLIMIT names another, so
// that a larger installation can raise it.
TEST_F(GuardianTest, WorkingSetAboveTheLimitCondemnsTheProgram) {
  struct Case {
    const char* setting;  // nullptr: not set
    const char* ws;
    bool condemned;
    const char* line;  // logged at the start; nullptr: none
  };
  // The limit itself is still allowed and one byte more condemns: 214748364 passes, 214748365 does
  // not. 2147483649 is 2^31 + 1, which would turn negative in a signed 32-bit comparison and slip
  // under the limit. 4294967295 is the largest unsigned 32-bit value, so a setting that high has
  // to be kept whole.
  const Case cases[] = {
      {nullptr, "214748364", false, nullptr},
      {nullptr, "214748365", true, nullptr},
      {nullptr, "2147483649", true, nullptr},
      {"400000000", "400000000", false, "Working-set limit: 400000000 bytes"},
      {"400000000", "400000001", true, "Working-set limit: 400000000 bytes"},
      {"4294967295", "4294967295", false, "Working-set limit: 4294967295 bytes"},
      // A value that is no limit leaves the default in force, and says so.
      {"lots", "214748365", true,
       "RK_WDG_WSLIMIT: invalid value \"lots\", the working-set limit stays 214748364 bytes"},
      {"0", "214748365", true, "RK_WDG_WSLIMIT: invalid value \"0\", the working-set limit stays 214748364 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "-") + " " + c.ws);
    testing::WriteFileBytes(home.File("stub.log"), "");
    testing::WriteFileBytes(home.File("guard.log"), "");
    // The setting of the previous case would otherwise still apply to a case that sets none.
    std::remove(home.File("vistrel.ini").c_str());
    if (c.setting) {
      TVRavUvefig config;  // the home's vistrel.ini
      config.WriteString(RK_WDG_WSLIMIT, c.setting);
    }
    ScopedEnv plan("STUB_PLAN", std::string("ws=") + c.ws + ",alive");
    Tdm_wdg_main guardian(Options());
    RunGuardian(guardian);
    const pid_t first = WaitStubStart(1);
    ASSERT_NE(first, 0);
    // Needs no wait: the limit is reported before the program is started, and the first instance
    // is already up.
    if (c.line) {
      EXPECT_TRUE(Logged(c.line));
    }
    // Exactly one line about the limit when the setting is present, valid or not, and none when
    // the default applies unasked.
    EXPECT_EQ(CountLogged("Working-set limit") + CountLogged("RK_WDG_WSLIMIT"), c.line ? 1 : 0);
    if (c.condemned) {
      const pid_t second = WaitStubStart(2);
      ASSERT_NE(second, 0);
      EXPECT_TRUE(WaitProcess(first, 10000)) << "gone";
      EXPECT_TRUE(Logged(std::string("Not enough memory: ") + c.ws));
      EXPECT_TRUE(Logged("Běh programu Vistrel s PID " + Pid(first) + " byl přerušen"));
    } else {
      // Five accepted records and three more passes give the guardian time to condemn the program,
      // so that its survival means something.
      ASSERT_TRUE(WaitAccepted(first, 5));
      ASSERT_TRUE(WaitPasses(3));
      EXPECT_TRUE(ProcessExists(first));
      EXPECT_EQ(CountLogged("Not enough memory"), 0);
    }
    ASSERT_TRUE(StopAndJoin());
    // The next case's guardian starts only once this case's program is gone.
    ASSERT_TRUE(WaitUntil([&] { return !guardian.IsMainRunning(); }, 30000));
  }
}

// The window's "web pages" command opens the maker's page that the main program's
// setting names, read when asked, so that both programs lead to the same place.
TEST_F(GuardianTest, TheMakersPageIsTheSettingOfTheMainProgram) {
  // The guardian is never run here; the address can be asked for without a run.
  Tdm_wdg_main guardian(Options());
  EXPECT_EQ(guardian.MakerAddress(), kDefaultMakerAddress) << "no setting";
  TVRavUvefig config;  // the home's vistrel.ini
  config.WriteString(RK_VTS_WWW, "https://cameras.example.org/vistrel/");
  EXPECT_EQ(guardian.MakerAddress(), "https://cameras.example.org/vistrel/") << "read when asked";
  // Two spaces, not an empty string: a value of blanks alone counts as no setting.
  config.WriteString(RK_VTS_WWW, "  ");
  EXPECT_EQ(guardian.MakerAddress(), kDefaultMakerAddress) << "a blank setting";
}

TEST_F(GuardianTest, StoppedWhileTheProgramIsSilentEndsItByForce) {
  ScopedEnv plan("STUB_PLAN", "silent");
  TWdgOptions o = Options();
  o.passMs = 600000;  // no pass runs between the clock step and the stop
  Tdm_wdg_main guardian(o);
  RunGuardian(guardian);
  const pid_t stub = WaitStubStart(1);
  ASSERT_NE(stub, 0);
  // The first pass has to be over before the clock moves, or it would see the silence itself and
  // restart the program. With 600000 ms between passes and a join limit of 30000 ms, the stop also
  // has to cut the pause short.
  ASSERT_TRUE(WaitUntil([&] { return guardian.PassCount() >= 1; }));
  clock.Advance(60001);
  ASSERT_TRUE(StopAndJoin());
  EXPECT_TRUE(WaitProcess(stub, 10000)) << "gone";
  EXPECT_EQ(CountStubEvents("request"), 0) << "a silent program is not asked";
  EXPECT_TRUE(Logged("Guardin is waiting for Vistrelr " + Pid(stub) + "..."));
  EXPECT_TRUE(Logged("Běh programu Vistrel s PID " + Pid(stub) + " byl přerušen"));
  // The closing line is the same after a forced end as after a voluntary one.
  EXPECT_TRUE(Logged("Vistrelr " + Pid(stub) + " successfuly done"));
}

TEST_F(GuardianTest, TheWaitForAProgramThatDoesNotEndIsBounded) {
  // The program keeps sending records but ignores the request to end, so it is asked first and
  // ended by force only when stopWaitMs runs out.
  ScopedEnv plan("STUB_PLAN", "alive+ignore");
  TWdgOptions o = Options();
  o.stopWaitMs = 1000;
  Tdm_wdg_main guardian(o);
  RunGuardian(guardian);
  const pid_t stub = WaitStubStart(1);
  ASSERT_NE(stub, 0);
  ASSERT_TRUE(WaitAccepted(stub));
  const int64_t start = MonotonicMs();
  ASSERT_TRUE(StopAndJoin());
  // Real time, as the manual clock stands still here. 900 instead of 1000 leaves some slack for
  // timing; the upper bound is the 30000 ms that StopAndJoin allows.
  EXPECT_GE(MonotonicMs() - start, 900);
  EXPECT_TRUE(StubEvent("request 2 " + Pid(getpid()) + " " + Pid(getpid())));
  EXPECT_TRUE(WaitProcess(stub, 10000)) << "gone";
  EXPECT_TRUE(Logged("Běh programu Vistrel s PID " + Pid(stub) + " byl přerušen"));
  EXPECT_TRUE(Logged("Vistrelr " + Pid(stub) + " successfuly done"));
}

TEST_F(GuardianTest, AnInstanceThatItDidNotStartIsLeftAlone) {
  // Starts as true so that the assertion below passes only if Create reports a new mutex. The
  // handle stays in scope to the end and plays the part of a running program.
  bool exists = true;
  auto running = TNamedMutex::Create("VTSINSTMTX", exists);
  ASSERT_FALSE(exists);
  Tdm_wdg_main guardian(Options());
  RunGuardian(guardian);
  ASSERT_TRUE(WaitUntil([&] { return Done(); }));
  Join();
  // Leaving a foreign instance alone counts as success, unlike the refusal of a second guardian,
  // which makes Run return false.
  EXPECT_TRUE(Result());
  EXPECT_TRUE(Logged("Vistrel guradian je již spuštěný, nelze převzít kontrolu nad procesem"));
  EXPECT_EQ(CountLogged("Guardin started"), 0);
  EXPECT_TRUE(StubPids().empty());
  EXPECT_EQ(guardian.PassCount(), 0u);
  // The guardian object still exists at this point, so the mutex is given back by the end of Run
  // and not by the destructor.
  EXPECT_FALSE(TNamedMutex::Exists("WDGINSTMTX")) << "released at the end";
}

TEST_F(GuardianTest, ASecondGuardianIsRefused) {
  bool exists = true;
  auto first = TNamedMutex::Create("WDGINSTMTX", exists);
  ASSERT_FALSE(exists);
  Tdm_wdg_main guardian(Options());
  RunGuardian(guardian);
  ASSERT_TRUE(WaitUntil([&] { return Done(); }));
  Join();
  EXPECT_FALSE(Result());
  EXPECT_TRUE(StubPids().empty());
  EXPECT_TRUE(testing::FileLines(home.File("guard.log")).empty()) << "the log file is never opened";
  // The refusal reaches the callback alone, as a bare line without a time stamp.
  ASSERT_EQ(CallbackLines().size(), 1u);
  EXPECT_EQ(CallbackLines()[0], "WDGINSTMTX: File exists");
}

TEST_F(GuardianTest, AProgramThatCannotStartEndsTheGuardian) {
  Tdm_wdg_main guardian(Options());
  RunGuardian(guardian, "no-such-program");
  ASSERT_TRUE(WaitUntil([&] { return Done(); }));
  Join();
  EXPECT_FALSE(Result());
  const std::vector<std::string> texts = LogTexts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Vistrel guardian standardně ukončen");
  // Here the callback gets one line more than the file: the file ends with the normal closing
  // line, the callback with the system's error text.
  const std::vector<std::string> lines = CallbackLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("No such file or directory"), std::string::npos) << lines.back();
  EXPECT_EQ(lines.back().find(" - "), std::string::npos) << "the error goes to the callback only, bare";
}

TEST_F(GuardianTest, ShowMainOnlyWithinTwentySecondsOfTheLastRecord) {
  ScopedEnv plan("STUB_PLAN", "after=1");
  Tdm_wdg_main guardian(Options());
  RunGuardian(guardian);
  const pid_t stub = WaitStubStart(1);
  ASSERT_NE(stub, 0);
  ASSERT_TRUE(WaitAccepted(stub));
  ASSERT_TRUE(WaitPasses(2));
  const std::string wid = Pid(getpid());
  // 19999 ms after the only record the request is still sent; one more millisecond makes 20000,
  // and it is not.
  clock.Advance(19999);
  guardian.RequestShowMain();
  ASSERT_TRUE(WaitStubEvent("request 4 " + wid + " " + wid));
  clock.Advance(1);
  guardian.RequestShowMain();
  // Requests run in order: had the second call queued one, it would come before this end.
  ASSERT_TRUE(StopAndJoin());
  // 20000 ms of silence stops the show request but is well below the 60000 ms limit, so the
  // program is still asked to end.
  EXPECT_TRUE(StubEvent("request 2 " + wid + " " + wid));
  EXPECT_EQ(CountStubEvents("request 4"), 1);
  guardian.RequestShowMain();  // stopped: nothing
}

TEST_F(GuardianTest, RecordsAreTakenOnlyWholeAndOnlyFromTheWatchedProgram) {
  // The first record of the program is cut to 27 bytes, then whole ones follow.
  ScopedEnv plan("STUB_PLAN", "short=27+after=3,nolock+after=1");
  Tdm_wdg_main guardian(Options());
  RunGuardian(guardian);
  const pid_t stub = WaitStubStart(1);
  ASSERT_NE(stub, 0);
  ASSERT_TRUE(WaitAccepted(stub, 2));
  EXPECT_TRUE(StubEvent("sent 1 " + Pid(stub) + " 27 0"));
  EXPECT_TRUE(Logged("Keep-alive record refused (PID " + Pid(stub) + "): 27 bytes"));

  // This test program is neither a child of the guardian nor the watched program: a
  // whole, well-formed fatal-error record from it is refused and changes nothing.
  TWdgStatusRecord fake;
  fake.Window = 1;
  fake.ProcessId = 1;
  fake.Code = kWdgStateFatalError;
  // Far above the working-set limit, so a record taken by mistake would show up as a fatal error
  // or as a memory complaint; both are ruled out below.
  fake.WorkingSet = 0xFFFFFFFFu;
  const TWdgStatusBytes bytes = EncodeWdgStatusRecord(fake);
  // Any value but 0, so that the 0 checked below must come from the guardian's answer.
  int32_t result = 7;
  // A refused record still counts as delivered: the call succeeds and the refusal is in the
  // result.
  ASSERT_TRUE(SendCopyData(guardian.WID(), 3, bytes.data(), bytes.size(), result));
  EXPECT_EQ(result, 0);
  // The refusal names the real sender, not the process id 1 that the record claims.
  EXPECT_TRUE(Logged("Keep-alive record refused (PID " + Pid(getpid()) + "): not the watched program"));
  EXPECT_EQ(CountLogged("Neočekávaná chyba"), 0);
  EXPECT_EQ(CountLogged("Not enough memory"), 0);
  EXPECT_EQ(guardian.ProgramPid(), stub);

  // A process that the guardian did not start but that runs the watched program file
  // is heard: its id is taken over.
  TProcessInformation other = StartProcess(StubDir() + "/" + testing::kStubName, {"/wg", "/" + Pid(getpid())});
  ASSERT_TRUE(WaitAccepted(other.processId));
  ASSERT_TRUE(WaitLogged("Vistrel používá jiný PID: " + Pid(other.processId)));
  EXPECT_TRUE(Logged("Vistrel WID: " + Pid(other.processId)));
  EXPECT_EQ(guardian.ProgramPid(), other.processId);
  // This process was started by the test, so the test ends and reaps it.
  kill(other.processId, SIGKILL);
  WaitProcess(other.processId, 5000);
  ASSERT_TRUE(StopAndJoin());
}

TEST_F(GuardianTest, OnlyItsOwnChildIsEverKilled) {
  // The program reports a process id that is not the guardian's child (here: 1).
  ScopedEnv plan("STUB_PLAN", "pid=1+after=1");
  TWdgOptions o = Options();
  o.stopWaitMs = 500;
  Tdm_wdg_main guardian(o);
  RunGuardian(guardian);
  const pid_t stub = WaitStubStart(1);
  ASSERT_NE(stub, 0);
  ASSERT_TRUE(WaitLogged("Vistrel používá jiný PID: 1"));
  // 60001 ms is over the silence limit, so the guardian tries to end process 1, the id it took
  // over from the record.
  clock.Advance(60001);
  // Condemned, but the id is no child of ours: the failure is logged, nothing is signalled.
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& t : LogTexts()) {
      if (t.find("Operation not permitted") != std::string::npos) return true;
    }
    return false;
  }));
  // The real stub is untouched: the guardian acts on the reported id and does not fall back to the
  // child it started.
  EXPECT_TRUE(ProcessExists(stub));
  EXPECT_EQ(CountLogged("Běh programu"), 0);
  ASSERT_TRUE(StopAndJoin());
  // The wait for process 1 runs out after the 500 ms set above, and the log says so in place of
  // the usual "successfuly done".
  EXPECT_TRUE(Logged("Vistrelr 1 did not end within 500 ms"));
  EXPECT_TRUE(ProcessExists(stub)) << "the stub is left to the fixture";
}

}  // namespace
}  // namespace vistrel
