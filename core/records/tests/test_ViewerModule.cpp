/*
 * Plays, seeks, lists and exports small record files through TViewerModule and checks the
 * position, buffer and callbacks that result. MakeFile writes a file of known frames, a test posts
 * a command, and Idle waits for it to end before the outcome is read. That wait matters because a
 * command posted while another runs is ignored. Callbacks can run off the main thread, so what
 * they record is mostly kept under a mutex. GotoFrame counts frames from 0 while GetFrameNumber
 * counts from 1, with 0 meaning no current frame. The later tests override the listing and the
 * copy to hold a command open at a known point.
 */
#include "core/base/DateUtils.h"
#include "core/records/ViewerModule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "core/media/Jpeg.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::ReadFileBytes;
using vistrel::testing::TempDir;

namespace {

const int64_t T0 = 63842342400000LL;

// Gives a plain grey 64 x 48 picture as JPEG bytes. With moving set, a 32 x 24 block in the middle
// (x 16 to 47, y 12 to 35) is painted 250, far enough from shade 60 for the motion search to
// notice.
std::string JpegOf(bool moving, int shade) {
  TPicture p(64, 48);
  p.Fill(static_cast<uint8_t>(shade), static_cast<uint8_t>(shade), static_cast<uint8_t>(shade));
  if (moving) {
    // A pixel takes three bytes in a scan line, so pixel x starts at byte 3 * x; each fill covers
    // one pixel.
    for (int y = 12; y < 36; ++y)
      for (int x = 16; x < 48; ++x) std::fill(p.ScanLine(y) + 3 * x, p.ScanLine(y) + 3 * x + 3, 250);
  }
  TMemoryStream s;
  EncodeJpeg(p, s);
  return std::string(s.Bytes().begin(), s.Bytes().end());
}

// Camera "A" (index 0) has frames 0..99, the picture changes from frame 30 on;
// camera "B" (index 1) has 10 frames and no mask.
std::string MakeFile(const TempDir& d, bool withMask = true) {
  const std::string path = d.File("VTS20240131235959123.jfs");
  // The mask stored with camera "A" is the saved settings of a grid-mode detector. Its presence is
  // what makes HasMotionMask true and lets MotionStep search.
  TMotionDetector saved(TMotionDetector::kGridMode, nullptr);
  saved.SetThreshold(5);
  saved.SetTolerance(10);
  TMemoryStream mask;
  saved.SaveToStream(mask);
  const std::string still = JpegOf(false, 60), moving = JpegOf(true, 60);
  TIndexedFileJpegMultiFrameStream s;
  s.Open(path, jsmCreate);
  for (int i = 0; i < 100; ++i) {
    const std::string& j = i >= 30 ? moving : still;
    TMemoryStream js(std::vector<uint8_t>(j.begin(), j.end()));
    // "A" is written before "B" in the first round, which gives it index 0. Its frame i lies at T0
    // + 100 i, so frame 45 is at T0 + 4500.
    s.WriteCameraFrame(js, "A", withMask ? &mask : nullptr, T0 + i * 100);
    if (i < 10) {
      TMemoryStream bs(std::vector<uint8_t>(still.begin(), still.end()));
      // One millisecond after the "A" frame of the same round, so a seek that used the wrong
      // camera's chain would show a different time.
      s.WriteCameraFrame(bs, "B", nullptr, T0 + i * 100 + 1);
    }
  }
  s.Close();
  return path;
}

// Collects the code of each finished command in order. The lock is needed because the callback
// runs on the player's side while the test reads from its own thread.
struct Done {
  std::mutex m;
  std::vector<int> codes;
  TViewerModule::TCommandDoneCallback Callback() {
    return [this](TViewerModule&, int code) {
      std::lock_guard<std::mutex> g(m);
      codes.push_back(code);
    };
  }
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> g(m);
    return codes;
  }
};

// ASSERT_TRUE returns only from this function: after a timeout the test is marked failed but its
// remaining lines still run.
void Idle(TViewerModule& v) { ASSERT_TRUE(v.WaitIdle(20000)); }

}  // namespace

TEST(ViewerModule, StepsThroughACameraWithReadAhead) {
  TempDir d;
  TViewerModule v(MakeFile(d), "", {});
  std::vector<std::string> names;
  v.GetCameraNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
  v.SelectCamera(0);
  Idle(v);
  EXPECT_EQ(v.GetFrameNumber(), 1);
  EXPECT_TRUE(v.IsAtStart());
  EXPECT_FALSE(v.IsAtEnd());
  EXPECT_EQ(v.BufferedFrames(), kViewerBufferFrames);
  // The last frame is given as an index from 0, so 100 frames yield 99, while GetFrameNumber
  // reaches 100.
  EXPECT_EQ(v.GetLastFrameNumber(), 99);
  for (int n = 2; n <= 100; ++n) {
    v.Next();
    Idle(v);
    ASSERT_EQ(v.GetFrameNumber(), n);
    ASSERT_LE(v.BufferedFrames(), kViewerBufferFrames);
  }
  EXPECT_TRUE(v.IsAtEnd());
  // A step beyond the last frame is harmless: the position stays at 100 and the buffer is not
  // emptied, unlike GotoFrame with an index past the end.
  v.Next();
  Idle(v);
  EXPECT_EQ(v.GetFrameNumber(), 100);
  // Going back over all frames makes the buffer refill in the other direction; its bound must hold
  // there too.
  for (int n = 99; n >= 1; --n) {
    v.Previous();
    Idle(v);
    ASSERT_EQ(v.GetFrameNumber(), n);
    ASSERT_LE(v.BufferedFrames(), kViewerBufferFrames);
  }
  EXPECT_TRUE(v.IsAtStart());
  TPicture p;
  int w = 0, h = 0;
  ASSERT_TRUE(v.GetCurrentPicture(p, w, h));
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
  EXPECT_DOUBLE_EQ(v.GetCurrentTime(), MSecsToDateTime(T0));
  v.GotoLast();
  Idle(v);
  EXPECT_EQ(v.GetFrameNumber(), 100);
  EXPECT_TRUE(v.IsAtEnd());
  EXPECT_FALSE(v.IsAtStart());
  // The other camera has its own chain.
  v.SelectCamera(1);
  Idle(v);
  // "B" has fewer frames than the buffer can hold, so the whole camera is read ahead.
  EXPECT_EQ(v.BufferedFrames(), 10u);
  EXPECT_EQ(v.GetLastFrameNumber(), 9);
}

TEST(ViewerModule, GotoPercentTable) {
  TempDir d;
  TViewerModule v(MakeFile(d), "", {});
  v.GotoFirst();
  Idle(v);
  // The expected index equals percent x 99 / 100 with the fraction dropped: 50 gives 49.5 and so
  // 49, 2 gives 1.98 and so 1. A negative percent ends at frame 0.
  const std::vector<std::pair<int, int>> table = {{100, 99}, {99, 98}, {50, 49}, {2, 1}, {1, 0}, {0, 0}, {-5, 0}};
  for (const auto& [percent, frame] : table) {
    v.GotoPercent(percent);
    Idle(v);
    EXPECT_EQ(v.GetFrameNumber(), frame + 1) << percent;
  }
  v.GotoPercent(50);
  Idle(v);
  EXPECT_EQ(v.GetPositionPercent(), 49);  // Round(49 / 99 x 100)
  EXPECT_EQ(v.BufferedFrames(), 3u);      // previous, current and next
}

TEST(ViewerModule, GotoTimeFindsTheFirstFrameAtOrAfterTheMomentInOnePass) {
  TempDir d;
  TViewerModule v(MakeFile(d), "", {});
  Done done;
  v.SetOnCommandDone(done.Callback());
  // Camera "A": frame i (number i + 1) at T0 + 100 i.
  struct Case {
    int64_t ms;
    int32_t number;
    bool atEnd;
  };
  // T0 + 4520 lies between frame 45 (4500) and frame 46 (4600), so the later one is taken, number
  // 47. An exact hit on 4600 gives the same frame. A moment before the first frame gives number 1,
  // and one after the last stays on number 100.
  const std::vector<Case> table = {{T0 - 1000, 1, false},  {T0, 1, false},         {T0 + 4520, 47, false},
                                   {T0 + 4600, 47, false}, {T0 + 9900, 100, true}, {T0 + 60000, 100, true}};
  for (const Case& c : table) {
    ASSERT_TRUE(v.GotoTime(MSecsToDateTime(c.ms))) << c.ms - T0;
    Idle(v);
    EXPECT_EQ(v.GetFrameNumber(), c.number) << c.ms - T0;
    EXPECT_EQ(v.IsAtEnd(), c.atEnd) << c.ms - T0;
    EXPECT_DOUBLE_EQ(v.GetCurrentFrameTime(), MSecsToDateTime(T0 + 100 * (c.number - 1))) << c.ms - T0;
  }
  // One command's end for each seek, and the frames around the one found at hand.
  EXPECT_EQ(done.Codes(), std::vector<int>(table.size(), vcGotoTime));
  ASSERT_TRUE(v.GotoTime(MSecsToDateTime(T0 + 2000)));
  Idle(v);
  EXPECT_EQ(v.BufferedFrames(), 3u);
  v.Next();
  Idle(v);
  // The seek to T0 + 2000 found frame 20, number 21; one step on is 22.
  EXPECT_EQ(v.GetFrameNumber(), 22);
  // The selected camera's chain: "B" has frame i at T0 + 100 i + 1.
  v.SelectCamera(1);
  Idle(v);
  // Frame 4 of "B" is at T0 + 401, too early; frame 5 at T0 + 501 is the first that fits, number
  // 6.
  ASSERT_TRUE(v.GotoTime(MSecsToDateTime(T0 + 450)));
  Idle(v);
  EXPECT_EQ(v.GetFrameNumber(), 6);
  EXPECT_DOUBLE_EQ(v.GetCurrentFrameTime(), MSecsToDateTime(T0 + 501));
}

TEST(ViewerModule, GoingPastTheEndLeavesTheBufferEmpty) {
  TempDir d;
  TViewerModule v(MakeFile(d), "", {});
  v.GotoFirst();
  Idle(v);
  // Valid indexes are 0 to 99, so 100 is the first one outside. The command is still accepted;
  // only its result is empty.
  EXPECT_TRUE(v.GotoFrame(100));
  Idle(v);
  EXPECT_EQ(v.BufferedFrames(), 0u);
  EXPECT_EQ(v.GetFrameNumber(), 0);
  EXPECT_EQ(v.GetPositionPercent(), 0);
  TPicture p;
  int w, h;
  EXPECT_FALSE(v.GetCurrentPicture(p, w, h));
  // The empty buffer does not block later commands: a valid index brings the position back.
  EXPECT_TRUE(v.GotoFrame(99));
  Idle(v);
  EXPECT_EQ(v.GetFrameNumber(), 100);
  EXPECT_TRUE(v.IsAtEnd());
}

TEST(ViewerModule, MotionStepFindsTheFirstFrameWithMotion) {
  TempDir d;
  Done done;
  TViewerModule v(MakeFile(d), "", {});
  v.SetOnCommandDone(done.Callback());
  v.GotoFirst();
  Idle(v);
  EXPECT_TRUE(v.HasMotionMask());
  v.MotionStep();
  Idle(v);
  EXPECT_EQ(v.GetFrameNumber(), 31);  // frame 30 is the first that differs
  EXPECT_EQ(done.Codes(), (std::vector<int>{vcFirst, vcMotionStep}));
  // Without further motion it runs to the camera's last frame.
  v.MotionStep();
  Idle(v);
  EXPECT_EQ(v.GetFrameNumber(), 100);
  EXPECT_TRUE(v.IsAtEnd());
}

TEST(ViewerModule, MotionStepWithoutMaskOnlyReportsDone) {
  TempDir d;
  Done done;
  TViewerModule v(MakeFile(d, false), "", {});
  v.SetOnCommandDone(done.Callback());
  v.GotoFirst();
  Idle(v);
  EXPECT_FALSE(v.HasMotionMask());
  // The command must report its end even with nothing to search by, or a caller waiting for the
  // callback would wait for good. The position stays where it was.
  v.MotionStep();
  Idle(v);
  EXPECT_EQ(v.GetFrameNumber(), 1);
  EXPECT_EQ(done.Codes(), (std::vector<int>{vcFirst, vcMotionStep}));
}

namespace {
// A player whose listing waits until the test lets it go.
class BlockingViewer : public TViewerModule {
 public:
  using TViewerModule::TViewerModule;
  // Announces that the command has begun, then holds it until Release. The lock is given up before
  // the real listing runs, and the time limit keeps a failed test from hanging.
  bool ListRecordFiles(const std::string& folder, TRecordFileList& list, bool& cancelled) override {
    {
      std::unique_lock<std::mutex> l(m);
      entered = true;
      c.notify_all();
      c.wait_for(l, std::chrono::seconds(20), [&] { return released; });
    }
    return TViewerModule::ListRecordFiles(folder, list, cancelled);
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> l(m);
    // The predicate covers a listing that began before this wait, whose notification would
    // otherwise be missed.
    c.wait_for(l, std::chrono::seconds(20), [&] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(m);
    released = true;
    c.notify_all();
  }
  std::mutex m;
  std::condition_variable c;
  bool entered = false, released = false;
};
}  // namespace

TEST(ViewerModule, CommandPostedWhileAnotherRunsIsIgnoredAndListingsAreSorted) {
  TempDir d;
  MakeFile(d);
  // One byte is no record file, yet it is listed: the listing goes by name here. "other.jfw" must
  // not appear.
  vistrel::testing::WriteFileBytes(d.File("VTS20230101000000000.jfs"), "x");
  vistrel::testing::WriteFileBytes(d.File("other.jfw"), "x");
  Done done;
  BlockingViewer v(d.File("VTS20240131235959123.jfs"), "", {});
  v.SetOnCommandDone(done.Callback());
  std::vector<std::string> listed;
  v.SetOnFileList([&](TViewerModule&, std::unique_ptr<TRecordFileList> list) {
    for (const auto& f : *list) listed.push_back(f.Name);
  });
  v.ListDirectory(d.Path());
  v.WaitEntered();
  EXPECT_TRUE(v.IsBusy());
  EXPECT_FALSE(v.GotoFrame(5));
  // GotoFirst returns nothing, so that it was ignored shows only afterwards: no vcFirst among the
  // codes and a frame number still at 0.
  v.GotoFirst();
  v.Release();
  Idle(v);
  EXPECT_EQ(done.Codes(), std::vector<int>{vcListDirectory});
  EXPECT_EQ(listed, (std::vector<std::string>{"VTS20230101000000000.jfs", "VTS20240131235959123.jfs"}));
  EXPECT_EQ(v.GetFrameNumber(), 0);
}

TEST(ViewerModule, ExportCopiesTheFile) {
  TempDir d;
  const std::string path = MakeFile(d);
  Done done;
  TViewerModule v(path, "", {});
  v.SetOnCommandDone(done.Callback());
  v.ExportFile(d.File("copy.jfs"));
  Idle(v);
  EXPECT_EQ(ReadFileBytes(d.File("copy.jfs")), ReadFileBytes(path));
  EXPECT_EQ(done.Codes(), std::vector<int>{vcExport});
}

TEST(ViewerModule, StreamErrorIsReportedAndThePlayerGoesOn) {
  TempDir d;
  const std::string path = MakeFile(d);
  int64_t offset45;
  {
    TIndexedFileJpegMultiFrameStream s;
    s.Open(path, jsmRead);
    s.SelectCamera(0);
    ASSERT_TRUE(s.LocateFrame(45));
    offset45 = s.FrameOffset();
  }
  std::string bytes = ReadFileBytes(path);
  // XOR with a non-zero value always changes the byte, so frame 45 is damaged at its very start
  // while the other frames stay intact.
  bytes[static_cast<size_t>(offset45)] ^= 0x55;
  vistrel::testing::WriteFileBytes(path, bytes);

  std::mutex m;
  std::vector<std::pair<std::string, int>> messages;
  TViewerModule v(path, "", [&](const std::string& text, int kind) {
    std::lock_guard<std::mutex> g(m);
    messages.emplace_back(text, kind);
  });
  v.GotoFirst();
  Idle(v);
  // Read-ahead of the first 40 frames does not reach frame 45.
  EXPECT_TRUE(messages.empty());
  // Frame 46 itself is whole, but a seek also loads the frame before it, and that is the damaged
  // frame 45.
  EXPECT_TRUE(v.GotoFrame(46));
  Idle(v);
  {
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (std::pair<std::string, int>{"Invalid frame", 1}));
  }
  EXPECT_FALSE(v.IsBusy());
  EXPECT_TRUE(v.GotoFrame(10));
  Idle(v);
  EXPECT_EQ(v.GetFrameNumber(), 11);
}

TEST(ViewerModule, OpenFileReplacesTheStream) {
  // Two folders are needed because MakeFile gives its file the same name each time.
  TempDir a, b;
  TViewerModule v("", "", {});
  v.GotoFirst();
  Idle(v);
  EXPECT_EQ(v.GetFrameNumber(), 0);
  v.OpenFile(MakeFile(a), "");
  Idle(v);
  // No GotoFirst was posted after OpenFile: opening a file itself moves to its first frame.
  EXPECT_EQ(v.GetFrameNumber(), 1);
  v.OpenFile(MakeFile(b, false), "");
  Idle(v);
  EXPECT_FALSE(v.HasMotionMask());
  EXPECT_EQ(v.GetFrameNumber(), 1);
}

namespace {
// A player whose export waits until the test lets it go; the latches outlive it.
struct ExportGate {
  std::latch entered{1};
  std::latch release{1};
  std::latch destroying{1};
};
class SlowExportViewer : public TViewerModule {
 public:
  SlowExportViewer(const std::string& file, ExportGate& gate) : TViewerModule(file, "", {}), gate_(gate) {}
  ~SlowExportViewer() override {
    gate_.destroying.count_down();
    // Called here, while the object is still a SlowExportViewer: once this destructor ends, gate_
    // is gone and a virtual call to CopyFile would reach the base class.
    DetachPlayer();
  }
  void CopyFile(const std::string& source, const std::string& target) override {
    // The real copy starts only after release, so the test can stop and delete the player while
    // this command is certainly under way.
    gate_.entered.count_down();
    gate_.release.wait();
    TViewerModule::CopyFile(source, target);
  }

 private:
  ExportGate& gate_;
};
}  // namespace

// An immediate stop gives the thread up while it still runs a command; deleting the
// player then must not free what that thread goes on using.
TEST(ViewerModule, PlayerDeletedAfterAnImmediateStopDuringAnExport) {
  TempDir d;
  const std::string path = MakeFile(d);
  auto gate = std::make_shared<ExportGate>();
  auto* v = new SlowExportViewer(path, *gate);
  v->ExportFile(d.File("copy.jfs"));
  gate->entered.wait();
  v->StopThread(true);
  EXPECT_FALSE(v->IsBusy());
  // The main thread is busy inside delete, so another thread must open the gate. It waits for
  // destroying first, which ensures that the export is still held when destruction begins.
  std::thread releaser([gate] {
    gate->destroying.wait();
    gate->release.count_down();
  });
  delete v;
  releaser.join();
  // The export given up does not leave a copy that looks whole.
  EXPECT_NE(ReadFileBytes(d.File("copy.jfs")), ReadFileBytes(path));
}

// The player's stop pumps the caller's messages: a command-done callback that posts
// to the main thread and waits for it to be handled does not hold the stop up.
TEST(ViewerModule, StopPumpsMessagesOfTheMainThread) {
  MessageLoop::SetMainThread();
  TempDir d;
  std::mutex m;
  std::condition_variable c;
  bool posted = false, handled = false, handledInTime = false;
  MessageTarget target([&](TMessage&) -> intptr_t {
    std::lock_guard<std::mutex> g(m);
    handled = true;
    c.notify_all();
    return 0;
  });
  const HWND window = target.Handle();
  TViewerModule v(MakeFile(d), "", {});
  v.SetOnCommandDone([&](TViewerModule&, int) {
    PostMessage(window, 0x401);
    std::unique_lock<std::mutex> l(m);
    // Set after the message is posted and before the wait, so the test calls the stop only once
    // the callback is under way. The waits release m, which lets the message handler take it.
    posted = true;
    c.notify_all();
    handledInTime = c.wait_for(l, std::chrono::seconds(30), [&] { return handled; });
  });
  v.GotoFirst();
  {
    std::unique_lock<std::mutex> l(m);
    // This wait handles no messages, so the posted one stays in the queue until StopThread pumps
    // it. Without pumping, the callback would sit out its 30 seconds and handledInTime would be
    // false.
    ASSERT_TRUE(c.wait_for(l, std::chrono::seconds(20), [&] { return posted; }));
  }
  v.StopThread(false);
  std::lock_guard<std::mutex> g(m);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(handledInTime);
}
