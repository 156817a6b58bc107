#include "core/records/RecordModule.h"
#include "core/records/StoredPassword.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/DateUtils.h"
#include "core/media/Jpeg.h"
#include "core/platform/MessageLoop.h"
#include "core/records/tests/RecordFileWalk.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::TempDir;

namespace {

struct LogSink {
  std::mutex m;
  std::vector<std::pair<std::string, int>> lines;
  TCameraLogCallback Callback() {
    return [this](TCommonCamera*, const std::string& text, int kind) {
      std::lock_guard<std::mutex> g(m);
      lines.emplace_back(text, kind);
    };
  }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (const auto& [t, k] : lines) n += t.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::pair<std::string, int>> Lines() {
    std::lock_guard<std::mutex> g(m);
    return lines;
  }
};

const TDateTime kNamedTime = EncodeDateTime(2024, 1, 31, 23, 59, 59, 123);
const int64_t T0 = 63842342400000LL;

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void Add(TRecordModule& r, const std::string& picture, int64_t time, bool convert = false,
         const std::string& camera = "Hall-1610612737", const std::string& mask = {}) {
  TMemoryStream p(std::vector<uint8_t>(picture.begin(), picture.end()));
  TMemoryStream m(std::vector<uint8_t>(mask.begin(), mask.end()));
  r.AddFrame(p, &m, convert, camera, time);
}

std::vector<std::string> FramesOf(const std::string& file, int camera = 0) {
  return vistrel::testing::WalkCameraOfFile(file, camera);
}

}  // namespace

TEST(RecordModule, FileNameFollowsTheLocalTime) {
  EXPECT_EQ(RecordFileNameFor(kNamedTime), "VTS20240131235959123.jfw");
  EXPECT_EQ(RecordFileNameFor(EncodeDateTime(2025, 7, 4, 1, 2, 3, 4), ".jfs"), "VTS20250704010203004.jfs");
}

TEST(RecordModule, QueueIsBoundedAndDropsAreReportedOnceAMinute) {
  TempDir d;
  LogSink log;
  ManualClock clock;
  TRecordModule r(d.Path(), "", log.Callback(), clock, [] { return kNamedTime; });
  r.StopRequest();
  for (int i = 0; i < 51; ++i) Add(r, "pic" + std::to_string(i), T0 + i);
  EXPECT_EQ(r.QueueCount(), 50u);
  EXPECT_EQ(r.DroppedFrames(), 1);
  for (int i = 0; i < 5; ++i) Add(r, "more", T0);
  EXPECT_EQ(log.Count("[recorder] - Record queue full"), 1);
  clock.Advance(kRecordDropLogIntervalMs);
  Add(r, "more", T0);
  const auto lines = log.Lines();
  ASSERT_EQ(log.Count("[recorder] - Record queue full"), 2);
  EXPECT_EQ(lines.back().first, "[recorder] - Record queue full (" + d.Path() + "): 6 frames dropped");
  EXPECT_EQ(lines.back().second, 1);
  // An empty picture is not queued at all.
  Add(r, "", T0);
  EXPECT_EQ(r.DroppedFrames(), 7);
  // The writer takes the whole queue in one pass, in order.
  EXPECT_EQ(r.WriteQueuedFrames(), 50);
  const std::string name = r.GetFileName();
  r.CloseFile();
  const auto frames = FramesOf(d.File("VTS20240131235959123.jfs"));
  ASSERT_EQ(frames.size(), 50u);
  EXPECT_EQ(frames.front(), "pic0");
  EXPECT_EQ(frames.back(), "pic49");
  EXPECT_EQ(name, d.File("VTS20240131235959123.jfw"));
}

TEST(RecordModule, FrameWithTimeZeroIsTakenAndDiscarded) {
  TempDir d;
  LogSink log;
  TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
  r.StopRequest();
  Add(r, "zero", 0);
  Add(r, "negative", -5);
  Add(r, "kept", T0);
  EXPECT_EQ(r.WriteQueuedFrames(), 3);
  EXPECT_EQ(r.QueueCount(), 0u);
  r.CloseFile();
  EXPECT_EQ(FramesOf(d.File("VTS20240131235959123.jfs")), std::vector<std::string>{"kept"});
}

TEST(RecordModule, CloseRenamesToJfsAndAnEmptyRecorderLeavesNoFile) {
  TempDir d;
  LogSink log;
  {
    TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
    EXPECT_TRUE(r.PrepareFile());
    EXPECT_EQ(Files(d.Path()), std::vector<std::string>{"VTS20240131235959123.jfw"});
    const int free = r.GetFreeSpacePercent();
    EXPECT_GE(free, 0);
    EXPECT_LE(free, 100);
  }
  EXPECT_TRUE(Files(d.Path()).empty());
  {
    TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
    r.StopRequest();
    Add(r, "one", T0);
    r.WriteQueuedFrames();
    EXPECT_EQ(Files(d.Path()), std::vector<std::string>{"VTS20240131235959123.jfw"});
    r.CloseFile();
    EXPECT_EQ(r.GetFileName(), "");
    EXPECT_EQ(Files(d.Path()), std::vector<std::string>{"VTS20240131235959123.jfs"});
    // The next frame opens a new file; a name already taken moves on a millisecond.
    Add(r, "two", T0 + 1);
    r.WriteQueuedFrames();
  }
  EXPECT_EQ(Files(d.Path()), (std::vector<std::string>{"VTS20240131235959123.jfs", "VTS20240131235959124.jfs"}));
  EXPECT_EQ(FramesOf(d.File("VTS20240131235959123.jfs")), std::vector<std::string>{"one"});
  EXPECT_EQ(FramesOf(d.File("VTS20240131235959124.jfs")), std::vector<std::string>{"two"});
}

TEST(RecordModule, AfterTenFailedWritesTheNextFrameGoesIntoANewFile) {
  TempDir d;
  LogSink log;
  TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
  r.StopRequest();
  Add(r, "first", T0);
  // Bitmaps that cannot be read fail to convert: each is a failed write.
  for (int i = 0; i < 10; ++i) Add(r, "not a bitmap", T0 + 1 + i, true);
  r.WriteQueuedFrames();
  EXPECT_EQ(r.ErrorCount(), 10);
  // One line for the run of failures, not one per frame.
  EXPECT_EQ(log.Count("[recorder] - DoWriteFrame (" + d.Path() + "): "), 1);
  Add(r, "second", T0 + 20);
  r.WriteQueuedFrames();
  EXPECT_EQ(r.ErrorCount(), 0);
  EXPECT_EQ(Files(d.Path()), (std::vector<std::string>{"VTS20240131235959123.jfs", "VTS20240131235959124.jfw"}));
  // Later frames keep going into the new file.
  Add(r, "third", T0 + 21);
  r.WriteQueuedFrames();
  r.CloseFile();
  EXPECT_EQ(FramesOf(d.File("VTS20240131235959123.jfs")), std::vector<std::string>{"first"});
  EXPECT_EQ(FramesOf(d.File("VTS20240131235959124.jfs")), (std::vector<std::string>{"second", "third"}));
}

TEST(RecordModule, BitmapFramesAreEncodedAndMasksKept) {
  TempDir d;
  LogSink log;
  TPicture pic(64, 48);
  pic.Fill(10, 200, 30);
  TMemoryStream bmp;
  pic.SaveBmpToStream(bmp);
  const std::string bytes(bmp.Bytes().begin(), bmp.Bytes().end());
  {
    TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
    r.StopRequest();
    Add(r, bytes, T0, true, "Gate-7", std::string("\x03settings", 9));
    r.WriteQueuedFrames();
  }
  TIndexedFileJpegMultiFrameStream s;
  s.Open(d.File("VTS20240131235959123.jfs"), jsmRead);
  std::vector<std::string> names;
  s.GetCameraNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"Gate-7"});
  s.SelectCamera(0);
  EXPECT_EQ(s.MaskSettings(), "settings");
  s.First();
  TPicture back;
  s.DecodeFrame(back);
  EXPECT_EQ(back.Width(), 64);
  EXPECT_EQ(back.Height(), 48);
  EXPECT_NEAR(back.ScanLine(20)[1], 200, 8);
}

TEST(RecordModule, FolderThatCannotHoldAFileKeepsFramesQueued) {
  TempDir d;
  LogSink log;
  TRecordModule r(d.File("missing"), "", log.Callback(), RealClock(), [] { return kNamedTime; });
  r.StopRequest();
  EXPECT_EQ(r.GetFreeSpacePercent(), 0);
  Add(r, "waiting", T0);
  EXPECT_EQ(r.WriteQueuedFrames(), -1);
  EXPECT_EQ(r.QueueCount(), 1u);
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().first.rfind("[recorder] - RecordModule.PrepareFile: Cannot create file \"" +
                                         d.File("missing") + "/VTS20240131235959123.jfw\"",
                                     0),
            0u)
      << lines.back().first;
  EXPECT_EQ(lines.back().second, 1);
  std::filesystem::create_directory(d.File("missing"));
  EXPECT_EQ(r.WriteQueuedFrames(), 1);
  EXPECT_EQ(r.QueueCount(), 0u);
}

TEST(RecordModule, WriterThreadWritesQueuedFrames) {
  TempDir d;
  LogSink log;
  {
    TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
    for (int i = 0; i < 20; ++i) Add(r, "frame" + std::to_string(i), T0 + i, false, i % 2 ? "A-1" : "B-2");
    // The writer says when it has written them; no stop is involved.
    EXPECT_TRUE(r.WaitFramesWritten(20, 60000));
    EXPECT_EQ(r.QueueCount(), 0u);
  }
  EXPECT_EQ(log.Count("[recorder] - RecordThread - started"), 1);
  EXPECT_EQ(log.Count("[recorder] - RecordThread - done"), 1);
  EXPECT_EQ(log.Count("[recorder] - Thread terminated"), 0);
  EXPECT_EQ(FramesOf(d.File("VTS20240131235959123.jfs"), 1).size(), 10u);
  EXPECT_EQ(FramesOf(d.File("VTS20240131235959123.jfs"), 0).front(), "frame0");
}

TEST(RecordModule, ADrainOfTheQueueIsFlushedOnceForEveryCamera) {
  TempDir d;
  LogSink log;
  ManualClock clock;
  TRecordModule r(d.Path(), "", log.Callback(), clock, [] { return kNamedTime; });
  r.StopRequest();
  for (int i = 0; i < 40; ++i) Add(r, "frame" + std::to_string(i), T0 + i, false, "Cam-" + std::to_string(i % 8));
  EXPECT_EQ(r.WriteQueuedFrames(), 40);
  EXPECT_EQ(r.Flushes(), 1);
  EXPECT_EQ(r.WriteQueuedFrames(), 0);  // nothing written: nothing to flush
  EXPECT_EQ(r.Flushes(), 1);
  Add(r, "next", T0 + 100, false, "Cam-1");
  EXPECT_EQ(r.WriteQueuedFrames(), 1);
  EXPECT_EQ(r.Flushes(), 2);
}

TEST(RecordModule, TheWriterFlushesAtMostEveryTenthOfASecondAndSleepsWhenIdle) {
  TempDir d;
  LogSink log;
  ManualClock clock;
  TRecordModule r(d.Path(), "", log.Callback(), clock, [] { return kNamedTime; });
  Add(r, "first", T0, false, "Cam-1");
  ASSERT_TRUE(r.WaitFramesWritten(1, 60000));
  ASSERT_TRUE(vistrel::testing::WaitUntil([&] { return r.Flushes() == 1; }));  // the first drain at once
  // Within the tenth of a second after it, drains are written but not flushed.
  for (int i = 1; i <= 30; ++i) {
    Add(r, "f" + std::to_string(i), T0 + i, false, "Cam-" + std::to_string(i % 3));
    ASSERT_TRUE(r.WaitFramesWritten(i + 1, 60000));
  }
  EXPECT_EQ(r.Flushes(), 1);
  // Once it is over, what waits is flushed with one flush.
  clock.Advance(kRecordFlushMs);
  ASSERT_TRUE(vistrel::testing::WaitUntil([&] { return r.Flushes() == 2; }));
  EXPECT_EQ(r.Flushes(), 2);
}

TEST(RecordModule, ImmediateStopAndStopRequest) {
  TempDir d;
  LogSink log;
  TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
  Add(r, "one", T0);
  r.StopThread(true);
  EXPECT_EQ(log.Count("[recorder] - Thread terminated"), 1);
  const auto lines = log.Lines();
  EXPECT_EQ(lines.back().second, 6);
  // After a stop request frames are queued but no writer starts: an immediate stop
  // then finds no thread to give up.
  r.StopThread(false);
  r.StopRequest();
  Add(r, "two", T0 + 1);
  r.StopThread(true);
  EXPECT_EQ(log.Count("[recorder] - Thread terminated"), 1);
  EXPECT_GE(r.QueueCount(), 1u);
}

TEST(RecordModule, StoppingWritesEveryQueuedFrameBeforeTheFileIsClosed) {
  TempDir d;
  LogSink log;
  // With the writer running: everything accepted before the destruction is in the file.
  {
    TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
    for (int i = 0; i < 40; ++i) Add(r, "run" + std::to_string(i), T0 + i, false, i % 2 ? "A-1" : "B-2");
  }
  // With no writer (after a stop request): the stop writes the queue itself.
  {
    TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime + 1.0 / kMSecsPerDay; });
    r.StopRequest();
    for (int i = 0; i < 5; ++i) Add(r, "held" + std::to_string(i), T0 + i);
    r.StopThread(false);
    EXPECT_EQ(r.QueueCount(), 0u);
    EXPECT_EQ(Files(d.Path()).size(), 2u);  // the second file is open, not yet renamed
  }
  EXPECT_EQ(Files(d.Path()), (std::vector<std::string>{"VTS20240131235959123.jfs", "VTS20240131235959124.jfs"}));
  const auto b = FramesOf(d.File("VTS20240131235959123.jfs"), 0);
  const auto a = FramesOf(d.File("VTS20240131235959123.jfs"), 1);
  ASSERT_EQ(b.size(), 20u);
  ASSERT_EQ(a.size(), 20u);
  EXPECT_EQ(b.front(), "run0");
  EXPECT_EQ(b.back(), "run38");
  EXPECT_EQ(a.back(), "run39");
  EXPECT_EQ(FramesOf(d.File("VTS20240131235959124.jfs")),
            (std::vector<std::string>{"held0", "held1", "held2", "held3", "held4"}));
  EXPECT_EQ(log.Count("[recorder] - Record queue ("), 0);
  EXPECT_EQ(log.Count("[recorder] - Thread terminated"), 0);
}

namespace {
// Every reading moves time on, so that a stop soon passes its limit.
class TickingClock : public Clock {
 public:
  explicit TickingClock(int64_t step) : step_(step) {}
  int64_t NowMs() const override { return now_ += step_; }

 private:
  int64_t step_;
  mutable std::atomic<int64_t> now_{0};
};
}  // namespace

TEST(RecordModule, StopWritesTheQueueOnlyWithinItsLimitAndReportsTheRest) {
  TempDir d;
  LogSink log;
  TickingClock clock(kRecordDrainMs / 4 + 1);
  {
    TRecordModule r(d.Path(), "", log.Callback(), clock, [] { return kNamedTime; });
    r.StopRequest();
    for (int i = 0; i < 20; ++i) Add(r, "f" + std::to_string(i), T0 + i);
  }
  const auto frames = FramesOf(d.File("VTS20240131235959123.jfs"));
  ASSERT_GE(frames.size(), 1u);
  ASSERT_LT(frames.size(), 20u);
  EXPECT_EQ(frames.front(), "f0");
  EXPECT_EQ(frames.back(), "f" + std::to_string(frames.size() - 1));
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().first, "[recorder] - Record queue (" + d.Path() + "): " + std::to_string(20 - frames.size()) +
                                    " frames not written at stop");
  EXPECT_EQ(lines.back().second, 1);
}

TEST(RecordModule, FileWhoseCompletionFailsKeepsItsJfwNameForTheRepair) {
  TempDir d;
  LogSink log;
  TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
  r.StopRequest();
  Add(r, "kept", T0);
  ASSERT_EQ(r.WriteQueuedFrames(), 1);
  const std::string name = r.GetFileName();
  // The file may not grow any more: the camera list cannot be written.
  const auto size = static_cast<rlim_t>(std::filesystem::file_size(name));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = old;
  limited.rlim_cur = size;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::string error = vistrel::testing::ErrorMessageOf([&] { r.CloseFile(); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(error, "Stream I/O error");
  EXPECT_EQ(Files(d.Path()), std::vector<std::string>{"VTS20240131235959123.jfw"});
  TIndexedFileJpegMultiFrameStream s;
  s.SetRepairPauseMs(0);
  s.Open(name, jsmRepair);
  EXPECT_EQ(vistrel::testing::WalkCamera(s, 0), std::vector<std::string>{"kept"});
}

// The recorder's stop pumps the caller's messages: a log callback that posts to the
// main thread and waits for it to be handled does not hold the stop up.
TEST(RecordModule, StopPumpsMessagesOfTheMainThread) {
  MessageLoop::SetMainThread();
  TempDir d;
  std::mutex m;
  std::condition_variable c;
  bool handled = false, handledInTime = false;
  MessageTarget target([&](TMessage&) -> intptr_t {
    std::lock_guard<std::mutex> g(m);
    handled = true;
    c.notify_all();
    return 0;
  });
  const HWND window = target.Handle();
  {
    TRecordModule r(
        d.Path(), "",
        [&](TCommonCamera*, const std::string& text, int) {
          if (text != "[recorder] - RecordThread - done") return;
          PostMessage(window, 0x401);
          std::unique_lock<std::mutex> l(m);
          handledInTime = c.wait_for(l, std::chrono::seconds(30), [&] { return handled; });
        },
        RealClock(), [] { return kNamedTime; });
    Add(r, "one", T0);
    r.StopThread(false);
  }
  std::lock_guard<std::mutex> g(m);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(handledInTime);
}

// The queue is bounded per camera and in bytes: many cameras whose frames arrive
// together all get in, one camera cannot take more than its share.
TEST(RecordModule, QueueBoundsArePerCameraAndInBytes) {
  TempDir d;
  LogSink log;
  TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
  r.StopRequest();
  for (int round = 0; round < 2; ++round)
    for (int c = 0; c < 64; ++c) Add(r, "c" + std::to_string(c), T0 + round, false, "Cam-" + std::to_string(c));
  EXPECT_EQ(r.QueueCount(), 128u);
  EXPECT_EQ(r.DroppedFrames(), 0);
  // A camera whose frames wait stops at its own bound; the others still get in.
  r.SetQueueLimits(3, kRecordQueueBytes);
  Add(r, "c0-3", T0 + 3, false, "Cam-0");
  EXPECT_EQ(r.DroppedFrames(), 0);
  Add(r, "c0-4", T0 + 4, false, "Cam-0");
  EXPECT_EQ(r.DroppedFrames(), 1);
  Add(r, "new", T0 + 4, false, "Cam-new");
  EXPECT_EQ(r.DroppedFrames(), 1);
  EXPECT_EQ(r.WriteQueuedFrames(), 130);
  // In bytes: the first frame always gets in, a frame that would pass the bound not.
  r.SetQueueLimits(50, 10);
  Add(r, std::string(8, 'a'), T0 + 10, false, "Cam-1");
  Add(r, std::string(3, 'b'), T0 + 11, false, "Cam-2");
  Add(r, std::string(2, 'c'), T0 + 12, false, "Cam-3");
  EXPECT_EQ(r.DroppedFrames(), 2);
  Add(r, std::string(20, 'd'), T0 + 13, false, "Cam-3");
  EXPECT_EQ(r.DroppedFrames(), 3);
  EXPECT_EQ(r.WriteQueuedFrames(), 2);
  Add(r, std::string(20, 'e'), T0 + 14, false, "Cam-3");
  EXPECT_EQ(r.QueueCount(), 1u);
  EXPECT_EQ(r.WriteQueuedFrames(), 1);
  r.CloseFile();
  EXPECT_EQ(FramesOf(d.File("VTS20240131235959123.jfs"), 0), (std::vector<std::string>{"c0", "c0", "c0-3"}));
  EXPECT_EQ(r.FramesWritten(), 133);
}

// The guardian ends a server whose working set passes 214,748,364 bytes: a queue
// that a slow disk fills (for both record folders, with the blocks kept for reuse)
// must stay well below it, or the server is killed with the frames it holds.
TEST(RecordModule, QueueBytesStayWellBelowTheGuardiansLimit) {
  constexpr int64_t kGuardianLimit = 214748364;
  EXPECT_LE(2 * (kRecordQueueBytes + kRecordSpareBytes), kGuardianLimit * 6 / 10);
  TempDir d;
  LogSink log;
  TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
  r.StopRequest();  // no writer: the disk does not keep up at all
  const std::string mib(1024 * 1024, 'x');
  for (int c = 0; c < 80; ++c) Add(r, mib, T0 + c, false, "Cam-" + std::to_string(c));
  EXPECT_EQ(static_cast<int64_t>(r.QueueCount()), kRecordQueueBytes / static_cast<int64_t>(mib.size()));
  EXPECT_EQ(r.DroppedFrames(), 80 - static_cast<int64_t>(r.QueueCount()));
}

TEST(RecordModule, PasswordOutsideWindows1250IsRefusedWhenSet) {
  TempDir d;
  EXPECT_EQ(vistrel::testing::ErrorMessageOf([&] { TRecordModule r(d.Path(), "\xD0\xBF\xD0\xB0\xD1\x80", {}); }),
            kPasswordNotStorable);
}

// Many cameras queue at once while the writer takes frames out: every frame arrives,
// each camera's in its order. Under ThreadSanitizer a queue touched outside its lock
// fails here on every run, as the producers and the writer always overlap.
TEST(RecordModule, ManyProducersAgainstTheWriterLoseNothing) {
  constexpr int kProducers = 8, kFrames = 150;
  TempDir d;
  LogSink log;
  {
    TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
    r.SetQueueLimits(kProducers * kFrames, kRecordQueueBytes);  // nothing dropped: the count is exact
    std::latch start(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        start.arrive_and_wait();
        for (int i = 0; i < kFrames; ++i)
          Add(r, "p" + std::to_string(p) + "-" + std::to_string(i), T0 + i, false, "Cam-" + std::to_string(p));
      });
    for (auto& t : producers) t.join();
    EXPECT_TRUE(r.WaitFramesWritten(kProducers * kFrames, 60000));
    EXPECT_EQ(r.DroppedFrames(), 0);
  }
  const std::string file = d.File("VTS20240131235959123.jfs");
  std::set<std::string> producersSeen;
  for (int camera = 0; camera < kProducers; ++camera) {
    SCOPED_TRACE(camera);
    const std::vector<std::string> frames = FramesOf(file, camera);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    const std::string producer = frames.front().substr(0, frames.front().find('-'));
    producersSeen.insert(producer);
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(frames[i], producer + "-" + std::to_string(i));
  }
  EXPECT_EQ(producersSeen.size(), static_cast<size_t>(kProducers));
}

// A frame the camera shares is queued by reference, not copied: the recorder holds
// it until it is written, then lets it go (the spare blocks keep no camera frame);
// the file is byte for byte what the copied form writes, and the shared bytes count
// against the queue's byte bound as copies do.
TEST(RecordModule, SharedFrameIsQueuedByReferenceAndWrittenAsACopiedOne) {
  const std::string jpeg = std::string("\xFF\xD8", 2) + "shared frame bytes" + std::string("\xFF\xD9", 2);
  const std::string mask("\x03grid", 5);
  auto writeWith = [&](bool shared, TFrameBuffer* held) {
    TempDir d;
    LogSink log;
    {
      TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
      r.StopRequest();
      if (shared) {
        *held = CopyToFrameBuffer(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size());
        TMemoryStream m(std::vector<uint8_t>(mask.begin(), mask.end()));
        r.AddFrame(*held, &m, "Hall-1610612737", T0);
        EXPECT_EQ(held->use_count(), 2);  // the queue's reference, no copy
      } else {
        Add(r, jpeg, T0, false, "Hall-1610612737", mask);
      }
      EXPECT_EQ(r.WriteQueuedFrames(), 1);
      if (shared) {
        EXPECT_EQ(held->use_count(), 1);  // written: let go
      }
    }
    return vistrel::testing::ReadFileBytes(d.File("VTS20240131235959123.jfs"));
  };
  TFrameBuffer held;
  const std::string copied = writeWith(false, nullptr);
  const std::string shared = writeWith(true, &held);
  ASSERT_FALSE(copied.empty());
  EXPECT_EQ(shared, copied);

  TempDir d;
  LogSink log;
  TRecordModule r(d.Path(), "", log.Callback(), RealClock(), [] { return kNamedTime; });
  r.StopRequest();
  r.SetQueueLimits(50, 10);
  const TFrameBuffer eight = CopyToFrameBuffer(reinterpret_cast<const uint8_t*>("aaaaaaaa"), 8);
  const TFrameBuffer three = CopyToFrameBuffer(reinterpret_cast<const uint8_t*>("bbb"), 3);
  r.AddFrame(eight, nullptr, "Cam-1", T0);
  r.AddFrame(three, nullptr, "Cam-2", T0 + 1);
  EXPECT_EQ(r.DroppedFrames(), 1);
  EXPECT_EQ(three.use_count(), 1);  // a dropped frame is not kept either
  r.AddFrame(TFrameBuffer{}, nullptr, "Cam-3", T0 + 2);
  EXPECT_EQ(r.QueueCount(), 1u);
}
