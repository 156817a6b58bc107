// The video-source manager: the video-source file against bytes laid out by hand,
// the file on disk (atomic, 0600, never overwritten after an incomplete load), camera
// registration, queries by uix, frame subscribers and recording of polled frames.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/VtsLangResource.h"
#include "core/capture/AlarmManager.h"
#include "core/capture/VideoSource.h"
#include "core/capture/VideoSourceManager.h"
#include "core/capture/tests/TestVideoSource.h"
#include "core/platform/MessageLoop.h"
#include "core/records/tests/EnglishTexts.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::TTestCamera;
using testing::TTestVideoSource;
using Bytes = std::vector<uint8_t>;

// Drives a video-source manager whose sources and cameras are test doubles on a manual clock.
// Small builders lay out the stream format byte by byte; the result is loaded directly or through
// a file and compared with what the manager saves. The fixture registers a reader for this kind
// byte before a load, since a load stops at a kind it has no reader for. Its callbacks gather log
// lines, source events and newly given uixes, which the tests check afterwards, while a recording
// sink stands in for the log module.
constexpr uint8_t kTestKind = 2;

// ---- Bytes laid out by hand ----
void Put32(Bytes& b, uint32_t v) {
  // Low byte first: 1000, which is 0x3E8, becomes E8 03 00 00.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A string is a 32-bit byte count followed by the bytes, with no terminator, so an empty name is
// just four zeros. The text is passed as raw bytes because the stream holds one byte per
// character: 0xE1 reads back as "á" and 0xF9 as "ů".
void PutStr(Bytes& b, const Bytes& text) {
  Put32(b, static_cast<uint32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
}
// A camera's settings stream: no detector, no overlay, not recording.
void PutCamera(Bytes& b, const Bytes& name, uint32_t uix) {
  PutStr(b, name);
  // A stored 0 means the camera has no uix yet; the manager asks its callback for one when the
  // source is added.
  Put32(b, uix);
  b.push_back(0);                   // no detector
  b.push_back(0);                   // no overlay
  b.insert(b.end(), {0xFF, 0xFF});  // record on motion
  b.insert(b.end(), {0, 0, 0, 0});  // kept, recording
  b.push_back(0);                   // zones
  b.insert(b.end(), {0, 0, 0, 0});  // entry/exit delay, helper
  b.push_back(0);                   // preview
  // With this tail an unnamed camera takes 269 bytes, so one called "Vrata" takes 274. A change in
  // any field's width shifts everything after it and breaks the byte comparisons.
  b.insert(b.end(), 247, 0);
}
// A test-kind source record: kind byte, name, interval, 3 zeros, cameras, 1 zero.
void PutSource(Bytes& b, uint8_t kind, const Bytes& name, uint32_t interval,
               const std::vector<std::pair<Bytes, uint32_t>>& cameras) {
  // The kind byte picks the reader. No record length follows, so a reader that does not know the
  // kind cannot skip to the next source.
  b.push_back(kind);
  PutStr(b, name);
  Put32(b, interval);
  b.insert(b.end(), 12, 0);
  // Taken from the list itself, so the stored count and the cameras that follow agree.
  Put32(b, static_cast<uint32_t>(cameras.size()));
  for (const auto& [cameraName, uix] : cameras) PutCamera(b, cameraName, uix);
  Put32(b, 0);
}
// Four fixed bytes that identify the format, then the source count. The count is independent of
// what a test appends, which lets a test promise two sources and supply only one.
Bytes Header(uint32_t count) {
  Bytes b = {0x5A, 0x92, 0xF6, 0x3A};
  Put32(b, count);
  return b;
}
void End(Bytes& b) { b.insert(b.end(), 16, 0); }

// Serialises to memory. Tests also use it as the expected content of a file on disk, so a file
// must hold exactly the stream bytes with nothing added.
Bytes Saved(TVideoSourceManager& manager) {
  TMemoryStream s;
  manager.SaveToStream(s);
  return s.Bytes();
}

Bytes ReadFile(const std::string& name) {
  // A file that cannot be opened yields an empty vector rather than an error, so a missing file
  // shows up as a failed comparison.
  std::ifstream in(name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string& name, const Bytes& bytes) {
  // Opening truncates, so earlier content does not survive a shorter write.
  std::ofstream out(name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct TLine {
  TCameraLogAdvancedInfo kind;
  std::string text;
};

// A log-and-record module stand-in: what was recorded.
class TRecordedFrames : public TVideoSourceLogSink {
 public:
  struct Frame {
    Bytes picture;
    std::string camera;
    TDateTime time;
    int32_t uix;
    bool convert;
  };
  bool RecordFrame(TStream& picture, const std::string& camera, TDateTime time, int32_t uix, bool convert,
                   const TMotionDetector*) override {
    // The stream belongs to the caller, so the bytes from its current position to its end are
    // copied out and can be checked after the call has returned.
    Bytes bytes(static_cast<size_t>(picture.Remaining()));
    picture.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    frames.push_back({bytes, camera, time, uix, convert});
    return true;
  }
  void AddLogText(const std::string& text, bool) override { texts.push_back(text); }
  std::vector<Frame> frames;
  std::vector<std::string> texts;
};

class VideoSourceManagerTest : public ::testing::Test {
 protected:
  // The manager keeps a pointer to kinds, which is declared before it and so is built earlier and
  // destroyed later. The registry is still empty at this point; SetUp fills it.
  VideoSourceManagerTest() : manager(&kinds) {}
  void SetUp() override {
    MessageLoop::SetMainThread();
    kinds.Register(kTestKind, TTestVideoSource::Reader(clock, kTestKind));
    manager.SetOnLogMessage([this](TVideoSource*, TCommonCamera*, TCameraLogAdvancedInfo k, const std::string& t) {
      lines.push_back({k, t});
    });
    // Increments before returning, so the first camera without a uix gets 41.
    manager.SetOnNewCameraUix([this](TVideoSource*, TCommonCamera*) { return ++lastUix; });
    manager.SetOnSourceEvent(
        [this](TVideoSourceManager&, TVideoSource*, int32_t code) { sourceEvents.push_back(code); });
    // The process id and test name keep tests that run in parallel out of each other's
    // directories. Anything left there by an aborted run is removed before the directory is made
    // again.
    dir = std::filesystem::temp_directory_path() / ("vds-test-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    file = (dir / "vistrel.vds").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void Pump() { MessageLoop::Current().PumpMessages(); }
  // Both the kind and the text must match within one line, so the right text logged under another
  // kind does not count.
  bool Logged(const std::string& part, TCameraLogAdvancedInfo kind) {
    for (const auto& l : lines)
      if (l.kind == kind && l.text.find(part) != std::string::npos) return true;
    return false;
  }
  // The cast holds because the sources in these tests come from TTestVideoSource, through either
  // the registered reader or Make. The result is a plain pointer and does not keep the source
  // alive.
  TTestVideoSource* Source(int index) { return static_cast<TTestVideoSource*>(manager.GetSource(index).get()); }
  void Load(const Bytes& bytes) {
    TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    manager.LoadFromStream(s);
  }

  testing::EnglishTexts english;
  ManualClock clock;
  TVideoSourceKinds kinds;
  TVideoSourceManager manager;
  std::vector<TLine> lines;
  std::vector<int32_t> sourceEvents;
  // Starts above the uixes written by hand in the files, such as 7 and 9, so a uix given by the
  // callback cannot be mistaken for a stored one.
  int32_t lastUix = 40;
  std::filesystem::path dir;
  std::string file;
};

TEST_F(VideoSourceManagerTest, FileWithoutSourcesReadsBackIdentically) {
  const Bytes bytes = {0x5A, 0x92, 0xF6, 0x3A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Load(bytes);
  EXPECT_EQ(manager.SourceCount(), 0);
  EXPECT_FALSE(manager.IsLoadIncomplete());
  EXPECT_EQ(Saved(manager), bytes);
  // A manager that has loaded nothing must save the same bytes as one that loaded an empty file.
  TVideoSourceManager empty(&kinds);
  EXPECT_EQ(Saved(empty), bytes);
}

TEST_F(VideoSourceManagerTest, FileLaidOutByHandLoadsAndSavesItsSources) {
  Bytes bytes = Header(2);
  PutSource(bytes, kTestKind, {'B', 'r', 0xE1, 'n', 'a'}, 0, {{{'V', 'r', 'a', 't', 'a'}, 7}});
  // Covers the defaults together: no source name, one camera without a uix and one camera without
  // a name.
  PutSource(bytes, kTestKind, {}, 250, {{{'D', 'v', 0xF9, 'r'}, 0}, {{}, 9}});
  End(bytes);
  Load(bytes);
  ASSERT_EQ(manager.SourceCount(), 2);
  EXPECT_FALSE(manager.IsLoadIncomplete());
  TTestVideoSource* first = Source(0);
  TTestVideoSource* second = Source(1);
  EXPECT_EQ(first->GetName(), "Brána");
  EXPECT_EQ(first->GetInterval(), 500);  // a stored 0
  EXPECT_EQ(first->GetNumberText(), "00000000");
  ASSERT_EQ(first->GetCameraCount(), 1);
  EXPECT_EQ(first->Camera(0)->GetName(), "Vrata");
  EXPECT_EQ(first->Camera(0)->GetUix(), 7);
  EXPECT_EQ(second->GetName(), "Unknown videosource");
  EXPECT_EQ(second->GetInterval(), 250);
  EXPECT_EQ(second->GetNumberText(), "00000001");
  ASSERT_EQ(second->GetCameraCount(), 2);
  EXPECT_EQ(second->Camera(0)->GetName(), "Dvůr");
  EXPECT_EQ(second->Camera(0)->GetUix(), 41);  // had none: given one by the callback
  EXPECT_EQ(second->Camera(1)->GetUix(), 9);   // kept
  // Sequence numbers run on across sources instead of restarting in each: 0 in the first source,
  // then 1 and 2 in the second. The manager's counter is left at 3, the next one to give out.
  EXPECT_EQ(first->Camera(0)->GetSequence(), 0);
  EXPECT_EQ(second->Camera(0)->GetSequence(), 1);
  EXPECT_EQ(second->Camera(1)->GetSequence(), 2);
  EXPECT_EQ(manager.GetCameraSequence(), 3);
  // Both sources are reported as added before either is reported as changed, so a change handler
  // already sees the full list.
  EXPECT_EQ(sourceEvents, (std::vector<int32_t>{vseAdded, vseAdded, vseChanged, vseChanged}));
  EXPECT_EQ(manager.FindSourceByNumber("00000001"), second);
  EXPECT_EQ(manager.FindSourceByUix(9), second);

  // Saving differs from the input in just two values: the interval 0 comes back as 500 and the
  // missing uix as 41. The empty source name stays empty, so the "Unknown videosource" returned by
  // GetName is a display text and is not written out.
  Bytes expected = Header(2);
  PutSource(expected, kTestKind, {'B', 'r', 0xE1, 'n', 'a'}, 500, {{{'V', 'r', 'a', 't', 'a'}, 7}});
  PutSource(expected, kTestKind, {}, 250, {{{'D', 'v', 0xF9, 'r'}, 41}, {{}, 9}});
  End(expected);
  EXPECT_EQ(Saved(manager), expected);
}

TEST_F(VideoSourceManagerTest, CameraWithoutUixAndNoCallbackIsRefused) {
  // Without the callback a new camera cannot get a uix, so adding its source has to fail instead
  // of leaving the camera at 0.
  manager.SetOnNewCameraUix(nullptr);
  auto source = TTestVideoSource::Make(&manager, clock);
  try {
    manager.AddSource(source);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "OnVdsNewCameraUix not implemented");
  }
}

TEST_F(VideoSourceManagerTest, BadMagicLoadsNothingAndTheFileIsNeverOverwritten) {
  Bytes bytes = Header(0);
  // One altered byte, 5B for 5A, is enough to reject the file.
  bytes[0] = 0x5B;
  End(bytes);
  WriteFile(file, bytes);
  // The bad content is logged and flagged here, not thrown; LoadFromStream, by contrast, lets its
  // read errors out to the caller.
  manager.LoadFromFile(file);
  EXPECT_EQ(manager.SourceCount(), 0);
  EXPECT_TRUE(manager.IsLoadIncomplete());
  EXPECT_TRUE(Logged(GetVtsLangText(VTSLANG_VS_READCAMERASETUPERROR), claiWarning));
  // Gives the manager something to save that differs from the file, so the checks below can tell
  // which of the two paths was written.
  manager.AddSource(TTestVideoSource::Make(&manager, clock));
  // SaveToFile returns the path it really wrote. After an incomplete load of this file that is a
  // neighbour ending in ".new", because overwriting would lose the sources that could not be read.
  EXPECT_EQ(manager.SaveToFile(file), file + ".new");
  EXPECT_EQ(ReadFile(file), bytes);
  EXPECT_EQ(ReadFile(file + ".new"), Saved(manager));
  EXPECT_TRUE(Logged(file + ".new", claiWarning));
}

TEST_F(VideoSourceManagerTest, UnknownKindStopsTheLoadKeepingWhatWasRead) {
  Bytes bytes = Header(3);
  PutSource(bytes, kTestKind, {'A'}, 300, {{{'a'}, 1}});
  // The unknown kind sits between two good records. Source A is kept, but C is lost although it is
  // well formed, because the reader cannot tell where B ends.
  PutSource(bytes, 9, {'B'}, 300, {{{'b'}, 2}});
  PutSource(bytes, kTestKind, {'C'}, 300, {{{'c'}, 3}});
  End(bytes);
  WriteFile(file, bytes);
  manager.LoadFromFile(file);
  ASSERT_EQ(manager.SourceCount(), 1);
  EXPECT_EQ(Source(0)->GetName(), "A");
  EXPECT_TRUE(manager.IsLoadIncomplete());
  EXPECT_TRUE(Logged("Unknown video source kind 9", claiWarning));
  EXPECT_EQ(sourceEvents, (std::vector<int32_t>{vseAdded, vseChanged}));
  const std::string written = manager.SaveToFile(file);
  EXPECT_EQ(written, file + ".new");
  EXPECT_EQ(ReadFile(file), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(written.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Saving to another file is what the user asked for.
  EXPECT_EQ(manager.SaveToFile((dir / "other.vds").string()), (dir / "other.vds").string());
}

TEST_F(VideoSourceManagerTest, ShortReadsRaiseTheirTextsAndKeepWhatWasRead) {
  // The header promises two sources, but the second one is cut off, so each prefix of these bytes
  // is a short stream.
  Bytes whole = Header(2);
  PutSource(whole, kTestKind, {'A'}, 300, {});
  const size_t firstEnd = whole.size();
  whole.push_back(kTestKind);
  Put32(whole, 1000);  // a name longer than the bytes left
  whole.push_back('x');
  // Each case cuts the stream elsewhere: at 2 inside the identifying bytes, at 6 inside the count,
  // at firstEnd (38) just before the second kind byte, and at the full 44 bytes inside the second
  // source's name. The first two fail with the plain stream error; the later ones give the
  // translated text and keep source A.
  struct Case {
    size_t size;
    std::string error;
    int sources;
  } cases[] = {{2, "Stream I/O error", 0},
               {6, "Stream I/O error", 0},
               {firstEnd, GetVtsLangText(VTSLANG_VS_STREAMREADERROR), 1},
               {whole.size(), GetVtsLangText(VTSLANG_VS_STREAMREADERROR), 1}};
  for (const Case& c : cases) {
    // A new manager for each case, so sources kept by one case do not add to the next count.
    TVideoSourceManager m(&kinds);
    m.SetOnNewCameraUix([](TVideoSource*, TCommonCamera*) { return 1; });
    TReadOnlyMemoryStream s(whole.data(), static_cast<int64_t>(c.size));
    try {
      m.LoadFromStream(s);
      ADD_FAILURE() << "no error at " << c.size;
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), c.error) << c.size;
    }
    EXPECT_EQ(m.SourceCount(), c.sources) << c.size;
    EXPECT_TRUE(m.IsLoadIncomplete());
  }
}

TEST_F(VideoSourceManagerTest, SavedFileReplacesTheOldOneAtomicallyWithMode0600) {
  // Old content that is no valid source file, with wider permissions set below, so both the bytes
  // and the 0600 mode must come from the save.
  WriteFile(file, {1, 2, 3});
  ::chmod(file.c_str(), 0644);
  manager.LoadFromFile((dir / "missing.vds").string());  // a first start: nothing to load
  EXPECT_FALSE(manager.IsLoadIncomplete());
  manager.AddSource(TTestVideoSource::Make(&manager, clock));
  EXPECT_EQ(manager.SaveToFile(file), file);
  EXPECT_EQ(ReadFile(file), Saved(manager));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left behind

  // A complete load leaves the file open to overwriting, so this second manager saves to the same
  // path and not to ".new".
  TVideoSourceManager again(&kinds);
  again.LoadFromFile(file);
  EXPECT_EQ(again.SourceCount(), 1);
  EXPECT_FALSE(again.IsLoadIncomplete());
  EXPECT_EQ(again.SaveToFile(file), file);
}

TEST_F(VideoSourceManagerTest, AFullDiskLeavesTheOldFileInPlace) {
  // The old file is valid, so the load completes and the later save aims at the file itself. With
  // an incomplete load it would go to ".new" and prove nothing about the old content.
  Bytes old = Header(0);
  End(old);
  WriteFile(file, old);
  manager.LoadFromFile(file);
  manager.AddSource(TTestVideoSource::Make(&manager, clock));
  // A file size limit stands in for a full disk: writes past it fail with EFBIG.
  struct sigaction ignore {
  }, previous{};
  // Exceeding the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write itself fails and SaveToFile can report it.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit limit {
  }, saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  limit = saved;
  // Room for the old file but not the new one: a single source with one camera already takes about
  // 300 bytes. Only the soft limit is lowered; the hard limit is copied unchanged, so the old
  // value can be restored without privileges.
  limit.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // A non-fatal check, so the limit and the signal handler are put back even when it fails.
  EXPECT_THROW(manager.SaveToFile(file), Exception);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(ReadFile(file), old);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1);
  // The failed save must not leave the manager stuck: with the limit lifted, the same call
  // succeeds.
  EXPECT_EQ(manager.SaveToFile(file), file);
  EXPECT_EQ(ReadFile(file), Saved(manager));
}

TEST_F(VideoSourceManagerTest, UnreadableFileIsNeverReplaced) {
  // A directory at the file's path gives a read failure, unlike a missing file, which counts as an
  // empty first start. It is thrown to the caller and also marks the load incomplete, so the later
  // save avoids the path.
  std::filesystem::create_directory(file);  // exists, cannot be read as a file
  EXPECT_THROW(manager.LoadFromFile(file), Exception);
  EXPECT_TRUE(manager.IsLoadIncomplete());
  EXPECT_EQ(manager.SaveToFile(file), file + ".new");
  EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST_F(VideoSourceManagerTest, NoCallbacksAfterStopAll) {
  auto source = TTestVideoSource::Make(&manager, clock);
  manager.AddSource(source);
  int fatal = 0;
  manager.SetOnFatalError([&](TVideoSource*) { ++fatal; });
  source->NotifyFatal();
  EXPECT_EQ(fatal, 1);
  manager.StopAll();
  EXPECT_TRUE(source->IsTerminating());
  // Drops whatever was logged up to the stop, so the empty check below covers only the calls that
  // follow.
  lines.clear();
  source->NotifyFatal();
  manager.LogMessage("late", nullptr, claiMessage);
  manager.SourceChanged(source.get(), vseChanged);
  EXPECT_EQ(fatal, 1);
  EXPECT_TRUE(lines.empty());
  // Only the event from AddSource remains: neither the stop nor the later SourceChanged call
  // reported anything.
  EXPECT_EQ(sourceEvents, (std::vector<int32_t>{vseAdded}));
}

TEST_F(VideoSourceManagerTest, ActionByUixZeroReachesEveryCameraOfEverySource) {
  auto a = TTestVideoSource::Make(&manager, clock, 2);
  auto b = TTestVideoSource::Make(&manager, clock, 1);
  manager.AddSource(a);
  manager.AddSource(b);
  for (auto* s : {a.get(), b.get()})
    for (auto& c : s->cameras) c->StartRecord();
  // A uix other than 0 touches a single camera; action 2 ends its recording while the cameras of
  // the other source go on.
  manager.CameraActionByUix(b->Camera(0)->GetUix(), 2);
  EXPECT_FALSE(b->Camera(0)->IsRecording());
  EXPECT_TRUE(a->Camera(0)->IsRecording());
  // Here uix 0 addresses all cameras, which is one more reason a registered camera must not keep 0
  // as its own.
  manager.CameraActionByUix(0, 2);
  for (auto* s : {a.get(), b.get()})
    for (auto& c : s->cameras) EXPECT_FALSE(c->IsRecording());
}

TEST_F(VideoSourceManagerTest, UpdateByUixAppliesTheRecordAndItsStateActions) {
  auto source = TTestVideoSource::Make(&manager, clock);
  manager.AddSource(source);
  TTestCamera* camera = source->Camera(0);
  camera->CreateMotionDetector(3);
  auto detector = camera->GetMotionDetector();
  std::vector<intptr_t> saved;
  manager.SetOnSaveState([&](TVideoSource*, intptr_t uix) { saved.push_back(uix); });

  TCameraSettingsRec record;
  record.ApplyState = true;
  record.Active = true;
  record.Recording = true;
  record.DetectorOn = false;
  record.ApplyCamera = true;
  record.RecordOnMotion = false;
  record.Name = "Garáž";
  // Below the smallest interval the source accepts: the 5 is raised to 10, as checked after the
  // update.
  record.PollInterval = 5;
  // The record is also the reply: the call sets Found in it when a camera has this uix.
  manager.CameraUpdateByUniix(camera->GetUix(), record);
  EXPECT_TRUE(record.Found);
  EXPECT_EQ(camera->GetName(), "Garáž");
  EXPECT_EQ(source->GetInterval(), 10);
  EXPECT_TRUE(camera->IsRecording());
  EXPECT_FALSE(detector->IsEnabled());
  // "Detector off" again leaves it off (a toggle would switch it back on).
  manager.CameraUpdateByUniix(camera->GetUix(), record);
  EXPECT_FALSE(detector->IsEnabled());
  record.DetectorOn = true;
  manager.CameraUpdateByUniix(camera->GetUix(), record);
  EXPECT_TRUE(detector->IsEnabled());
  EXPECT_FALSE(saved.empty());
  EXPECT_EQ(saved.back(), camera->GetUix());

  TCameraSettingsRec none;
  // An unknown uix is not an error; the call returns normally with Found still false.
  manager.CameraUpdateByUniix(999, none);
  EXPECT_FALSE(none.Found);
}

TEST_F(VideoSourceManagerTest, QueriesByUix) {
  auto source = TTestVideoSource::Make(&manager, clock);
  manager.AddSource(source);
  TTestCamera* camera = source->Camera(0);
  camera->jpeg = "\xFF\xD8jpeg\xFF\xD9";
  camera->picture.SetSize(320, 240);
  camera->picture.Fill(10, 20, 30);
  const int32_t uix = camera->GetUix();

  TCameraStatusRec status;
  manager.CameraInfoByUniix(uix, status);
  EXPECT_TRUE(status.Valid);
  EXPECT_EQ(status.Uix, uix);
  // The record still holds the previous camera's data, so this shows that a miss resets it to
  // defaults instead of leaving stale values.
  manager.CameraInfoByUniix(uix + 100, status);
  EXPECT_EQ(status, TCameraStatusRec());

  TMemoryStream frame;
  TCameraFrameInfo info;
  EXPECT_FALSE(manager.CameraFrameByUniix(uix, frame, info));  // only active sources
  // A long interval keeps repeated polls from interfering while the source counts as active.
  source->SetInterval(100000);
  source->Start();
  EXPECT_TRUE(manager.CameraFrameByUniix(uix, frame, info));
  EXPECT_EQ(std::string(frame.Bytes().begin(), frame.Bytes().end()), camera->jpeg);
  TMemoryStream bitmap;
  int32_t flag = -1;
  EXPECT_TRUE(manager.CameraBitmapByUniix(uix, bitmap, flag));
  // A bitmap file begins with the letters "BM".
  EXPECT_EQ(bitmap.Bytes()[0], 'B');
  TMemoryStream thumb;
  EXPECT_TRUE(manager.CameraThumbByUniix(uix, thumb, info));
  EXPECT_GT(thumb.GetSize(), 0);
  EXPECT_EQ(manager.MinActiveErrorCount(), 0);
  source->SetErrorCount(12);
  // The result is capped at 10: an error count of 12 is reported as 10, while 4 further down comes
  // through unchanged.
  EXPECT_EQ(manager.MinActiveErrorCount(), 10);
  source->SetErrorCount(4);
  EXPECT_EQ(manager.MinActiveErrorCount(), 4);

  TVdsPacketCameraList list;
  manager.FillCameraList(list);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetName(0), camera->GetLogName());
  TThumbList thumbs;
  manager.FillThumbList(thumbs);
  EXPECT_EQ(thumbs.Count(), 1);
  source->Free();
  // The error count is still 4, but a freed source is no longer active and drops out of the
  // minimum.
  EXPECT_EQ(manager.MinActiveErrorCount(), 0);

  const TCameraStatusRec all = TVideoSourceManager::AllCamerasRecord();
  EXPECT_TRUE(all.Valid);
  EXPECT_EQ(all.Name, "Všechny kamery");
}

// A camera that fails in both ways it can deliver a picture, with different texts, so a test can
// tell from the message which path was taken.
class TFailingCamera : public TTestCamera {
 public:
  using TTestCamera::TTestCamera;
  bool GetFrame(TStream&, TCameraFrameInfo&) override { throw Exception("no frame"); }
  bool GetImage(TPicture&) override { throw Exception("no image"); }
};

TEST_F(VideoSourceManagerTest, QueryErrorsCarryTheOperationNames) {
  auto source = TTestVideoSource::Make(&manager, clock, 0);
  // Put in before AddSource, so that registration gives this camera a uix like any other.
  source->cameras.push_back(std::make_unique<TFailingCamera>(clock));
  manager.AddSource(source);
  source->SetInterval(100000);
  source->Start();
  const int32_t uix = source->Camera(0)->GetUix();
  // Returns the text instead of asserting, so a call that does not throw shows up as "no error" in
  // the comparison.
  auto error = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  TMemoryStream s;
  TCameraFrameInfo info;
  int32_t flag;
  // Each layer puts its own name in front and throws on, so the message reads from the outermost
  // call inwards. The thumbnail query below has no inner search step in its text and carries a
  // single prefix.
  EXPECT_EQ(error([&] { manager.CameraFrameByUniix(uix, s, info); }),
            "CameraFrameByUniix: FirstThatFrameByUniIx: no frame");
  EXPECT_EQ(error([&] { manager.CameraBitmapByUniix(uix, s, flag); }),
            "CameraBitmapByUniix: FirstThatBitmapByUniIx: no image");
  EXPECT_EQ(error([&] { manager.CameraThumbByUniix(uix, s, info); }), "CameraThumbByUniix: no image");
  source->Free();
}

TEST_F(VideoSourceManagerTest, FrameEventsReachTheSubscribersOfTheirUix) {
  auto source = TTestVideoSource::Make(&manager, clock, 2);
  manager.AddSource(source);
  source->SetInterval(100000);
  source->Start();
  source->Camera(0)->picture.SetSize(320, 240);
  source->Camera(1)->picture.SetSize(640, 160);
  const int32_t u0 = source->Camera(0)->GetUix(), u1 = source->Camera(1)->GetUix();
  std::vector<std::pair<int, TCameraFrameInfo>> got;
  // Makes a subscriber that notes its id. The id is captured by value because the outer parameter
  // is gone when the subscriber runs. It calls back into the manager during dispatch, so
  // dispatching must allow a nested query.
  auto handler = [&](int id) {
    return [&, id](void*, TVideoSource*, int32_t uix, TStream& thumb) {
      TCameraFrameInfo info;
      TMemoryStream again;
      manager.CameraThumbByUniix(uix, again, info);
      EXPECT_EQ(thumb.GetSize(), again.GetSize());
      got.push_back({id, info});
    };
  };
  // Only the address matters, as a key for removing the subscription later; the value is not read.
  int owner;
  manager.AddThumbHandler(u0, handler(0), &owner);
  manager.AddThumbHandler(u1, handler(1), &owner);
  manager.AddThumbHandler(u1, handler(2), nullptr);
  // A uix of 0 announces a frame of every camera, so all three subscribers are called.
  manager.DispatchFrameEvent(source.get(), 0);
  ASSERT_EQ(got.size(), 3u);
  // Both pictures are scaled to a width of 160 in proportion: 320x240 is halved to height 120, and
  // 640x160 is quartered to height 40.
  EXPECT_EQ(got[0].second.Height, 120);
  EXPECT_EQ(got[1].second.Height, 40);
  got.clear();
  manager.DispatchFrameEvent(source.get(), u1);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 1);
  EXPECT_EQ(got[1].first, 2);
  got.clear();
  // Removal matches uix and owner together, so the subscriber for the same camera that was added
  // without an owner stays.
  manager.RemoveThumbHandler(u1, &owner);
  manager.DispatchFrameEvent(source.get(), u1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 2);
  source->Free();
}

TPicture Solid(uint8_t value) {
  TPicture p;
  p.SetSize(64, 48);
  p.Fill(value, value, value);
  return p;
}
// Black with one white corner of 32 by 24 pixels, 768 of 3072 or a quarter of the picture. A row
// is changed over 32 * 3 bytes because each pixel has three colour bytes.
TPicture Moved() {
  TPicture p = Solid(0);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 32 * 3; ++x) p.ScanLine(y)[x] = 255;
  return p;
}

TEST_F(VideoSourceManagerTest, RecordingOnMotionRecordsOnlyMotionFramesWhileTheAlarmSeesEveryFrame) {
  TRecordedFrames sink;
  manager.SetLogSink(&sink);
  auto source = TTestVideoSource::Make(&manager, clock);
  manager.AddSource(source);
  TTestCamera* camera = source->Camera(0);
  camera->SetName("Vjezd");
  camera->CreateMotionDetector(3);
  auto detector = camera->GetMotionDetector();
  detector->SetThreshold(10);
  camera->SetRecordOnMotion(true);
  camera->StartRecord();
  ASSERT_TRUE(camera->IsRecording());
  // The length is given because the data contains a zero byte, at which a plain literal would be
  // cut short. It counts 4 leading bytes, 6 letters and 2 closing bytes.
  camera->jpeg = std::string("\xFF\xD8\x00\x01motion\xFF\xD9", 12);
  camera->frameTime = 45123.25;
  TCameraAlarm& alarm = camera->GetAlarm();

  // Quiet, motion, quiet, quiet, motion: each frame reaches the alarm.
  const bool motionPattern[] = {false, true, false, false, true};
  int expectedPictures = 0, expectedQuiet = 0;
  detector->WriteFrame(Solid(0));
  for (bool motion : motionPattern) {
    clock.Advance(100);
    // Sets a black reference before the frame under test. Without it, a quiet frame that follows a
    // moving one would itself differ from its predecessor and count as motion.
    detector->WriteFrame(Solid(0));
    detector->WriteFrame(motion ? Moved() : Solid(0));
    ASSERT_EQ(detector->IsMotion(), motion);
    manager.RecordFrame(source.get(), camera);
    // After the five rounds this stands at 2 pictures and 3 quiet ticks, and the sink must hold
    // just the 2 motion frames.
    motion ? ++expectedPictures : ++expectedQuiet;
    EXPECT_EQ(alarm.GetPictureCount(), expectedPictures);
    EXPECT_EQ(alarm.GetQuietTickCount(), expectedQuiet);
  }
  ASSERT_EQ(sink.frames.size(), 2u);
  for (const auto& f : sink.frames) {
    EXPECT_EQ(std::string(f.picture.begin(), f.picture.end()), camera->jpeg);  // stored as received
    EXPECT_FALSE(f.convert);
    EXPECT_EQ(f.camera, "Vjezd");
    EXPECT_EQ(f.uix, camera->GetUix());
  }

  // Recording continuously: every frame; without a JPEG the picture goes as a bitmap.
  sink.frames.clear();
  camera->SetRecordOnMotion(false);
  camera->jpeg.clear();
  camera->picture = Solid(7);
  // Two equal frames leave the detector quiet, so the frames recorded next cannot be due to
  // motion.
  detector->WriteFrame(Solid(0));
  detector->WriteFrame(Solid(0));
  manager.RecordFrame(source.get(), camera);
  manager.RecordFrame(source.get(), camera);
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_TRUE(sink.frames[0].convert);
  EXPECT_EQ(sink.frames[0].picture[0], 'B');
  // The recorded time is the camera's own frame time, not the moment RecordFrame was called.
  EXPECT_EQ(sink.frames[0].time, 45123.25);

  // Not recording: nothing recorded, the alarm still fed.
  sink.frames.clear();
  camera->StopRecord();
  const int quiet = alarm.GetQuietTickCount();
  manager.RecordFrame(source.get(), camera);
  EXPECT_TRUE(sink.frames.empty());
  EXPECT_NE(alarm.GetQuietTickCount(), quiet);
}

class TFormatCamera : public TTestCamera {
 public:
  using TTestCamera::TTestCamera;
  bool HasFormats() override { return true; }
  void GetFormats(std::vector<std::string>& list, int32_t& current) override {
    if (fail) throw Exception("no device");
    list = {"320x240", "640x480"};
    // A zero-based index into the list, so "640x480" is the current format.
    current = 1;
  }
  void SetFormat(const std::string& f) override { format = f; }
  bool fail = false;
  std::string format;
};

TEST_F(VideoSourceManagerTest, SourceActionsByNumberAndFormatsByUix) {
  auto first = TTestVideoSource::Make(&manager, clock);
  auto second = TTestVideoSource::Make(&manager, clock, 0);
  // The plain pointer gives access to the members added by TFormatCamera; the source's camera list
  // takes ownership on the next line.
  auto* camera = new TFormatCamera(clock);
  second->cameras.emplace_back(camera);
  second->AttachCamera(camera);
  manager.AddSource(first);
  manager.AddSource(second);
  second->SetInterval(100000);
  // Numbers start at "00000000" in the order of adding, so this is the second source. Action 16
  // starts it and 17, at the end of the test, stops it.
  manager.SourceActionByNumber("00000001", 16);
  EXPECT_TRUE(second->IsActive());
  EXPECT_FALSE(first->IsActive());

  std::vector<std::string> formats;
  int32_t current = -1;
  manager.CameraResolutionByUniix(camera->GetUix(), formats, current);
  EXPECT_EQ(formats, (std::vector<std::string>{"320x240", "640x480"}));
  EXPECT_EQ(current, 1);
  camera->fail = true;
  manager.CameraResolutionByUniix(camera->GetUix(), formats, current);  // logged, not raised
  EXPECT_TRUE(Logged("CameraResolutionByUniix: no device", claiWarning));

  std::vector<intptr_t> saved;
  manager.SetOnSaveState([&](TVideoSource*, intptr_t uix) { saved.push_back(uix); });
  // The fail switch is still on but affects only reading the formats, so setting one succeeds. The
  // change must ask for exactly one save, with the camera's uix.
  manager.CameraResolutionUpdateByUniix(camera->GetUix(), "320x240");
  EXPECT_EQ(camera->format, "320x240");
  EXPECT_EQ(saved, std::vector<intptr_t>{camera->GetUix()});

  manager.SourceActionByNumber("00000001", 17);
  EXPECT_FALSE(second->IsActive());
}

TEST_F(VideoSourceManagerTest, RecordFrameErrorsCarryThePrefix) {
  auto source = TTestVideoSource::Make(&manager, clock, 0);
  source->cameras.push_back(std::make_unique<TFailingCamera>(clock));
  manager.AddSource(source);
  TCommonCamera* camera = source->GetCamera(0);
  // With recording on motion switched off, the frame is due for recording without any detector,
  // and RecordFrame has to fetch a picture.
  camera->SetRecordOnMotion(false);
  camera->StartRecord();
  try {
    manager.RecordFrame(source.get(), camera);
    FAIL() << "no error";
  } catch (const Exception& e) {
    // The inner text is the one thrown by GetImage, so the failure arises while fetching the
    // picture, before anything reaches a sink.
    EXPECT_STREQ(e.what(), "VDS/RecordFrame: no image");
  }
}

TEST_F(VideoSourceManagerTest, RemoveSourceStopsAndReportsIt) {
  auto source = TTestVideoSource::Make(&manager, clock);
  manager.AddSource(source);
  manager.AddSource(source);  // listed once
  EXPECT_EQ(manager.SourceCount(), 1);
  source->SetInterval(100000);
  source->Start();
  // Forgets the events from adding and starting, so the last entry can come only from the removal.
  sourceEvents.clear();
  manager.RemoveSource(source.get());
  EXPECT_EQ(manager.SourceCount(), 0);
  // The local pointer keeps the source alive after the manager lets go, which is what allows its
  // state to be checked here.
  EXPECT_FALSE(source->IsActive());
  EXPECT_EQ(sourceEvents.back(), vseRemoved);
}

TEST_F(VideoSourceManagerTest, WndProcErrorsGoToTheTextLog) {
  TRecordedFrames sink;
  manager.SetLogSink(&sink);
  auto source = TTestVideoSource::Make(&manager, clock);
  source->SetName("Sklad");
  manager.AddSource(source);
  manager.SetOnSaveState([](TVideoSource*, intptr_t) { throw Exception("disk full"); });
  PostMessage(source->GetWindowHandle(), WM_VDS_SAVESTATE, 0, 5);
  Pump();
  // The message was handled inside Pump, and the handler's exception ended up here as one line
  // instead of escaping from the message loop.
  ASSERT_EQ(sink.texts.size(), 1u);
  EXPECT_EQ(sink.texts[0], " [Sklad] VDS/WndProc: disk full");
}

TEST_F(VideoSourceManagerTest, DestroyingTheManagerStopsItsSourcesDetached) {
  auto source = TTestVideoSource::Make(nullptr, clock, 1, vdmThread);
  // Watches the source without keeping it alive, so its destruction can be observed.
  std::weak_ptr<TVideoSource> weak = source;
  {
    TVideoSourceManager m(&kinds);
    m.SetOnNewCameraUix([](TVideoSource*, TCommonCamera*) { return 5; });
    m.AddSource(source);
    source->Start();
    // Makes sure the polling thread is really running, so the manager is destroyed while the
    // thread is in use.
    ASSERT_TRUE(source->WaitForPolls(1));
    // Gives up the test's own reference, leaving the manager and the polling thread to decide how
    // long the source lives.
    source.reset();
  }
  // The polling thread held the source until it ended; then it freed itself.
  EXPECT_EQ(vistrel::testing::PumpUntil([&] { return weak.expired(); }, 10000), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace vistrel
