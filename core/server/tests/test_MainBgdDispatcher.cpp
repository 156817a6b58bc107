// The core's background requests: cleaning by age in temporary folders on an
// injected date, the repair of record files left open, the alarm e-mails and the
// settings tests against real peers (aiosmtpd, vsftpd), and the broadcasts against
// envelope bytes laid out by hand.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/platform/Errors.h"
#include "core/server/MainBgdDispatcher.h"
#include "core/server/tests/Peers.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::SmtpPeer;
using testing::TempDir;
using testing::VsftpdPeer;
using testing::WriteFileBytes;

// Runs real background requests on a dispatcher with a fake core, then checks what they leave
// behind: files on disk, log lines, mails at a peer, or bytes handed to the core. A test first
// writes its settings to config_, because queueing and running depend on them. It then queues
// through Dispatcher(), which builds the dispatcher on first use, and calls Drain() so that the
// work is over before anything is checked. Results come back along two paths, each with its own
// mutex: the log callback fills log_, read through Lines() and Texts(), and the dispatcher's calls
// on FakeCore fill its public fields.
struct LogLine {
  std::string text;
  TCameraLogAdvancedInfo kind;
};

// The core as the requests see it; the texts are the English ones of its table.
class FakeCore : public IMainBgdCore {
 public:
  // Keeps only a reference, so the configuration must outlive the core; MainBgd ensures this by
  // declaring config_ before core_.
  explicit FakeCore(TVRavUvefig& config) : config_(config) {}

  // An id outside the table comes back as a visible mark instead of an empty text, so GetText(11)
  // gives "?11" and a comparison of log lines or subjects shows which text was asked for.
  std::string GetText(int32_t id) override {
    switch (id) {
      case 1:
        return "Test FTP Setup";
      case 2:
        return "Old record cleaning was started";
      case 3:
        return "Old record cleaning successfully finished";
      case 4:
        return "Test of SMTP Setup";
      case 5:
        return "SMTP Setup is OK";
      case 6:
        return "Error in SMTP Setup";
      case 7:
        return "Error in FTP Setup";
      case 8:
        return "Motion detection";
      case 9:
        return "Picture was sent";
      case 10:
        return "to";
      case 14:
        return "Record repairing";
      case 15:
        return "Record repaired";
      case 16:
        return "Record Renaming Error";
      case 17:
        return "Completion of Record Repair is not possible";
      case 30:
        return "Motion alarm";
      default:
        return "?" + std::to_string(id);
    }
  }
  TVRavUvefig& ConfigStore() override { return config_; }
  // Closes nothing, only counts the calls. The tests use the count to see how many cleanings
  // really reached the core.
  void CloseCurrentFiles() override {
    std::lock_guard<std::mutex> g(mutex);
    ++closes;
  }
  // Returns a copy made under the lock, so the caller can walk through the list without holding
  // the mutex.
  std::vector<std::string> OpenRecordFileNames() override {
    std::lock_guard<std::mutex> g(mutex);
    return openFiles;
  }
  void PostBroadcast(int32_t code) override {
    std::lock_guard<std::mutex> g(mutex);
    broadcasts.push_back(code);
  }
  // The size is passed on explicitly because the envelopes contain zero bytes, at which a plain C
  // string would end. The bytes are copied, so the caller's buffer need not live beyond the call.
  void QueueRwcReplies(const uint8_t* bytes, int64_t size) override {
    std::lock_guard<std::mutex> g(mutex);
    rwc.emplace_back(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
  }
  // The failure is thrown before anything is stored, so the three rly vectors keep equal lengths
  // and one index always means one packet. The core takes over the payload and keeps it for the
  // test to inspect.
  void SendRlyTransport(int32_t type, std::unique_ptr<TVrmPacket> payload, int32_t kind) override {
    std::lock_guard<std::mutex> g(mutex);
    if (failRelay) throw Exception("relay gone");
    rlyTypes.push_back(type);
    rlyKinds.push_back(kind);
    rlyPayloads.push_back(std::move(payload));
  }

  // Guards the fields below, which the dispatcher's calls fill while the test may be reading.
  // Tests set openFiles and failRelay without the lock, which works because they do so before
  // queueing the request that reads them.
  std::mutex mutex;
  int closes = 0;
  std::vector<std::string> openFiles;
  std::vector<int32_t> broadcasts;
  std::vector<std::string> rwc;
  std::vector<int32_t> rlyTypes;
  std::vector<int32_t> rlyKinds;
  std::vector<std::unique_ptr<TVrmPacket>> rlyPayloads;
  bool failRelay = false;

 private:
  TVRavUvefig& config_;
};

// A home folder with its configuration, a core and one dispatcher.
class MainBgd : public ::testing::Test {
 protected:
  MainBgd() : env_("VISTREL_HOME", home_.Path()), config_(), core_(config_) {}

  // The thread has to end here and not in the destructor: logMutex_ and log_ are declared after
  // dispatcher_, so they are destroyed before it, and a late log line would otherwise reach
  // members that no longer exist.
  void TearDown() override {
    if (dispatcher_) dispatcher_->StopThread();
  }

  // The name counts only on the first call; later calls return the same dispatcher whatever name
  // they pass. This is why Drain() can call it without a name after a test has asked for
  // kCoreRepBgdName, and why a test that needs that name must pass it in its first call.
  TMainBgdDispatcher& Dispatcher(const char* name = kCoreBgdName) {
    if (!dispatcher_) {
      TMainBgdEnv env;
      // Reads now_ at each call, so the age of a file is counted from the fixture's date and not
      // from the day on which the test runs.
      env.now = [this] { return now_; };
      env.repairPauseMs = 0;
      env.smtpConnectTimeoutMs = 5000;
      env.smtpResponseTimeoutMs = 10000;
      dispatcher_ = std::make_shared<TMainBgdDispatcher>(
          name, &core_,
          [this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo kind) {
            // Log lines can arrive from the dispatcher's thread while the test is reading them,
            // hence the lock.
            std::lock_guard<std::mutex> g(logMutex_);
            log_.push_back({text, kind});
          },
          nullptr, RealClock(), 10000, env);
    }
    return *dispatcher_;
  }

  // Waits until every request queued so far has run: requests run in order, so a
  // marker request of an unknown code completes after them.
  void Drain() {
    // The promise is shared with the callback, so if the wait below times out and Drain() returns,
    // a marker that completes late still finds a living promise.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // Static because its address goes into the callback, which may outlive this call.
    static const int marker = 0;
    // A failed ASSERT leaves only Drain(), not the test that called it: the test is marked as
    // failed, but its remaining checks still run.
    ASSERT_TRUE(TBgdRequest::Create(
        Dispatcher(), 999, nullptr, 0, 0,
        TBgdRequestCallback(this, &marker, [done](TBgdRequestData*, TBgdRequest*) { done->set_value(); }), false,
        false));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  // The dispatcher's lines without its own start and end lines.
  std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> g(logMutex_);
    std::vector<LogLine> out;
    for (const auto& l : log_) {
      if (l.kind != claiDebug) out.push_back(l);
    }
    return out;
  }
  // Goes through Lines(), which locks logMutex_, so it must not be called with that mutex held.
  // Holding the core's mutex is fine, as the two are independent.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.text);
    return out;
  }

  // The order of these members matters, since they are constructed from top to bottom: the folder
  // first, then the environment variable that points to it, then the configuration, which is
  // therefore created with VISTREL_HOME already set, and last the core that refers to it.
  TempDir home_;
  ScopedEnv env_;
  TVRavUvefig config_;
  FakeCore core_;
  TDateTime now_ = EncodeDateTime(2026, 12, 17, 10, 0, 0, 0);
  std::shared_ptr<TMainBgdDispatcher> dispatcher_;
  std::mutex logMutex_;
  std::vector<LogLine> log_;
};

// ---- Cleaning by age ------------------------------------------------------------------

// Sets the file's last write to the local date-time.
void SetFileTime(const std::string& path, int year, int month, int day, int hour) {
  // The tm fields count years from 1900 and months from 0, so 14.12.2026 23:00 becomes year 126,
  // month 11, day 14, hour 23. With tm_isdst at -1, mktime works out summer time itself; a fixed 0
  // would shift summer dates by an hour.
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  // File times have a clock of their own whose epoch may differ from that of the system clock, so
  // the value is converted and not just cast.
  const auto sys = std::chrono::system_clock::from_time_t(mktime(&t));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

void MakeFile(const std::string& path, int year, int month, int day, int hour = 12) {
  WriteFileBytes(path, "x");
  SetFileTime(path, year, month, day, hour);
}

bool Exists(const std::string& path) { return fs::exists(path); }

// Declared ahead because the test with the locked folder needs such a record before the
// definition, which stands with the repair tests.
std::string UnfinishedRecord(const TempDir& dir);
std::string UnfinishedRecordForCleaning(const TempDir& dir) { return UnfinishedRecord(dir); }

// Runs two cleanings over the same set of files, made anew for each. From 14.12. 23:00 to 17.12.
// 10:00 only 59 hours pass, yet the file counts as 3 days old because calendar days are compared.
// It stays with a limit of 3 and goes with a limit of 2. The files of 13.12. are 4 days old and go
// both times.
TEST_F(MainBgd, CleaningDeletesByWholeDaysInBothFoldersAndTheLogFolder) {
  TempDir storage, backup, logs;
  config_.WriteString("RK_VISTREL_STD", storage.Path());
  config_.WriteString("RK_VISTREL_STDB", backup.Path());
  config_.WriteString("RK_VTS_LDR", logs.Path());
  config_.WriteBool("RK_VTS_DOR", true);
  // "RK_VTS_DOL" is left unset and the old log files are still expected to go, so log cleaning
  // counts as on until it is switched off.
  config_.WriteBool("RK_VTS_DOE", false);
  // Today is 17.12.2026 (10:00). A file of 14.12. late in the evening is 3 days old.
  struct Case {
    int32_t days;
    std::vector<std::string> kept;
    std::vector<std::string> deleted;
  };
  const Case cases[] = {
      {3,
       {"s/d14.jfs", "s/d14.jfw", "b/d14.jfs", "s/old.efs", "s/old.efw", "l/vts_20261214.log", "l/vts_20261217.log"},
       {"s/d13.jfs", "s/d13.jfw", "b/d13.jfs", "l/vts_20261213.log"}},
      {2,
       {"s/old.efs", "s/old.efw", "l/vts_20261217.log", "l/other_20201201.log"},
       {"s/d14.jfs", "s/d14.jfw", "b/d14.jfs", "s/d13.jfs", "b/d13.jfs", "l/vts_20261214.log", "l/vts_20261213.log"}},
  };
  for (const auto& c : cases) {
    auto path = [&](const std::string& p) {
      // The first letter picks the folder and substr(2) drops it together with the slash:
      // "b/d14.jfs" becomes d14.jfs in the backup folder.
      const std::string& dir = p[0] == 's' ? storage.Path() : p[0] == 'b' ? backup.Path() : logs.Path();
      return dir + "/" + p.substr(2);
    };
    for (const char* f : {"s/d14.jfs", "s/d14.jfw", "b/d14.jfs"}) MakeFile(path(f), 2026, 12, 14, 23);
    for (const char* f : {"s/d13.jfs", "s/d13.jfw", "b/d13.jfs"}) MakeFile(path(f), 2026, 12, 13, 1);
    // Event files are not asked for; log files go by the date in their names.
    for (const char* f : {"s/old.efs", "s/old.efw"}) MakeFile(path(f), 2020, 1, 1);
    // All four are given today's write time, so if the cleaning went by file time none of them
    // would be deleted. The one named other_20201201.log carries an old date but lacks the vts_
    // prefix, and has to stay.
    for (const char* f : {"l/vts_20261214.log", "l/vts_20261213.log", "l/vts_20261217.log", "l/other_20201201.log"}) {
      MakeFile(path(f), 2026, 12, 17);
    }
    // "d14.jfw" would be repaired after the cleaning: it stays unrepairable junk
    // here, so the file that stays keeps its name (its repair failure is logged).
    config_.WriteInteger("RK_VTS_DORD", c.days);
    QueueCleaning(Dispatcher(kCoreRepBgdName), config_);
    Drain();
    for (const auto& f : c.kept) EXPECT_TRUE(Exists(path(f))) << c.days << " " << f;
    for (const auto& f : c.deleted) EXPECT_FALSE(Exists(path(f))) << c.days << " " << f;
  }
  std::lock_guard<std::mutex> g(core_.mutex);
  // Both counts cover the two passes together: one closing of the current files and one broadcast
  // of code 1 for each cleaning.
  EXPECT_EQ(core_.closes, 2);
  EXPECT_EQ(core_.broadcasts, (std::vector<int32_t>{1, 1}));
  const auto texts = Texts();
  ASSERT_FALSE(texts.empty());
  // The texts of both passes are in one list, so the front is the start of the first cleaning and
  // the back is the end of the second. The failed repairs of the junk .jfw files lie in between
  // and are not compared here.
  EXPECT_EQ(texts.front(), "Old record cleaning was started...");
  EXPECT_EQ(texts.back(), "Old record cleaning successfully finished");
}

TEST_F(MainBgd, CleaningOfEventFilesOnly) {
  TempDir storage;
  config_.WriteString("RK_VISTREL_STD", storage.Path());
  config_.WriteBool("RK_VTS_DOE", true);
  config_.WriteBool("RK_VTS_DOL", false);
  config_.WriteInteger("RK_VTS_DORD", 1);
  // All three are 16 days old against a limit of 1, so only the extension decides what goes.
  // "RK_VTS_DOR" is not set, which is what protects the .jfs file.
  for (const char* f : {"a.jfs", "a.efs", "a.efw"}) MakeFile(storage.File(f), 2026, 12, 1);
  const std::string log = config_.GetLogDir() + "/vts_20200101.log";
  MakeFile(log, 2026, 12, 17);
  QueueCleaning(Dispatcher(kCoreRepBgdName), config_);
  Drain();
  EXPECT_TRUE(Exists(storage.File("a.jfs")));
  EXPECT_FALSE(Exists(storage.File("a.efs")));
  EXPECT_FALSE(Exists(storage.File("a.efw")));
  EXPECT_TRUE(Exists(log));  // "RK_VTS_DOL" off
}

// A cleaning is queued only if records or event files are to be deleted. Log cleaning is on by
// default here and does not start one by itself, as the first call shows by returning false.
TEST_F(MainBgd, CleaningIsNotQueuedWhenNothingIsToBeDeleted) {
  EXPECT_FALSE(QueueCleaning(Dispatcher(kCoreRepBgdName), config_));
  config_.WriteBool("RK_VTS_DOE", true);
  EXPECT_TRUE(QueueCleaning(Dispatcher(kCoreRepBgdName), config_));
  Drain();
}

// A limit of 0 switches deletion off; it does not mean "everything older than today", or the file
// of 2001 would go. The closing of current files still takes place, but no broadcast follows. The
// repair test further down uses the same limit to run a repair without deleting anything.
TEST_F(MainBgd, ZeroDaysClosesAndRepairsButDeletesNothingAndTellsNobody) {
  TempDir storage;
  config_.WriteString("RK_VISTREL_STD", storage.Path());
  config_.WriteBool("RK_VTS_DOR", true);
  config_.WriteInteger("RK_VTS_DORD", 0);
  MakeFile(storage.File("ancient.jfs"), 2001, 1, 1);
  QueueCleaning(Dispatcher(kCoreRepBgdName), config_);
  Drain();
  EXPECT_TRUE(Exists(storage.File("ancient.jfs")));
  std::lock_guard<std::mutex> g(core_.mutex);
  EXPECT_EQ(core_.closes, 1);
  EXPECT_TRUE(core_.broadcasts.empty());
}

// Decided: a file the cleaning cannot parse is logged and skipped; the rest of the
// request (later files, the repair and the broadcast) still runs.
TEST_F(MainBgd, ImpossibleLogDateIsLoggedAndSkipped) {
  TempDir storage, logs;
  config_.WriteString("RK_VISTREL_STD", storage.Path());
  config_.WriteString("RK_VTS_LDR", logs.Path());
  config_.WriteBool("RK_VTS_DOR", true);
  config_.WriteInteger("RK_VTS_DORD", 5);
  // The first name holds 30 February and the second a letter among the digits, so both dates fail
  // to parse. The third is a valid date 16 days back, beyond the limit of 5, and shows that the
  // two failures did not end the pass.
  for (const char* f : {"vts_20260230.log", "vts_2026x101.log", "vts_20261201.log"}) {
    MakeFile(logs.File(f), 2026, 12, 17);
  }
  QueueCleaning(Dispatcher(kCoreRepBgdName), config_);
  Drain();
  EXPECT_TRUE(Exists(logs.File("vts_20260230.log")));
  EXPECT_TRUE(Exists(logs.File("vts_2026x101.log")));
  EXPECT_FALSE(Exists(logs.File("vts_20261201.log")));
  std::vector<LogLine> warnings;
  for (const auto& l : Lines()) {
    if (l.kind == claiWarning) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 2u);
  // The checks by index rely on the files being handled in the order of their names: '0' sorts
  // before 'x', so the February file is reported first.
  EXPECT_EQ(warnings[0].text,
            "OldFileCleaning: \"" + logs.File("vts_20260230.log") + "\": '20260230' is not a valid date");
  EXPECT_EQ(warnings[1].text,
            "OldFileCleaning: \"" + logs.File("vts_2026x101.log") + "\": '2026x101' is not a valid date");
  EXPECT_EQ(Texts().back(), "Old record cleaning successfully finished");
  std::lock_guard<std::mutex> g(core_.mutex);
  EXPECT_EQ(core_.broadcasts, std::vector<int32_t>{1});
}

// Makes a folder immutable (nothing in it can be deleted, even by root) while it
// lives; Error() says why when the file system or the tool does not allow it.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(const std::string& path) : path_(path) {
    if (!testing::HaveProgram("chattr") || std::system(("chattr +i '" + path_ + "' 2>/dev/null").c_str()) != 0) {
      error_ = "chattr +i is not possible here";
    }
  }
  ~ImmutableFolder() {
    // Undone only if the constructor succeeded. This has to happen before the temporary folder is
    // removed, because its contents cannot be deleted while the flag is set.
    if (error_.empty()) std::system(("chattr -i '" + path_ + "'").c_str());
  }
  const std::string& Error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

// Decided: a file that cannot be deleted is logged and skipped; the other folder,
// the repair and the broadcast still follow.
TEST_F(MainBgd, FileThatCannotBeDeletedIsLoggedAndSkipped) {
  TempDir storage, backup, scratch;
  config_.WriteString("RK_VISTREL_STD", storage.Path());
  config_.WriteString("RK_VISTREL_STDB", backup.Path());
  config_.WriteBool("RK_VTS_DOR", true);
  config_.WriteBool("RK_VTS_DOL", false);
  config_.WriteInteger("RK_VTS_DORD", 1);
  MakeFile(storage.File("a.jfs"), 2020, 1, 1);
  MakeFile(storage.File("b.jfs"), 2020, 1, 1);
  MakeFile(backup.File("c.jfs"), 2020, 1, 1);
  WriteFileBytes(backup.File("d.jfw"), UnfinishedRecordForCleaning(scratch));
  {
    // Created after the test files, since an immutable folder accepts no new entries either. The
    // inner block ends its life before the checks, so the folder is unlocked again even if one of
    // them fails. Where chattr does not work, the test is skipped.
    ImmutableFolder locked(storage.Path());
    if (!locked.Error().empty()) GTEST_SKIP() << locked.Error();
    QueueCleaning(Dispatcher(kCoreRepBgdName), config_);
    Drain();
  }
  EXPECT_TRUE(Exists(storage.File("a.jfs")));
  EXPECT_TRUE(Exists(storage.File("b.jfs")));
  EXPECT_FALSE(Exists(backup.File("c.jfs")));
  EXPECT_TRUE(Exists(backup.File("d.jfs")));  // repaired after the failures
  std::vector<std::string> warnings;
  for (const auto& l : Lines()) {
    if (l.kind == claiWarning) warnings.push_back(l.text);
  }
  const std::string kRefused = "Cannot delete the file: Operation not permitted";
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "OldFileCleaning: \"" + storage.File("a.jfs") + "\": " + kRefused,
                          "OldFileCleaning: \"" + storage.File("b.jfs") + "\": " + kRefused,
                      }));
  std::lock_guard<std::mutex> g(core_.mutex);
  EXPECT_EQ(core_.broadcasts, std::vector<int32_t>{1});
}

// Decided: an empty folder setting is skipped (it would mean the working folder).
TEST_F(MainBgd, EmptyBackupSettingNeverCleansTheWorkingFolder) {
  TempDir storage, work;
  config_.WriteString("RK_VISTREL_STD", storage.Path());
  // Three blanks and not an empty string: a setting of nothing but white space has to count as
  // empty too.
  config_.WriteString("RK_VISTREL_STDB", "   ");
  config_.WriteBool("RK_VTS_DOR", true);
  config_.WriteBool("RK_VTS_DOL", false);
  config_.WriteInteger("RK_VTS_DORD", 1);
  MakeFile(work.File("old.jfs"), 2020, 1, 1);
  MakeFile(storage.File("old.jfs"), 2020, 1, 1);
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so the dispatcher's thread sees this change
  // as well. It is put back only after Drain(), when the request is over, and before the temporary
  // folder disappears.
  fs::current_path(work.Path());
  QueueCleaning(Dispatcher(kCoreRepBgdName), config_);
  Drain();
  fs::current_path(before);
  EXPECT_TRUE(Exists(work.File("old.jfs")));
  EXPECT_FALSE(Exists(storage.File("old.jfs")));
}

// ---- Repair of record files left open ---------------------------------------------------

std::string Jpeg(int i) {
  // Only the start and end markers are those of a real JPEG; the text between them makes each
  // frame recognisable. Jpeg(0) is FF D8, "picture 0", FF D9, 13 bytes in all.
  return std::string("\xFF\xD8", 2) + "picture " + std::to_string(i) + std::string("\xFF\xD9", 2);
}

// A record file as a crash leaves it: frames written, no camera list.
std::string UnfinishedRecord(const TempDir& dir) {
  const std::string name = dir.File("writing.jfw");
  TIndexedFileJpegMultiFrameStream w;
  w.Open(name, jsmCreate);
  for (int i = 0; i < 3; ++i) {
    const std::string j = Jpeg(i);
    TMemoryStream s(std::vector<uint8_t>(j.begin(), j.end()));
    // Frames 0 and 2 belong to "Gate" and frame 1 to "Garden", so the record holds two cameras
    // whose frames are interleaved, and a repair has to sort them apart again.
    w.WriteCameraFrame(s, i == 1 ? "Garden" : "Gate", nullptr, 63842342400000LL + i);
  }
  // The bytes must be read before Close(), while the file is still in its unfinished state; read
  // afterwards they would be those of a properly closed record, and there would be nothing to
  // repair.
  std::string bytes = ReadFileBytes(name);
  w.Close();
  return bytes;
}

TEST_F(MainBgd, RecordsLeftOpenAreRepairedAndRenamedButOpenOnesAreLeft) {
  TempDir storage, backup, scratch;
  config_.WriteString("RK_VISTREL_STD", storage.Path());
  config_.WriteString("RK_VISTREL_STDB", backup.Path());
  config_.WriteBool("RK_VTS_DOR", true);
  config_.WriteInteger("RK_VTS_DORD", 0);
  const std::string unfinished = UnfinishedRecord(scratch);
  WriteFileBytes(storage.File("VTS1.jfw"), unfinished);
  WriteFileBytes(storage.File("VTS2.JFW"), unfinished);  // the recorder's file
  WriteFileBytes(storage.File("VTS3.jfw"), "not a record");
  WriteFileBytes(backup.File("VTS4.jfw"), unfinished);
  WriteFileBytes(backup.File("VTS5.jfw"), unfinished);
  WriteFileBytes(backup.File("VTS5.jfs"), "a closed record is never replaced");
  // The open file is listed in lower case while its name on disk is VTS2.JFW, so the comparison
  // has to ignore case. The empty entry must not match anything, or other files would be left
  // unrepaired.
  core_.openFiles = {storage.File("vts2.jfw"), ""};
  QueueCleaning(Dispatcher(kCoreRepBgdName), config_);
  Drain();

  for (const std::string& done : {storage.File("VTS1.jfs"), backup.File("VTS4.jfs")}) {
    ASSERT_TRUE(Exists(done)) << done;
    TIndexedFileJpegMultiFrameStream r;
    r.Open(done, jsmRead);
    std::vector<std::string> names;
    r.GetCameraNames(names);
    // The names lived only in the list that the crash lost: the repair numbers them.
    EXPECT_EQ(names, (std::vector<std::string>{"0", "1"})) << done;
    // Numbers follow the first appearance in the file: "Gate" wrote the first frame and becomes
    // camera 0, so its first picture is Jpeg(0).
    r.SelectCamera(0);
    r.First();
    EXPECT_EQ(r.FrameJpeg(), Jpeg(0));
  }
  EXPECT_FALSE(Exists(storage.File("VTS1.jfw")));
  EXPECT_EQ(ReadFileBytes(storage.File("VTS2.JFW")), unfinished);
  EXPECT_FALSE(Exists(storage.File("VTS2.jfs")));
  EXPECT_TRUE(Exists(storage.File("VTS3.jfw")));
  EXPECT_TRUE(Exists(backup.File("VTS5.jfw")));
  EXPECT_EQ(ReadFileBytes(backup.File("VTS5.jfs")), "a closed record is never replaced");

  const auto lines = Lines();
  std::vector<std::string> texts;
  // The kind is put in front of the text as a number, so one comparison covers severity, wording
  // and order.
  for (const auto& l : lines) texts.push_back(std::to_string(l.kind) + " " + l.text);
  const std::vector<std::string> expected = {
      "0 Old record cleaning was started...",
      "0 Record repairing " + storage.File("VTS1.jfw"),
      "0 Record repaired " + storage.File("VTS1.jfs"),
      "0 Record repairing " + storage.File("VTS3.jfw"),
      "1 Stream I/O error",
      "0 Record repairing " + backup.File("VTS4.jfw"),
      "0 Record repaired " + backup.File("VTS4.jfs"),
      "0 Record repairing " + backup.File("VTS5.jfw"),
      "1 Record Renaming Error " + backup.File("VTS5.jfw") + ". Completion of Record Repair is not possible!",
      "0 Old record cleaning successfully finished",
  };
  // The full list also fixes the order: the storage folder before the backup folder, and names in
  // order within each. VTS2 has no line at all because it is skipped before the repair starts, and
  // after each failure the next file still gets its turn.
  EXPECT_EQ(texts, expected);
}

// ---- Alarm e-mails against aiosmtpd -------------------------------------------------------

const char kUser[] = "mailer";
const char kPassword[] = "s3cret-Pass";

class MainBgdMail : public MainBgd {
 protected:
  void SetUp() override {
    if (!peer_.Error().empty()) VISTREL_PEER_MISSING() << peer_.Error();
  }
  // Starts with the fixture and is destroyed only after TearDown() has stopped the dispatcher, so
  // no request is left talking to a peer that is gone.
  SmtpPeer peer_{kUser, kPassword};
};

TEST_F(MainBgdMail, MotionMailCarriesThePictureAsVistrelJpg) {
  config_.WriteBool("RK_VTS_EMO", true);
  config_.WriteString("RK_VTS_SMHN", "127.0.0.1");
  config_.WriteString("RK_VTS_SMP", std::to_string(peer_.Port()));
  // The user and password are stored scrambled, the other settings as they are. The check of
  // AuthLogin against plain kUser shows that the value is restored before the log-in.
  config_.WriteScrambled("RK_VTS_SMPU", kUser);
  config_.WriteScrambled("RK_VTS_SMPP", kPassword);
  config_.WriteString("RK_VTS_EMAS", "vistrel@example.com");
  config_.WriteString("RK_VTS_EMA", "guard@example.com");
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'M') + std::string("\xFF\xD9", 2);
  TMemoryStream picture(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
  TMotionLogInfo entry("Motion", "Gate", "", 7, 12, &picture);
  ASSERT_TRUE(QueueMotionMail(Dispatcher(), config_, entry));
  Drain();

  const auto mails = peer_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].AuthLogin, kUser);
  EXPECT_EQ(mails[0].MailFrom, "vistrel@example.com");
  EXPECT_EQ(mails[0].RcptTos, "guard@example.com");
  EXPECT_EQ(mails[0].Subject, "Vistrel - Motion detection");
  ASSERT_EQ(mails[0].AttachmentNames, std::vector<std::string>{"vistrel.jpg"});
  EXPECT_EQ(mails[0].Attachments[0], jpeg);
  EXPECT_EQ(ReadFileBytes(config_.GetDataDir() + "/vistrel.jpg"), jpeg);
  EXPECT_EQ(Texts(), std::vector<std::string>{"Picture was sent \"Vistrel - Motion detection\" to guard@example.com"});
}

// Each refusal has a single cause: first the right kind of entry with the mail switched off, then
// the mail switched on with an entry that is not a motion.
TEST_F(MainBgdMail, MotionMailOffOrAnotherKindQueuesNothing) {
  TMotionLogInfo motion("Motion", "Gate", "", 7, 12, nullptr);
  EXPECT_FALSE(QueueMotionMail(Dispatcher(), config_, motion));  // "RK_VTS_EMO" off
  config_.WriteBool("RK_VTS_EMO", true);
  TBaseLogInfo message("text", claiMessage);
  EXPECT_FALSE(QueueMotionMail(Dispatcher(), config_, message));
  EXPECT_EQ(Dispatcher().GetQueueCount(), 0);
}

std::unique_ptr<TAlarmLogInfoFrameSequence> Sequence(const std::string& camera, int frames) {
  auto s = std::make_unique<TAlarmLogInfoFrameSequence>();
  s->SetCameraName(camera);
  s->SetText("Pohyb v z\xC3\xB3n\xC4\x9B 2");
  s->SetTime(EncodeDateTime(2026, 12, 17, 10, 33, 55, 123));
  s->SetAlarmCode(12);
  // Length and letter both change with the index: frame 2 is 502 times 'c' between its markers.
  // Pictures that are swapped, cut or sent twice therefore show up in the comparison.
  for (int i = 0; i < frames; ++i) {
    const std::string j =
        std::string("\xFF\xD8", 2) + std::string(500 + i, static_cast<char>('a' + i)) + std::string("\xFF\xD9", 2);
    s->AddFrame(j.data(), static_cast<int64_t>(j.size()));
  }
  return s;
}

// Sets no user or password, so mails sent with these settings go out without a log-in. Reload()
// comes last, after all the values are written.
void SetAlarmMail(TVRavUvefig& config, uint16_t port) {
  config.WriteBool("RK_VTS_AMSE", true);
  config.WriteString("RK_VTS_AEA", "guard@example.com");
  config.WriteString("RK_VTS_AES", "vistrel@example.com");
  config.WriteString("RK_VTS_AEH", "127.0.0.1");
  config.WriteInteger("RK_VTS_AEP", port);
  config.Reload();
}

TEST_F(MainBgdMail, SequenceMailHasTheCzechBodyAndEveryPicture) {
  SetAlarmMail(config_, peer_.Port());
  // The camera name comes from another installation and carries a line break.
  auto sequence = Sequence("Vchod\r\nBcc: x@example.com", 3);
  ASSERT_TRUE(QueueSequenceMail(Dispatcher(), config_, *sequence));
  Drain();

  const auto mails = peer_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& got = mails[0];
  EXPECT_EQ(got.AuthLogin, "");  // no user set: no log-in
  EXPECT_EQ(got.RcptTos, "guard@example.com");
  // The line break is dropped and the two parts of the camera name are joined. Left in place, it
  // would end the subject, and the rest would become a header line of its own.
  EXPECT_EQ(got.Subject, "Vistrel - [VchodBcc: x@example.com] - Motion alarm");
  // The same moment appears in two forms: with a two-digit year in the log line and a four-digit
  // year in the line below it. The literal is split after \x8C because the following 'a' is a hex
  // digit and would be read as part of the escape.
  EXPECT_EQ(got.Body,
            "Kamera: VchodBcc: x@example.com\r\n"
            "Zpr\xC3\xA1va: 17.12.26 10:33:55:123 - [VchodBcc: x@example.com] - Pohyb v z\xC3\xB3n\xC4\x9B 2\r\n"
            "\xC4\x8C"
            "as ud\xC3\xA1losti: 17.12.2026 10:33:55:123\r\n");
  ASSERT_EQ(got.AttachmentNames, (std::vector<std::string>{"vistrel0.jpg", "vistrel1.jpg", "vistrel2.jpg"}));
  // Builds the pictures by the same formula as Sequence(), so the two have to be changed together.
  for (int i = 0; i < 3; ++i) {
    const std::string j =
        std::string("\xFF\xD8", 2) + std::string(500 + i, static_cast<char>('a' + i)) + std::string("\xFF\xD9", 2);
    EXPECT_EQ(got.Attachments[i], j) << i;
    EXPECT_EQ(ReadFileBytes(config_.GetDataDir() + "/vistrel" + std::to_string(i) + ".jpg"), j) << i;
  }
}

// Three calls, of which only the last may queue: the settings are missing, then the entry is an
// alarm without a picture sequence, then both are right. The single mail at the end confirms that
// the refused calls sent nothing.
TEST_F(MainBgdMail, SequenceMailOnlyWhenTheAlarmMailIsReady) {
  auto sequence = Sequence("Vchod", 1);
  EXPECT_FALSE(QueueSequenceMail(Dispatcher(), config_, *sequence));
  SetAlarmMail(config_, peer_.Port());
  TAlarmLogInfo alarm;
  EXPECT_FALSE(QueueSequenceMail(Dispatcher(), config_, alarm));
  EXPECT_TRUE(QueueSequenceMail(Dispatcher(), config_, *sequence));
  Drain();
  EXPECT_EQ(peer_.Mails().size(), 1u);
}

TEST_F(MainBgd, AlarmMailThatCannotBeSentIsLoggedByTheDispatcher) {
  // Nobody listens on this port, so the connection is refused at once and no peer is needed.
  SetAlarmMail(config_, testing::FreeTcpPort());
  auto sequence = Sequence("Vchod", 1);
  ASSERT_TRUE(QueueSequenceMail(Dispatcher(), config_, *sequence));
  Drain();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].kind, claiWarning);
  // 10061 is the Winsock number for a refused connection. Only this part of the line is searched
  // for, so the text around it may change.
  EXPECT_NE(lines[0].text.find(" 263: Socket Error # 10061"), std::string::npos) << lines[0].text;
}

// ---- Settings tests -----------------------------------------------------------------------

struct CheckResult {
  bool done = false;
  std::string text;
};

TBgdRequestCallback Completion(std::shared_ptr<std::promise<CheckResult>> result) {
  // As with the marker in Drain(), only the address is used, so the variable must outlive the
  // function.
  static const int code = 0;
  // The lambda holds the promise, which keeps it alive until the request completes even if the
  // waiting function has given up. A promise takes only one value, so each result needs a
  // Completion() of its own.
  return TBgdRequestCallback(result.get(), &code, [result](TBgdRequestData*, TBgdRequest* r) {
    result->set_value({r->IsDone(), r->GetResultText()});
  });
}

CheckResult RunSmtpCheck(TMainBgdDispatcher& d, uint16_t port, const std::string& password) {
  auto data = std::make_unique<TMbtReqDataCheckSmtp>();
  data->Host = "127.0.0.1";
  data->Port = port;
  data->User = kUser;
  data->Password = password;
  data->Sender = "vistrel@example.com";
  data->Recipient = "admin@example.com";
  auto result = std::make_shared<std::promise<CheckResult>>();
  auto future = result->get_future();
  EXPECT_TRUE(QueueSmtpCheck(d, std::move(data), Completion(result)));
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
  // function that has a result.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return future.get();
}

TEST_F(MainBgdMail, SmtpCheckSendsTheTestMailAndReportsItsResult) {
  const CheckResult ok = RunSmtpCheck(Dispatcher(), peer_.Port(), kPassword);
  EXPECT_TRUE(ok.done);
  EXPECT_EQ(ok.text, "");
  const auto mails = peer_.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Subject, "Vistrel - Test of SMTP Setup");
  EXPECT_EQ(mails[0].Body, "SMTP Setup is OK.\r\n");
  EXPECT_EQ(mails[0].RcptTos, "admin@example.com");

  // Runs on the same dispatcher, so it also shows that a check can follow an earlier one. The text
  // after the colon is the peer's own reply.
  const CheckResult bad = RunSmtpCheck(Dispatcher(), peer_.Port(), "wrong");
  EXPECT_FALSE(bad.done);
  EXPECT_EQ(bad.text, "Error in SMTP Setup: 5.7.8 Authentication credentials invalid");
}

CheckResult RunFtpCheck(TMainBgdDispatcher& d, uint16_t port, const std::string& folder) {
  auto data = std::make_unique<TMbtReqDataCheckFtp>();
  data->Host = "127.0.0.1";
  data->Port = port;
  data->User = "anonymous";
  data->Password = "guest";
  data->RemoteDir = folder;
  data->Passive = true;
  auto result = std::make_shared<std::promise<CheckResult>>();
  auto future = result->get_future();
  EXPECT_TRUE(QueueFtpCheck(d, std::move(data), Completion(result)));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  return future.get();
}

TEST_F(MainBgd, FtpCheckStoresReadsBackAndDeletesItsFile) {
  VsftpdPeer peer;
  if (!peer.Error().empty()) VISTREL_PEER_MISSING() << peer.Error();
  const CheckResult ok = RunFtpCheck(Dispatcher(), peer.Port(), "/pub");
  EXPECT_TRUE(ok.done) << ok.text;
  EXPECT_EQ(ok.text, "");
  EXPECT_FALSE(Exists(peer.Root() + "/pub/ftpsetup.tmp"));

  const CheckResult bad = RunFtpCheck(Dispatcher(), peer.Port(), "/missing");
  EXPECT_FALSE(bad.done);
  // rfind with position 0 tests whether the text starts with the prefix. The length check after it
  // demands some reason from the server without fixing its wording.
  EXPECT_EQ(bad.text.rfind("Error in FTP Setup: ", 0), 0u) << bad.text;
  EXPECT_GT(bad.text.size(), std::string("Error in FTP Setup: ").size());
}

// ---- Broadcasts -----------------------------------------------------------------------------

TEST_F(MainBgd, RwcBroadcastQueuesTheEnvelopeBytes) {
  auto list = std::make_unique<TVrmJpgsFileList>();
  list->Names = {"a.jfs"};
  // The 307 and the 3 passed here must turn up again in the expected bytes, behind the inner part.
  ASSERT_TRUE(QueueRwcBroadcast(Dispatcher(), 307, std::move(list), 3));
  Drain();
  // Envelope: no password, inner type 17 with its part, the code, no login, the kind.
  const std::string expected =
      Bytes().str("").i32(17).str("").i32(1).str("a.jfs").zeros(16).i32(307).str("").i32(3).zeros(12).data();
  std::lock_guard<std::mutex> g(core_.mutex);
  EXPECT_EQ(core_.rwc, std::vector<std::string>{expected});
}

TEST_F(MainBgd, AlarmBroadcastGoesToConsolesAndRelayAsCopies) {
  TAlarmLogInfo alarm;
  alarm.SetText("Alarm");
  alarm.SetAlarmCode(42);
  // One call leads to two deliveries, an envelope for the consoles and a packet for the relay, and
  // both carry code 307 and kind 3.
  QueueAlarmBroadcast(Dispatcher(), alarm);
  Drain();
  std::lock_guard<std::mutex> g(core_.mutex);
  ASSERT_EQ(core_.rwc.size(), 1u);
  const std::string& bytes = core_.rwc[0];
  const std::string head = Bytes().str("").i32(15).str("").i32(12).data();
  const std::string tail = Bytes().i32(307).str("").i32(3).zeros(12).data();
  // Has to hold before the tail is cut out: the sizes are unsigned, and the subtraction would wrap
  // around on a shorter envelope. Only the two ends are compared byte by byte; the alarm between
  // them is checked by reading the envelope back.
  ASSERT_GT(bytes.size(), head.size() + tail.size());
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  TMemoryStream s(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  TRwcPacket back;
  back.ReadFromStream(s);
  auto* packet = dynamic_cast<TVdsAlarmPacket*>(back.GetInner());
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->GetAlarm()->GetAlarmCode(), 42);
  EXPECT_EQ(packet->GetAlarm()->GetText(), "Alarm");

  ASSERT_EQ(core_.rlyPayloads.size(), 1u);
  EXPECT_EQ(core_.rlyTypes, std::vector<int32_t>{307});
  EXPECT_EQ(core_.rlyKinds, std::vector<int32_t>{3});
  auto* relayed = dynamic_cast<TVdsAlarmPacket*>(core_.rlyPayloads[0].get());
  ASSERT_NE(relayed, nullptr);
  EXPECT_NE(relayed->GetAlarm(), packet->GetAlarm());
  EXPECT_EQ(relayed->GetAlarm()->GetAlarmCode(), 42);
}

TEST_F(MainBgd, RelayFailureIsLoggedWithItsOperation) {
  core_.failRelay = true;
  // Queueing succeeds because the relay is called only when the request runs. The exception thrown
  // there ends as a log line, and Drain() returning shows that the dispatcher goes on working.
  ASSERT_TRUE(QueueRlyBroadcast(Dispatcher(), 307, std::make_unique<TVrmPacket>(), 3));
  Drain();
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "BroadcastRlyPacket: relay gone");
  EXPECT_EQ(lines[0].kind, claiWarning);
}

// A dispatcher made before its core is wired runs nothing; once wired it works.
TEST_F(MainBgd, DispatcherWithoutCoreRunsNothingUntilWired) {
  // A dispatcher of its own, outside the fixture's Dispatcher(). Drain() and TearDown() do not
  // know it, so the test brings its own wait and stops the thread itself.
  auto d = std::make_shared<TMainBgdDispatcher>(kCoreRepBgdName, TCameraLogCallback{}, nullptr, RealClock(), 10000);
  config_.WriteBool("RK_VTS_DOR", true);
  auto waitIdle = [&] {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    static const int marker = 0;
    TBgdRequest::Create(
        *d, 999, nullptr, 0, 0,
        TBgdRequestCallback(this, &marker, [done](TBgdRequestData*, TBgdRequest*) { done->set_value(); }), false,
        false);
    return future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  };
  // Without a core the request is still accepted and completes without effect. It is not saved up
  // for later: after the wiring and a second request the count is 1, not 2.
  ASSERT_TRUE(QueueCleaning(*d, config_));
  ASSERT_TRUE(waitIdle());
  {
    std::lock_guard<std::mutex> g(core_.mutex);
    EXPECT_EQ(core_.closes, 0);
  }
  d->SetCore(&core_);
  ASSERT_TRUE(QueueCleaning(*d, config_));
  ASSERT_TRUE(waitIdle());
  d->StopThread();
  std::lock_guard<std::mutex> g(core_.mutex);
  EXPECT_EQ(core_.closes, 1);
}

}  // namespace
}  // namespace vistrel
