/*
 * Drives the log module of the video server through its public calls and checks each place a line
 * can end up: the text log, the core callback, the entry listener, the event files and the web
 * report. A fixture gives every test its own folders, a local HTTP recorder, a hand-moved clock
 * and a free-space figure it sets itself. Tests write their configuration first, then build the
 * module with Make, feed it lines or frames and read the results back. Event files and web reports
 * are read only after the event server has been waited for, since its workers handle them in the
 * background.
 */
#include "core/base/UrlTools.h"
#include "core/capture/VcamLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/QvLang.h"
#include "testsupport/FullDisk.h"
#include "testsupport/HttpRecorder.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::HttpRecorder;
using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::TempDir;

constexpr int kWaitMs = 20000;

// Collects the lines the module hands to the core callback, each with its kind. The mutex lets a
// worker thread add a line while the test is counting.
struct CoreLines {
  std::mutex m;
  std::vector<std::pair<std::string, int>> lines;
  void Add(const std::string& t, int k) {
    std::lock_guard<std::mutex> g(m);
    lines.emplace_back(t, k);
  }
  // Counts lines that contain the text, not occurrences of it. A negative kind matches every kind,
  // so a longer line that starts with the same words counts too.
  int Count(const std::string& part, int kind = -1) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (const auto& [t, k] : lines) n += t.find(part) != std::string::npos && (kind < 0 || k == kind);
    return n;
  }
};

// The module is declared last because it holds a pointer to the clock and callbacks into the other
// members, which must outlive it.
class VcamLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected texts are the English ones; TearDown sets Czech again for tests that follow in
    // the same process.
    LangManager().SetLanguage(qvlEnglish);
    config = std::make_unique<TVRavUvefig>();
    config->WriteString("RK_VISTREL_STD", storage.Path());
    config->WriteString("RK_VISTREL_STDB", backup.Path());
    config->WriteString("RK_VTS_LDR", logs.Path());
    config->WriteString(RK_VTS_MWS, web.Url("/"));
  }
  void TearDown() override {
    // Goes first, while the folders, the recorder and the callbacks' targets still exist.
    module.reset();
    LangManager().SetLanguage(qvlCzech);
  }

  // Builds the module from the configuration as it stands now, so keys must be written before the
  // call. A second call replaces the module, and a reference from the first call is then dangling.
  Tdm_vcam_log& Make() {
    TVcamLogEnv env;
    env.clock = &clock;
    env.freeSpacePercent = [this](TRecordModule&) { return free.load(); };
    // The event files' disk is the machine's otherwise, which may be nearly full.
    env.server.freeSpacePercent = [](const std::string&) { return 50; };
    module = std::make_unique<Tdm_vcam_log>(env);
    module->Setup(
        *config, [this](TCommonCamera*, const std::string& t, TCameraLogAdvancedInfo k) { core.Add(t, k); },
        [this] { ++failures; });
    return *module;
  }
  std::string TextLog() { return ReadFileBytes(config->GetLogFileName()); }
  // The decoded message of every request, in the order received. The value starts 8 characters
  // after the marker's position, the marker's own length, and runs to the next '&' or the end of
  // the line. Each line must carry the marker.
  std::vector<std::string> Reports() {
    std::vector<std::string> texts;
    for (const auto& line : web.Lines()) {
      const size_t a = line.find("&gvpemg=");
      texts.push_back(UrlDecode(line.substr(a + 8, line.find('&', a + 8) - a - 8)));
    }
    return texts;
  }

  TempDir home, storage, backup, logs;
  ScopedEnv homeEnv{"VISTREL_HOME", home.Path()};
  HttpRecorder web;
  std::unique_ptr<TVRavUvefig> config;
  ManualClock clock;
  // Percent free on the disks of the records, read at each query, so a test can fill or empty a
  // disk between two frames.
  std::atomic<int> free{50};
  CoreLines core;
  std::atomic<int> failures{0};
  std::unique_ptr<Tdm_vcam_log> module;
};

TEST_F(VcamLog, TextLogLinesAreUtf8OneLineEachAndAppended) {
  auto& log = Make();
  const std::string name = config->GetLogFileName();
  EXPECT_EQ(std::filesystem::path(name).parent_path(), logs.Path());
  EXPECT_EQ(std::filesystem::path(name).filename(), "vts_" + FormatDateTime("yyyymmdd", Now()) + ".log");
  log.AddLogText("Nedostatek místa\r\nna disku\n", false);
  log.AddLogText("with time", true);
  const std::string text = TextLog();
  // Each CR and LF inside a text becomes one space: the CR LF pair gives two, the closing LF gives
  // the one before the real line end.
  const std::string first = "Nedostatek místa  na disku \r\n";
  const size_t at = text.find(first);
  ASSERT_NE(at, std::string::npos);
  const std::string rest = text.substr(at + first.size());
  const size_t timed = rest.find(" - with time\r\n");
  ASSERT_NE(timed, std::string::npos);
  ASSERT_GE(timed, 21u);
  // The first test covers a stamp at the very start of the remaining text, where timed - 22 would
  // wrap around.
  EXPECT_TRUE(timed == 21 || rest[timed - 22] == '\n');  // the time begins the line
  const std::string second = rest.substr(timed - 21, 35);
  // "dd.mm.yy hh:nn:ss:zzz - with time"
  ASSERT_EQ(second.size(), 21 + 3 + 9 + 2) << second;
  EXPECT_EQ(second[2], '.');
  EXPECT_EQ(second[17], ':');
  EXPECT_EQ(second.substr(21), " - with time\r\n");

  // A line written by another writer in between is kept: each line is appended.
  testing::WriteFileBytes(name, TextLog() + "other program\r\n");
  log.AddLogText("last", false);
  // The workers of the event-log server may append lines of their own at any time, so
  // the test looks for its line after the other writer's, not at the file's end.
  const std::string all = TextLog();
  const size_t other = all.find("other program\r\n");
  ASSERT_NE(other, std::string::npos);
  // The line break right before the word shows that a line logged without time has nothing in
  // front of it.
  EXPECT_NE(all.find("\nlast\r\n", other), std::string::npos);

  log.DisableTextLog();
  log.AddLogText("gone", false);
  EXPECT_EQ(TextLog().find("gone"), std::string::npos);
}

TEST_F(VcamLog, LogLinesReachTheCoreTheEntryListenerAndTheEventFiles) {
  auto& log = Make();
  std::vector<std::string> entries;
  log.SetOnLogInfo([&](void*, Tdm_vcam_log&, TBaseLogInfo& e) { entries.push_back(e.GetSource() + "|" + e.GetText()); },
                   nullptr);
  log.AddLogMsg("moved", "Gate", EncodeDateTime(2025, 3, 2, 10, 0, 0, 0), claiWarning);
  log.AddLogMsg("plain", "", EncodeDateTime(2025, 3, 2, 10, 0, 1, 0), claiMessage);
  EXPECT_EQ(core.Count("[Gate] - moved", claiWarning), 1);
  EXPECT_NE(TextLog().find(" - [Gate] - moved\r\n"), std::string::npos);
  EXPECT_EQ(entries, (std::vector<std::string>{"Gate|moved", "|plain"}));

  auto entry = std::make_unique<TCameraInfo>("camera on", "Gate", 1, 7);
  entry->SetTime(EncodeDateTime(2025, 3, 2, 10, 0, 2, 0));
  // With true the module takes over the entry, hence release().
  log.AddCameraInfo(entry.release(), true);
  EXPECT_EQ(core.Count("02.03.25 10:00:02:000 - Gate - camera on", claiCameraInfo), 1);
  // The entry's own time begins the line; no second stamp of the moment of logging is put before
  // it.
  EXPECT_NE(TextLog().find("\n02.03.25 10:00:02:000 - Gate - camera on\r\n"), std::string::npos);
  ASSERT_EQ(entries.size(), 3u);

  // After StopRecording: text log and core only.
  log.StopRecording();
  log.AddLogMsg("after stop", "", Now(), claiMessage);
  EXPECT_EQ(core.Count("after stop"), 1);
  EXPECT_NE(TextLog().find("after stop"), std::string::npos);
  EXPECT_EQ(entries.size(), 3u);

  // The entries are written by workers, so they must be handled and the files closed before the
  // bytes are searched.
  ASSERT_TRUE(log.VrmServer().WaitEventsHandled(kWaitMs));
  log.VrmServer().CloseEventFiles();
  std::string events;
  for (const auto& f : std::filesystem::directory_iterator(storage.Path())) {
    if (f.path().extension() == ".efs") events += ReadFileBytes(f.path().string());
  }
  for (const char* text : {"moved", "plain", "camera on"}) EXPECT_NE(events.find(text), std::string::npos) << text;
  EXPECT_EQ(events.find("after stop"), std::string::npos);
}

TEST_F(VcamLog, EventReportOnlyWithTheSwitchOnAndOnlyForErrorKinds) {
  config->WriteBool("RK_VTS_IM", false);
  {
    auto& log = Make();
    log.AddLogMsg("failure", "", Now(), claiException);
    ASSERT_TRUE(log.VrmServer().WaitEventsHandled(kWaitMs));
    EXPECT_TRUE(web.Lines().empty());
  }
  config->WriteBool("RK_VTS_IM", true);
  auto& log = Make();  // reports "1" at set-up
  const TCameraLogAdvancedInfo kinds[] = {claiMessage,       claiWarning, claiException,   claiMotion,
                                          claiStopException, claiDebug,   claiDebugBrovik, claiAlarm};
  for (auto kind : kinds) log.AddLogMsg("kind " + std::to_string(kind), "", EncodeDate(2025, 3, 2), kind);
  auto entry = std::make_unique<TBaseLogInfo>("entry", claiStopException);
  entry->SetTime(EncodeDate(2025, 3, 2));
  entry->SetSource("Gate");
  // With false the entry stays the test's own, and the unique_ptr frees it.
  log.AddCameraInfo(entry.get(), false);
  log.SendWebMessage("Camera command: x");
  ASSERT_TRUE(log.VrmServer().WaitEventsHandled(kWaitMs));
  const auto reports = Reports();
  // One report from set-up, three from the eight kinds, one from the entry and one sent directly
  // make six.
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[0].substr(21), " - 1");
  EXPECT_EQ(reports[1], "02.03.25 00:00:00:000 - kind 3");
  EXPECT_EQ(reports[2], "02.03.25 00:00:00:000 - kind 5");
  EXPECT_EQ(reports[3], "02.03.25 00:00:00:000 - kind 11");
  // Time and source appear twice: the entry's full line, which already has them, is reported as a
  // message with the same time and source.
  EXPECT_EQ(reports[4], "02.03.25 00:00:00:000 - Gate - 02.03.25 00:00:00:000 - Gate - entry");
  EXPECT_EQ(reports[5].substr(21), " - Camera command: x");
}

TEST_F(VcamLog, OneRecorderWhenTheBackupFolderIsTheStorageFolder) {
  config->WriteString("RK_VISTREL_STDB", storage.Path());
  auto& log = Make();
  TMemoryStream jpeg(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
  EXPECT_TRUE(log.RecordFrame(jpeg, "Gate", Now(), 7, false, nullptr));
  EXPECT_FALSE(log.HasSecondRecorder());
  EXPECT_NE(log.GetRecordFileName(), "");
  EXPECT_EQ(log.GetSecondRecordFileName(), "");
}

TEST_F(VcamLog, LowSpaceIsLoggedOnEntryThenOnceAMinutePerFolder) {
  auto& log = Make();
  TMemoryStream jpeg(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
  EXPECT_TRUE(log.RecordFrame(jpeg, "Gate", Now(), 7, false, nullptr));
  EXPECT_TRUE(log.HasSecondRecorder());
  const std::string primaryLine = "[Gate-7] - Not enough hdd space - " + log.GetRecordFileName();
  const std::string backupLine = "[Gate-7] - Not enough hdd space - " + log.GetSecondRecordFileName();
  free = 4;  // below the default minimum of 5 %
  // The first refused frame logs the line, the other 19 are only counted.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(log.RecordFrame(jpeg, "Gate", Now(), 7, false, nullptr));
  EXPECT_EQ(core.Count(primaryLine, claiWarning), 1);
  EXPECT_EQ(core.Count(backupLine, claiWarning), 1);
  clock.Advance(59999);
  EXPECT_FALSE(log.RecordFrame(jpeg, "Gate", Now(), 7, false, nullptr));
  EXPECT_EQ(core.Count(primaryLine), 1);
  clock.Advance(1);
  EXPECT_FALSE(log.RecordFrame(jpeg, "Gate", Now(), 7, false, nullptr));
  EXPECT_EQ(core.Count(primaryLine), 2);
  // The 19 silent frames, the one at 59999 ms and the one that triggers this line make 21. The
  // first refused frame was told by the first line and is not among them.
  EXPECT_EQ(core.Count(primaryLine + ": 21 more frames not recorded"), 1);
  free = 5;  // at the minimum: taken again
  EXPECT_TRUE(log.RecordFrame(jpeg, "Gate", Now(), 7, false, nullptr));
  // The closing total covers the whole shortage, 1 + 21 = 22 frames.
  EXPECT_EQ(core.Count("Recording again in " + storage.Path() + "; 22 frames were not recorded", claiMessage), 1);
  free = 0;
  EXPECT_FALSE(log.RecordFrame(jpeg, "Gate", Now(), 7, false, nullptr));
  // A new shortage is logged at once, although the clock has not moved since the last line.
  EXPECT_EQ(core.Count(primaryLine), 3);
  EXPECT_NE(TextLog().find(primaryLine), std::string::npos);
}

// A recorder's lines (a full disk's among them) reach the text log, which is on
// another disk, while the disk of the records is full, and not only the console.
TEST_F(VcamLog, ARecordersLinesOnAFullDiskReachTheTextLog) {
  auto& log = Make();
  // Held in an optional so that the disk can be released before the checks and the teardown.
  std::optional<testing::ScopedFullDisk> full(std::in_place, storage.Path());
  TMemoryStream jpeg(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
  bool told = false;
  // The failure is reported some time after the frame is handed over, so frames are repeated with
  // 10 ms pauses until both texts show up. The result of RecordFrame does not matter here.
  for (int i = 0; i < 1000 && !told; ++i) {
    log.RecordFrame(jpeg, "Gate", Now(), 7, false, nullptr);
    told = TextLog().find("[recorder] - ") != std::string::npos &&
           TextLog().find("(the disk is full)") != std::string::npos;
    if (!told) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  full.reset();
  EXPECT_TRUE(told) << TextLog();
  // Told once, however many frames the loop had to send.
  EXPECT_EQ(core.Count("(the disk is full)"), 1);
}

}  // namespace
}  // namespace vistrel
