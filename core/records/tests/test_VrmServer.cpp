/*
 * Drives Tdm_vrm_server against temporary folders and checks the event files it writes and the
 * lists its queries return. One half lays event files byte by byte with the Bytes helpers and
 * queries them; the other logs events and then reads back the files the server produced. Writing
 * and querying happen on worker threads, so a test waits with Result::Wait or WaitEventsHandled
 * before it looks at anything. Time comes from the fixture's manual clock and its `now` value,
 * which lets daily files and once-a-minute limits be tested without real delays.
 */
#include "core/base/MachineInfo.h"
#include "core/records/VrmServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/QvLang.h"
#include "core/records/FileEventStream.h"
#include "testsupport/HttpRecorder.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::HttpRecorder;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

constexpr int kWaitMs = 20000;

// ---- Hand-laid event files ------------------------------------------------------------

int64_t Ms(TDateTime t) { return std::llround(t * 86400000.0) + 693594LL * 86400000LL; }

// Lays 4 + 2 + 8 + 4 + 1 + 246 = 265 bytes. Tests that compare file sizes or cut the header off
// use that 265 directly, so both must change together.
Bytes FileHeader(int32_t day) { return Bytes().u32(0xEA5EA880).i16(2).zeros(8).i32(day).u8(0).zeros(246); }

Bytes BaseEntry(const std::string& text, int32_t kind, double time, const std::string& source = {}) {
  return Bytes().str(text).i32(kind).f64(time).str(source).zeros(16);
}

// A motion entry (kind 4) of camera "Cam" with a picture of the given bytes.
Bytes MotionEntry(const std::string& text, double time, const std::string& picture, const std::string& pictureName) {
  // Extends the base entry in place. The picture goes in as its length followed by its raw bytes,
  // and the picture name comes after it, so a wrong length would shift everything behind it.
  Bytes b = BaseEntry(text, 4, time).i32(7).i32(1).str("Cam").zeros(8).i32(static_cast<int32_t>(picture.size()));
  b.raw(picture);
  return b.str(pictureName).zeros(12);
}

// Computes the checksum a record stores for its entry: the sum of each byte modulo 11, reduced
// modulo 65535. For "ab" that is 97 % 11 + 98 % 11 = 9 + 10 = 19.
uint16_t SumMod11(const std::string& bytes) {
  uint32_t sum = 0;
  // The loop variable is unsigned because a signed char of 0x80 or above would give a negative
  // remainder and a different sum, for instance for UTF-8 text.
  for (unsigned char c : bytes) sum += c % 11;
  return static_cast<uint16_t>(sum % 65535);
}

// Puts 35 bytes in front of the entry, among them its time, kind, checksum and size. With
// `damaged` set the checksum is one too high while size and entry stay right, so the record can
// still be delimited but fails its check.
Bytes Record(double time, uint8_t kind, const Bytes& entry, bool damaged = false) {
  return Bytes()
      .u32(0xE25ED880)
      .i64(Ms(time))
      .u8(kind)
      .i16(static_cast<int16_t>(SumMod11(entry.data()) + (damaged ? 1 : 0)))
      .u32(static_cast<uint32_t>(entry.size()))
      .zeros(16)
      .raw(entry.data());
}

// A file of base entries (text, kind, time).
struct E {
  std::string text;
  int kind;
  double time;
};
void WriteEventFile(const std::string& path, const std::vector<E>& entries) {
  // Each file gets the same header day, which is none of D1, D2 or D3. The query tests therefore
  // depend on file names and record times, not on this field.
  Bytes b = FileHeader(46000);
  for (const auto& e : entries)
    b.raw(Record(e.time, static_cast<uint8_t>(e.kind), BaseEntry(e.text, e.kind, e.time)).data());
  WriteFileBytes(path, b.data());
}

// D1 to D3 are consecutive whole day numbers, 1 to 3 March 2025. The file names written in the
// tests spell out the same dates and have to be kept in step.
const int32_t D1 = static_cast<int32_t>(EncodeDate(2025, 3, 1));
const int32_t D2 = D1 + 1;
const int32_t D3 = D1 + 2;
// The day is the whole part and the time of day the fraction, so At(D2, 12) is D2 + 0.5.
double At(int32_t day, int hour, int minute = 0) { return day + EncodeTime(hour, minute, 0, 0); }

// ---- The server under test ---------------------------------------------------------------

struct Lines {
  // Guards `texts`, because the server calls back from its worker threads while a test may be
  // counting.
  std::mutex m;
  std::vector<std::string> texts;
  void Add(const std::string& t) {
    std::lock_guard<std::mutex> g(m);
    texts.push_back(t);
  }
  // Counts lines that contain `part`, not its occurrences. An empty `part` is found in every line,
  // so Count("") gives the number of lines.
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (const auto& t : texts) n += t.find(part) != std::string::npos;
    return n;
  }
};

// What the local query handler saw.
struct Result {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> progress;
  bool finished = false;
  std::unique_ptr<TLogInfoList> list;
  // Runs on the server's side for each report of a query. A value of 100 or more ends the query
  // and hands over ownership of the list; a list passed with a lower value is dropped.
  void Handle(int p, std::unique_ptr<TLogInfoList> l) {
    std::lock_guard<std::mutex> g(m);
    progress.push_back(p);
    if (p >= 100) {
      finished = true;
      list = std::move(l);
    }
    cv.notify_all();
  }
  // Has to run before the next query is started. Otherwise `finished` is still true from the last
  // one and Wait returns at once with the old list.
  void Reset() {
    std::lock_guard<std::mutex> g(m);
    progress.clear();
    finished = false;
    list.reset();
  }
  // Gives up after kWaitMs and returns false, so a query that never finishes fails the test
  // instead of hanging it.
  bool Wait() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return finished; });
  }
  // Takes no lock, since a caller may already hold `m` and a std::mutex cannot be locked twice by
  // one thread. Call it after Wait, with no query running. A missing list gives an empty result.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (int i = 0; list && i < list->Count(); ++i) out.push_back(list->GetItem(i)->GetText());
    return out;
  }
};

class VrmServer : public ::testing::Test {
 protected:
  // The expected messages are in English. The language setting outlives the fixture, so TearDown
  // puts Czech back for whatever runs next.
  void SetUp() override { LangManager().SetLanguage(qvlEnglish); }
  void TearDown() override { LangManager().SetLanguage(qvlCzech); }

  // Fills in just the hooks a test left unset, so a test can replace the free-space check and
  // still get the manual clock and the fixed `now`. The callbacks capture the fixture, which
  // outlives the server because tests keep the server in a local variable.
  std::unique_ptr<Tdm_vrm_server> Make(TVrmServerEnv env = {}) {
    if (!env.clock) env.clock = &clock;
    if (!env.now) env.now = [this] { return now.load(); };
    // The machine's own disk may be nearly full: the free-space rule has tests of its own.
    if (!env.freeSpacePercent) env.freeSpacePercent = [](const std::string&) { return 50; };
    auto s = std::make_unique<Tdm_vrm_server>(env);
    s->Setup(
        db.Path(), primary.Path(), 0, "", 0, 5432, 5, second.Path(),
        [this](const std::string& t, TCameraLogAdvancedInfo) { messages.Add(t); },
        [this](const std::string& t, TCameraLogAdvancedInfo k) {
          if (k != claiDebug) errors.Add(t);  // not the workers' start and end lines
        });
    s->SetQueryResultHandler([this](void*, int p, std::unique_ptr<TLogInfoList> l) { result.Handle(p, std::move(l)); },
                             this);
    return s;
  }

  TempDir db, primary, second;
  ManualClock clock;
  // Noon of D2 unless a test changes it. It decides the name of a new event file and the time
  // given to error entries in a query; it is atomic because the workers read it too.
  std::atomic<double> now{At(D2, 12)};
  Lines messages, errors;
  Result result;
};

// Three days: two files of D1 (one of them also holds a late record of D3), one
// file of D2 and one of D3; a damaged ".efw" that is being written is never read.
void WriteDays(const std::string& folder) {
  WriteEventFile(folder + "/VTS20250301080000000.efs", {{"d1 morning", 0, At(D1, 8)}, {"d1 info", 9, At(D1, 9)}});
  WriteEventFile(folder + "/VTS20250301200000000.efs", {{"d1 evening", 1, At(D1, 20)}, {"d3 late", 3, At(D3, 1)}});
  WriteEventFile(folder + "/VTS20250302000000000.efs",
                 {{"d2 night", 3, At(D2, 0, 30)}, {"d2 noon", 0, At(D2, 12)}, {"d2 k16", 16, At(D2, 13)}});
  WriteEventFile(folder + "/VTS20250303000000000.efs", {{"d3 early", 9, At(D3, 0, 10)}});
  // Named for D2, so it would be a candidate for several of the queries, yet its bytes form
  // neither a header nor a record.
  WriteFileBytes(folder + "/VTS20250302230000000.efw", "open file");
}

TEST_F(VrmServer, QueriesOverSeveralDaysWithEachFilter) {
  WriteDays(primary.Path());
  WriteEventFile(second.Path() + "/VTS20250302000000000.efs", {{"backup d2", 0, At(D2, 5)}});
  struct Case {
    const char* name;
    // One entry asks for a single day, two for the range from the first to the second, and none
    // for no limit by day.
    std::vector<int32_t> days;
    std::vector<int32_t> kinds;
    int fromHour, toHour;  // -1: no time of day
    // 0 selects the storage folder and 1 the backup folder, which holds a single file with a text
    // of its own so that the two cannot be confused.
    int folder;
    // In time order across files, not file by file: "d3 late" (1:00) follows "d3 early" (0:10)
    // although it sits in a D1 file.
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one day: every file of that day", {D2}, {}, -1, -1, 0, {"d2 night", "d2 noon", "d2 k16"}},
      {"day of a late record: only files named for it", {D3}, {}, -1, -1, 0, {"d3 early"}},
      {"range: every file, filtered by record time",
       {D2, D3},
       {},
       -1,
       -1,
       0,
       {"d2 night", "d2 noon", "d2 k16", "d3 early", "d3 late"}},
      {"range of the same day is one day", {D1, D1}, {}, -1, -1, 0, {"d1 morning", "d1 info", "d1 evening"}},
      {"kinds: kind 16 never passes a mask", {D1, D3}, {3, 16}, -1, -1, 0, {"d2 night", "d3 late"}},
      {"time of day, both bounds included",
       {D1, D3},
       {},
       0,
       9,
       0,
       {"d1 morning", "d1 info", "d2 night", "d3 early", "d3 late"}},
      {"no day: every file",
       {},
       {},
       -1,
       -1,
       0,
       {"d1 morning", "d1 info", "d1 evening", "d2 night", "d2 noon", "d2 k16", "d3 early", "d3 late"}},
      {"backup folder", {D2}, {}, -1, -1, 1, {"backup d2"}},
  };
  auto server = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TEventCond cond;
    if (c.fromHour >= 0) {
      // SetTimeRange already carries the first day, so the loop below starts at the second. In the
      // 0 to 9 case "d1 info" lies exactly on the upper bound of 9:00 and has to be found.
      cond.SetTimeRange(c.days[0], EncodeTime(c.fromHour, 0, 0, 0), EncodeTime(c.toHour, 0, 0, 0));
      for (size_t i = 1; i < c.days.size(); ++i) cond.AddDay(c.days[i]);
    } else {
      for (int32_t d : c.days) cond.AddDay(d);
    }
    for (int32_t k : c.kinds) cond.AddKind(k);
    cond.SetFolderSelector(c.folder);
    result.Reset();
    ASSERT_TRUE(server->ExecLogQueryGetList(&cond));
    ASSERT_TRUE(result.Wait());
    std::lock_guard<std::mutex> g(result.m);
    EXPECT_EQ(result.Texts(), c.expected);
    EXPECT_EQ(result.progress.back(), 100);
    // 100 may come just once, as the last report; anything before it has to be lower.
    for (size_t i = 0; i + 1 < result.progress.size(); ++i) EXPECT_LT(result.progress[i], 100);
  }
  // The empty text matches any line, so this asserts that no error at all was logged over all the
  // cases.
  EXPECT_EQ(errors.Count(""), 0);
}

TEST_F(VrmServer, RemoteQueryKeepsFiftyPicturesAndEndsWithTheNote) {
  Bytes b = FileHeader(D2);
  for (int i = 0; i < 51; ++i) {
    // One second apart, which keeps the sorted list in the order of `i`. There are 51 records, one
    // more than the number of pictures a remote query may carry.
    const double t = At(D2, 10) + i / 86400.0;
    b.raw(Record(t, 4, MotionEntry("m" + std::to_string(i), t, "JPEG" + std::to_string(i), "VTS1.jfs")).data());
  }
  WriteFileBytes(primary.Path() + "/VTS20250302100000000.efs", b.data());
  auto server = Make();

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, std::string>> calls;
  std::unique_ptr<TLogInfoList> list;
  bool done = false;
  static const char code = 0;
  TBgdRequestCallback completion(&m, &code, [&](TBgdRequestData* d, TBgdRequest* r) {
    std::lock_guard<std::mutex> g(m);
    calls.emplace_back(r->GetProgress(), r->GetText());
    if (r->GetProgress() >= 100) {
      done = r->IsDone();
      // Takes the list out of the request's data, so the test owns it and can read it after the
      // callback has returned.
      list = static_cast<TVrmBgdRequestDataExecLogQuery*>(d)->TakeResultList();
    }
    cv.notify_all();
  });
  TEventCond cond;
  cond.AddDay(D2);
  auto* protocol = reinterpret_cast<TBaseCommunicationProtocol*>(&m);  // only tells a remote query apart
  ASSERT_TRUE(server->QueueRemoteLogQuery(cond, protocol, completion));
  std::unique_lock<std::mutex> l(m);
  ASSERT_TRUE(
      cv.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return !calls.empty() && calls.back().first >= 100; }));
  ASSERT_TRUE(done);
  // At least one progress report, then the 99 for the transfer, then the final 100.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 2], std::make_pair(99, std::string("Transferring data...")));
  // The 51 motions plus the closing note about the limit.
  ASSERT_EQ(list->Count(), 52);
  for (int i = 0; i < 51; ++i) {
    auto* motion = dynamic_cast<TMotionLogInfo*>(list->GetItem(i));
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(motion->GetText(), "m" + std::to_string(i));
    // Entries 0 to 49 keep their pictures. Entry 50 stays in the list with its text but loses its
    // picture.
    EXPECT_EQ(motion->GetPicture() != nullptr, i < 50) << i;
  }
  EXPECT_EQ(list->GetItem(51)->GetText(), "Počet přiložených obrázků ve výpisu byl pro přenos omezen na 50 from 51");
  EXPECT_EQ(list->GetItem(51)->GetKind(), claiWarning);
  l.unlock();

  // The local view gets every picture, and none when it asks for none.
  result.Reset();
  ASSERT_TRUE(server->ExecLogQueryGetList(&cond));
  ASSERT_TRUE(result.Wait());
  // No note is added here: the limit of fifty belongs to remote queries.
  ASSERT_EQ(result.list->Count(), 51);
  EXPECT_NE(dynamic_cast<TMotionLogInfo*>(result.list->GetItem(50))->GetPicture(), nullptr);
  cond.SetOmitPictures(true);
  result.Reset();
  ASSERT_TRUE(server->ExecLogQueryGetList(&cond));
  ASSERT_TRUE(result.Wait());
  EXPECT_EQ(dynamic_cast<TMotionLogInfo*>(result.list->GetItem(0))->GetPicture(), nullptr);
}

TEST_F(VrmServer, DamagedRecordEndsItsFileWithAnErrorEntryAndTheQueryGoesOn) {
  const std::string damaged = primary.Path() + "/VTS20250302000000000.efs";
  Bytes b = FileHeader(D2);
  b.raw(Record(At(D2, 1), 0, BaseEntry("before", 0, At(D2, 1))).data());
  // Wrong checksum on the second of three records. The third is intact but must not turn up in the
  // result, because reading of this file ends at the bad one.
  b.raw(Record(At(D2, 2), 0, BaseEntry("broken", 0, At(D2, 2)), true).data());
  b.raw(Record(At(D2, 3), 0, BaseEntry("after", 0, At(D2, 3))).data());
  WriteFileBytes(damaged, b.data());
  // The record is at 13:00 and the query runs at 12:00 by `now`, so the error entry sorts between
  // "before" (1:00) and this one. Moving either time changes the expected order.
  WriteEventFile(primary.Path() + "/VTS20250302120000000.efs", {{"next file", 0, At(D2, 13)}});
  auto server = Make();
  TEventCond cond;
  cond.AddDay(D2);
  ASSERT_TRUE(server->ExecLogQueryGetList(&cond));
  ASSERT_TRUE(result.Wait());
  // Sorted by time: the error entry carries the time of the query.
  EXPECT_EQ(result.Texts(),
            (std::vector<std::string>{"before", "Log file error " + damaged + ": Invalid event", "next file"}));
  EXPECT_EQ(result.list->GetItem(1)->GetKind(), claiWarning);
  // The same problem also goes to the error callback, once per query and not once per record left
  // unread.
  EXPECT_EQ(errors.Count("[VRM server] - Log file error " + damaged), 1);
}

TEST_F(VrmServer, EventsGoToDailyFilesAndADayChangeOpensANewOne) {
  now = At(D1, 23, 59);
  auto server = Make();
  TBaseLogInfo first("first", claiWarning);
  first.SetTime(At(D1, 23, 59));
  first.SetSource("Cam");
  server->AddDatabaseLogInfo(first);
  server->AddDatabaseLogMsg("debug", "SYS", At(D1, 23, 59), claiDebug);  // never stored
  TMemoryStream picture(std::vector<uint8_t>{'J', 'P', 'E', 'G'});
  TMotionLogInfo motion("moved", "Cam", "", 1, 7, &picture);
  motion.SetTime(At(D1, 23, 59));
  motion.SetPrimaryPictureRef("A.jfw");
  motion.SetBackupPictureRef("B.jfw");
  server->AddDatabaseLogInfo(motion);
  // Events are written by a worker, so the file and its name can be relied on only after this
  // wait.
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  const std::string day1 = server->GetPrimaryEventFileName();
  EXPECT_EQ(std::filesystem::path(day1).filename(), "VTS20250301235900000.efw");
  EXPECT_EQ(std::filesystem::path(server->GetSecondaryEventFileName()).filename(), "VTS20250301235900000.efw");

  // The next event falls on another day. That closes the first file, whose extension changes from
  // .efw to .efs, and opens one named after the new time.
  now = At(D2, 0, 1);
  server->AddDatabaseLogMsg("second", "", At(D2, 0, 1), claiMessage);
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  EXPECT_EQ(std::filesystem::path(server->GetPrimaryEventFileName()).filename(), "VTS20250302000100000.efw");
  const std::string closed = primary.Path() + "/VTS20250301235900000.efs";
  ASSERT_TRUE(std::filesystem::exists(closed));
  EXPECT_FALSE(std::filesystem::exists(day1));

  // The header is taken from the file itself, so the comparison below is about the records:
  // exactly two of them, byte for byte, with no trace of the debug message.
  const std::string header = ReadFileBytes(closed).substr(0, 265);
  const Bytes motionEntry = BaseEntry("moved", 4, At(D1, 23, 59), "Cam").i32(7).i32(1).str("Cam").zeros(8);
  const std::string expected =
      header + Record(At(D1, 23, 59), 1, BaseEntry("first", 1, At(D1, 23, 59), "Cam")).data() +
      Record(At(D1, 23, 59), 4, Bytes(motionEntry).i32(4).raw("JPEG").str("A.jfw").zeros(12)).data();
  EXPECT_EQ(ReadFileBytes(closed), expected);
  // The backup folder's copy names the picture where the backup folder keeps it.
  const std::string backup = ReadFileBytes(second.Path() + "/VTS20250301235900000.efs");
  // The name is searched for in its stored form, as Bytes::str writes it, rather than as bare
  // text.
  EXPECT_NE(backup.find(Bytes().str("B.jfw").data()), std::string::npos);
  EXPECT_EQ(backup.find(Bytes().str("A.jfw").data()), std::string::npos);

  server->CloseEventFiles();
  EXPECT_TRUE(std::filesystem::exists(primary.Path() + "/VTS20250302000100000.efs"));
  EXPECT_TRUE(std::filesystem::exists(second.Path() + "/VTS20250302000100000.efs"));
}

TEST_F(VrmServer, LowDriveSpaceIsReportedOnEntryThenOnceAMinute) {
  // The tests treat 3 percent free as a shortage and 50 as enough. The hook runs on the worker,
  // hence the atomic.
  std::atomic<int> free{3};
  TVrmServerEnv env;
  env.freeSpacePercent = [&](const std::string&) { return free.load(); };
  auto server = Make(env);
  const std::string line = "[VRM server] - Not enough drive space " + primary.Path();
  for (int i = 0; i < 5; ++i) server->AddDatabaseLogMsg("e" + std::to_string(i), "", now, claiMessage);
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  EXPECT_EQ(errors.Count(line), 1);
  EXPECT_EQ(errors.Count("[VRM server] - Not enough drive space " + second.Path()), 1);
  // One millisecond short of a minute since the first report, so the line must not be repeated
  // yet; the Advance(1) further down completes the 60000.
  clock.Advance(59999);
  server->AddDatabaseLogMsg("x", "", now, claiMessage);
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  EXPECT_EQ(errors.Count(line), 1);
  clock.Advance(1);
  server->AddDatabaseLogMsg("y", "", now, claiMessage);
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  EXPECT_EQ(errors.Count(line), 2);
  // Space again: the event is written; the next shortage is a new entry.
  free = 50;
  server->AddDatabaseLogMsg("written", "", now, claiMessage);
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  free = 3;
  server->AddDatabaseLogMsg("z", "", now, claiMessage);
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  // The clock has not moved since the second report. The third appears at once because the
  // successful write in between ended the earlier shortage.
  EXPECT_EQ(errors.Count(line), 3);
  // Asked for while the file is still open, so it ends in .efw; closing renames the file, which is
  // why the extension is replaced before reading.
  const std::string name = server->GetPrimaryEventFileName();
  server->CloseEventFiles();
  const std::string bytes = ReadFileBytes(std::filesystem::path(name).replace_extension(".efs").string());
  // One header and one record: events that arrive during a shortage are not kept and written
  // later.
  EXPECT_EQ(bytes.size(), 265 + Record(now, 0, BaseEntry("written", 0, now)).size());
}

TEST_F(VrmServer, BackupFolderThatTakesNoFileDoesNotStopTheStorageFolder) {
  // The server is built by hand because Make would pass the usable backup folder to Setup.
  TVrmServerEnv env{&clock, [this] { return now.load(); }, {}};
  env.freeSpacePercent = [](const std::string&) { return 50; };
  auto server = std::make_unique<Tdm_vrm_server>(env);
  // A plain file stands where the backup folder should be, so no event file can be created beneath
  // it.
  const std::string notAFolder = second.File("plain-file");
  WriteFileBytes(notAFolder, "x");
  server->Setup(db.Path(), primary.Path(), 0, "", 0, 5432, 5, notAFolder, nullptr,
                [this](const std::string& t, TCameraLogAdvancedInfo k) {
                  if (k != claiDebug) errors.Add(t);
                });
  for (int i = 0; i < 3; ++i) server->AddDatabaseLogMsg("e" + std::to_string(i), "", now, claiMessage);
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  // Three events failed for the backup folder but just the first is told; the other two are
  // counted silently.
  EXPECT_EQ(errors.Count("[VRM server] - BGD_REQUEST_VRM_ADDLOGINFO: PrepareEventFile: "), 1);
  clock.Advance(60000);
  server->AddDatabaseLogMsg("e3", "", now, claiMessage);
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  // The 3 are e1 and e2 from the first minute plus e3, whose own failure brings out the line.
  EXPECT_EQ(errors.Count("[VRM server] - BGD_REQUEST_VRM_ADDLOGINFO: 3 more events not written (last error: "), 1);
  const std::string name = server->GetPrimaryEventFileName();
  server->CloseEventFiles();
  const std::string bytes = ReadFileBytes(std::filesystem::path(name).replace_extension(".efs").string());
  for (const char* text : {"e0", "e1", "e2", "e3"}) EXPECT_NE(bytes.find(Bytes().str(text).data()), std::string::npos);
}

TEST_F(VrmServer, QueryBurstIsRefusedWithoutStoppingRecording) {
  WriteEventFile(primary.Path() + "/VTS20250302000000000.efs", {{"a", 0, At(D2, 1)}});
  auto server = Make();
  // The first query holds the worker in its progress report until released.
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::atomic<int> finals{0}, emptyFinals{0};
  server->SetQueryResultHandler(
      [&](void*, int p, std::unique_ptr<TLogInfoList> list) {
        // Blocks on the first progress report alone. `held` stays true afterwards, so the queued
        // queries run through without stopping.
        if (p < 100) {
          std::unique_lock<std::mutex> l(m);
          if (!held) {
            held = true;
            cv.notify_all();
            cv.wait(l, [&] { return release; });
          }
          return;
        }
        ++finals;
        if (!list) ++emptyFinals;
      },
      nullptr);
  TEventCond cond;
  cond.AddDay(D2);
  ASSERT_TRUE(server->ExecLogQueryGetList(&cond));
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return held; }));
  }
  // With the held query this makes kBgdMaxQueuedRequests accepted ones. The 99 waiting in the
  // message below are these, without the one the worker is on.
  for (int i = 1; i < kBgdMaxQueuedRequests; ++i) ASSERT_TRUE(server->ExecLogQueryGetList(&cond)) << i;
  EXPECT_FALSE(server->ExecLogQueryGetList(&cond));
  EXPECT_EQ(emptyFinals.load(), 1);  // the refused one ends at once, without a list
  EXPECT_EQ(errors.Count("[VRM server] - ExecLogQueryGetList: query refused, 99 queries are waiting"), 1);
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  }
  // Polls for at most 2000 * 10 ms = 20 seconds. The expected total is the accepted queries plus
  // the refused one, which also gets a final call.
  for (int i = 0; i < 2000 && finals.load() < kBgdMaxQueuedRequests + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(finals.load(), kBgdMaxQueuedRequests + 1);
  EXPECT_EQ(emptyFinals.load(), 1);
}

// Holds the event writer inside its first append until released.
struct HeldWriter {
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  // The hook works as a brake because the writer asks for free space before it writes. It captures
  // `this`, so the HeldWriter has to be declared before the server and outlive it.
  std::function<int(const std::string&)> FreeSpace() {
    return [this](const std::string&) {
      std::unique_lock<std::mutex> l(m);
      if (!held) {
        held = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      }
      return 50;
    };
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::milliseconds(kWaitMs), [&] { return held; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(m);
    release = true;
    cv.notify_all();
  }
};

// Reads the file through to its end with the server's own stream class and counts the records. The
// file should be closed first, as the callers do.
int RecordsIn(const std::string& name, const std::string& password = "") {
  TFileEventStream file(name, password, 0, esmRead);
  int n = 0;
  while (file.ReadNext()) ++n;
  return n;
}

TEST_F(VrmServer, BurstOf128CamerasInMotionLosesNothingAndIsFlushedOncePerBatch) {
  HeldWriter writer;
  TVrmServerEnv env;
  env.freeSpacePercent = writer.FreeSpace();
  auto server = Make(env);
  server->AddDatabaseLogMsg("held", "", now, claiMessage);
  // Without this wait the burst could join the first event's batch, or be split over several, and
  // the flush count below would vary.
  ASSERT_TRUE(writer.WaitHeld());
  // While the writer stands still: the start of 128 sources, then a second of all of
  // them in motion (13 events each, a picture of 30 KB in each).
  const std::vector<uint8_t> picture(30 * 1024, 0x5a);
  for (int c = 0; c < 128; ++c) {
    for (const char* line : {"Video source started", "Connected", "Recording"})
      server->AddDatabaseLogMsg(line, "Camera-" + std::to_string(c), now, claiMessage);
  }
  for (int n = 0; n < 13; ++n) {
    for (int c = 0; c < 128; ++c) {
      // Stream and entry are gone at the end of each round while the writer is still held, so the
      // queue has to keep what it needs of them.
      TReadOnlyMemoryStream bytes(picture.data(), static_cast<int64_t>(picture.size()));
      TMotionLogInfo motion("Motion detected", "Camera-" + std::to_string(c), "", 0, c + 1, &bytes);
      motion.SetTime(now);
      server->AddDatabaseLogInfo(motion);
    }
  }
  writer.Release();
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  // Some 51 MB of pictures (1664 * 30720 bytes) were waiting at once, so the default queue limit
  // must leave room for that.
  EXPECT_EQ(server->GetDroppedEvents(), 0);
  const std::string primaryFile = server->GetPrimaryEventFileName();
  const std::string secondFile = server->GetSecondaryEventFileName();
  // The held event's batch and the burst's batch, each flushed once in each folder.
  EXPECT_EQ(server->GetEventFlushes(), 4);
  server->CloseEventFiles();
  // 1 held event + 384 start lines + 1664 motions = 2049 records, expected in both folders.
  const int expected = 1 + 128 * 3 + 13 * 128;
  for (const std::string& name : {primaryFile, secondFile}) {
    EXPECT_EQ(RecordsIn(std::filesystem::path(name).replace_extension(".efs").string()), expected) << name;
  }
  EXPECT_EQ(errors.Count("VRME"), 0);
}

TEST_F(VrmServer, FullEventQueueDropsAndCountsEventsWithALineAMinute) {
  HeldWriter writer;
  TVrmServerEnv env;
  env.freeSpacePercent = writer.FreeSpace();
  env.eventQueueBytes = 4000;  // a few plain entries
  auto server = Make(env);
  server->AddDatabaseLogMsg("held", "", now, claiMessage);
  ASSERT_TRUE(writer.WaitHeld());
  int taken = 0;
  // Fills the queue until the first drop. The event that was dropped is not counted in `taken`,
  // which the record count at the end relies on.
  while (server->GetDroppedEvents() == 0) {
    server->AddDatabaseLogMsg("q" + std::to_string(taken), "", now, claiMessage);
    if (server->GetDroppedEvents() == 0) ++taken;
    // Ends the loop if the byte limit should never take effect.
    ASSERT_LT(taken, 1000);
  }
  ASSERT_GT(taken, 0);
  EXPECT_EQ(errors.Count("[VRM server] - VRME: event queue full, events dropped: 1"), 1);
  // More within the minute are counted, not told.
  for (int i = 0; i < 5; ++i) server->AddDatabaseLogMsg("late", "", now, claiMessage);
  EXPECT_EQ(server->GetDroppedEvents(), 6);
  EXPECT_EQ(errors.Count("VRME"), 1);
  clock.Advance(kVrmDropLogIntervalMs);
  server->AddDatabaseLogMsg("a minute later", "", now, claiMessage);
  // The line counts drops since the previous line: five "late" events and this last one make 6,
  // while the running total is 7.
  EXPECT_EQ(errors.Count("[VRM server] - VRME: event queue full, events dropped: 6"), 1);
  writer.Release();
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  // What the queue took is all written; once drained it takes events again.
  server->AddDatabaseLogMsg("after", "", now, claiMessage);
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  EXPECT_EQ(server->GetDroppedEvents(), 7);
  const std::string name = server->GetPrimaryEventFileName();
  server->CloseEventFiles();
  // The held event, what the queue accepted, and "after"; none of the 7 dropped events is in the
  // file.
  EXPECT_EQ(RecordsIn(std::filesystem::path(name).replace_extension(".efs").string()), 1 + taken + 1);
}

TEST_F(VrmServer, WebReportQueryStringAndTheFailureLimit) {
  HttpRecorder handler;
  auto server = Make();
  server->SetWebReportAddress(handler.Url("/rep/"));
  // Differs from the event's time by one millisecond, which shows where each goes: 006 in the
  // report's own time field, 007 in the message text.
  now = EncodeDateTime(2025, 1, 2, 3, 4, 5, 6);
  server->AddBrovikLogMsg("Disk fail", "Cam 1", EncodeDateTime(2025, 1, 2, 3, 4, 5, 7), claiException);
  ASSERT_TRUE(handler.WaitRequests(1));
  // Builds the expected encoding of the computer name: letters, digits and underscore stay, any
  // other byte becomes a percent sign and two hex digits, so "-" turns into %2D.
  std::string enc;
  for (unsigned char c : GetComputerNameStr()) {
    char buf[4];
    if (std::isalnum(c) || c == '_') {
      enc += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      enc += buf;
    }
  }
  const std::string line = handler.Lines()[0];
  const std::string expectedStart = "GET /rep/galvora.php?gvsw=11&gvpstid=" + enc +
                                    "&gvptdt=20250102030405006"
                                    "&gvpemg=02%2E01%2E25%2003%3A04%3A05%3A007%20%2D%20Cam%201%20%2D%20Disk%20fail"
                                    "&gvver=Vistrel%20";
  // Just the start and the end of the request line are compared, because the version and
  // description between them vary with the build and the machine.
  EXPECT_EQ(line.substr(0, expectedStart.size()), expectedStart) << line;
  EXPECT_NE(line.find("&gvcdesc="), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 9), " HTTP/1.1");
  EXPECT_EQ(server->GetFailedWebReports(), 0);

  // Nobody listens: five failures, then no more attempts.
  const uint16_t closed = testing::FreeTcpPort();
  server->SetWebReportAddress("http://127.0.0.1:" + std::to_string(closed) + "/");
  for (int i = 0; i < 8; ++i) server->AddBrovikLogMsg("x", "", now, claiException);
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  // Eight reports were sent but the counter stops at the limit, so the remaining ones were not
  // attempted.
  EXPECT_EQ(server->GetFailedWebReports(), kVrmWebReportFailureLimit);
  server->SetWebReportAddress(handler.Url("/rep/"));
  server->AddBrovikLogMsg("after the limit", "", now, claiException);
  ASSERT_TRUE(server->WaitEventsHandled(kWaitMs));
  // Still the single request from the start: setting a working address again does not lift the
  // limit.
  EXPECT_EQ(handler.Lines().size(), 1u);
}

TEST_F(VrmServer, AfterStartDestroyNothingIsQueued) {
  auto server = Make();
  server->StartDestroy();
  EXPECT_EQ(messages.Count("[VRM server] - Tdm_vrm_server.StartDestroy"), 1);
  server->AddDatabaseLogMsg("late", "", now, claiMessage);
  // Refused whatever the condition, so a null one will do here.
  EXPECT_FALSE(server->ExecLogQueryGetList(nullptr));
  // No name and an empty folder: Setup alone opens no event file, and the late message did not
  // cause one to be made.
  EXPECT_EQ(server->GetPrimaryEventFileName(), "");
  EXPECT_TRUE(std::filesystem::is_empty(primary.Path()));
}

}  // namespace
}  // namespace vistrel
