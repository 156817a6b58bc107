// The video source base: drives, the watchdog, stops and restarts with their modes,
// error counting, frame events, camera actions and the status and settings records,
// on a ManualClock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/VtsLangResource.h"
#include "core/capture/VideoSource.h"
#include "core/capture/VideoSourceManager.h"
#include "core/capture/tests/TestVideoSource.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/PlatformLog.h"
#include "core/records/tests/EnglishTexts.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::TTestCamera;
using testing::TTestVideoSource;

// One call of the manager's log callback. The two pointers are only compared with those of a
// test's own source and camera, not followed, so a line may outlive the source it came from.
struct TLine {
  TVideoSource* source;
  TCommonCamera* camera;
  TCameraLogAdvancedInfo kind;
  std::string text;
};

// Shared setup for tests that drive a source by hand: they move the manual clock, call the source
// or manager, then pump the message loop so that posted log lines and stop requests take effect. A
// count taken before the pump can miss lines that are still queued.
class VideoSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLoop::SetMainThread();
    manager.SetOnLogMessage([this](TVideoSource* s, TCommonCamera* c, TCameraLogAdvancedInfo k, const std::string& t) {
      lines.push_back({s, c, k, t});
    });
    // The increment comes first, so the first number handed out is 101 and each later call within
    // a test gets a new one.
    manager.SetOnNewCameraUix([this](TVideoSource*, TCommonCamera*) { return ++lastUix; });
  }
  void Pump() { MessageLoop::Current().PumpMessages(); }
  // Counts exact matches of both text and kind: the comparison yields a bool, which adds 0 or 1.
  // Only lines already delivered by a pump are seen.
  int Count(const std::string& text, TCameraLogAdvancedInfo kind) {
    int n = 0;
    for (const auto& l : lines) n += l.text == text && l.kind == kind;
    return n;
  }
  // Pumps until a line with the text arrives (10 s at most).
  bool WaitForLine(const std::string& text) {
    // The whole list is searched from its start, so a line that arrived before the call ends the
    // wait at once. The kind is ignored, and other lines may still be queued afterwards, which is
    // why tests pump again before they count.
    return vistrel::testing::PumpUntil(
               [&] {
                 for (const auto& l : lines)
                   if (l.text == text) return true;
                 return false;
               },
               10000) == WAIT_OBJECT_0;
  }
  std::string Text(int32_t id) { return GetVtsLangText(id); }

  testing::EnglishTexts english;
  // Declared before the manager and so destroyed after it, because members go in reverse order.
  // Sources are made on this clock, which must outlive whatever still reads it.
  ManualClock clock;
  TVideoSourceManager manager;
  std::vector<TLine> lines;
  int32_t lastUix = 100;
};

// The limit is the larger of 30000 ms and three intervals, and only a silence longer than that
// trips it. Interval 9999 gives 29997, so 30000 applies; interval 10001 gives 30003, so 30003
// passes and 30004 stops.
TEST_F(VideoSourceTest, WatchdogLimitIsThreeIntervalsButAtLeast30Seconds) {
  struct Case {
    int32_t interval;
    int64_t elapsed;
    bool stops;
  } cases[] = {{500, 30000, false},  {500, 30001, true},  {20000, 60000, false}, {20000, 60001, true},
               {9999, 30000, false}, {9999, 30001, true}, {10001, 30003, false}, {10001, 30004, true}};
  for (const Case& c : cases) {
    auto source = TTestVideoSource::Make(&manager, clock);
    source->SetInterval(c.interval);
    // The heartbeat is set to the present and the clock then moved by the case's time, so the
    // silence the watchdog sees is exactly that value. The source is not started, which leaves no
    // drive to refresh the heartbeat.
    source->SetHeartbeat(clock.NowMs());
    clock.Advance(c.elapsed);
    // Count adds up everything collected, so lines of earlier cases have to go first.
    lines.clear();
    source->Watchdog();
    Pump();
    EXPECT_EQ(Count(Text(VTSLANG_VS_CAMERANOTRESPONDINGTERMINATED), claiWarning), c.stops ? 1 : 0)
        << c.interval << " " << c.elapsed;
  }
}

// Follows one source through a whole failure: a poll hangs, the watchdog asks for a stop, the stop
// gives up on the thread, the camera waits out its delay, and the periodic check starts a new run
// that polls normally until the user stops it.
TEST_F(VideoSourceTest, StuckThreadIsStoppedByTheWatchdogAndRestartedAfterTheDelay) {
  auto source = TTestVideoSource::Make(&manager, clock, 1, vdmThread);
  manager.AddSource(source);
  source->SetInterval(500);
  // The manual clock stands still while the stop waits, so these 200 ms pass in real time. The
  // pump is held up for that long, since the stop request is handled inside it.
  source->SetThreadStopWaitMs(200);
  std::mutex m;
  std::condition_variable cv;
  bool release = false, blocked = false;
  // The first poll reports that it is blocked and then sleeps until released. Waiting on the
  // condition variable gives up the mutex, so the test can lock it later to set the flag. Once
  // released, polls return at once, which lets the second run work.
  source->doTimerHook = [&] {
    std::unique_lock<std::mutex> guard(m);
    if (release) return;
    blocked = true;
    cv.notify_all();
    cv.wait(guard, [&] { return release; });
  };
  source->Start();
  {
    // The predicate is checked before sleeping, so nothing is lost if the poll blocked and
    // notified before the test got here.
    std::unique_lock<std::mutex> guard(m);
    ASSERT_TRUE(cv.wait_for(guard, std::chrono::seconds(10), [&] { return blocked; }));
  }
  EXPECT_TRUE(source->IsActive());
  // Read only after the poll is known to hang: the thread can no longer write a new heartbeat, so
  // the times computed from this value stay exact.
  const int64_t heartbeat = source->GetHeartbeat();
  // Three intervals are only 1500 ms here, so the 30000 ms minimum counts. This is exactly the
  // limit, and the watchdog must still do nothing.
  clock.Set(heartbeat + 30000);
  source->Watchdog();
  Pump();
  EXPECT_EQ(Count(Text(VTSLANG_VS_CAMERANOTRESPONDINGTERMINATED), claiWarning), 0);
  EXPECT_TRUE(source->IsActive());

  std::vector<std::string> platformLines;
  std::mutex platformMutex;
  // The logger may be called from another thread, so the list has its own mutex.
  SetPlatformLogger([&](const std::string& line) {
    std::lock_guard<std::mutex> guard(platformMutex);
    platformLines.push_back(line);
  });
  clock.Set(heartbeat + 30001);
  source->Watchdog();  // the stop request is handled by the pump: the thread does not end in time
  ASSERT_TRUE(WaitForLine(Text(VTSLANG_VS_VDSTHREADTERMINATED)));
  // The logger holds references to the local list and mutex, so it must be removed before they go
  // out of scope.
  SetPlatformLogger(nullptr);
  {
    std::lock_guard<std::mutex> guard(platformMutex);
    // The give-up names the limit the stop waited.
    EXPECT_EQ(platformLines, std::vector<std::string>{"Thread VDS did not stop within 200 ms"});
  }
  Pump();
  EXPECT_EQ(Count(Text(VTSLANG_VS_CAMERANOTRESPONDINGTERMINATED), claiWarning), 1);
  EXPECT_EQ(Count(Text(VTSLANG_VS_VDSTHREADTERMINATED), claiWarning), 1);
  EXPECT_FALSE(source->IsActive());
  TTestCamera* camera = source->Camera(0);
  // A stop that will be followed by a restart leaves the camera waiting, with the delay in
  // milliseconds as its state data. The log line gives the same delay in seconds.
  EXPECT_EQ(camera->GetConnectState(), kConnectWaiting);
  EXPECT_EQ(camera->GetConnectStateData(), 10000);
  EXPECT_EQ(Count(Text(VTSLANG_VS_IMAGESCANNINGRESTARTEDAT) + " 10 sec.", claiMessage), 1);

  // The given-up thread ends later without touching the source's next run.
  {
    std::lock_guard<std::mutex> guard(m);
    // The flag changes under the mutex that the sleeping poll uses for its check, so the wake-up
    // cannot fall between that check and the sleep.
    release = true;
  }
  cv.notify_all();

  // The delay must be exceeded, not just reached: after 10000 ms the periodic check leaves the
  // source stopped, and one millisecond more starts it.
  clock.Advance(10000);
  manager.PeriodicCheck();
  EXPECT_FALSE(source->IsActive());
  clock.Advance(1);
  manager.PeriodicCheck();
  EXPECT_TRUE(source->IsActive());
  const int pollsBefore = source->Polls();
  // 600 ms is more than the 500 ms interval, so one more poll falls due whether or not the new
  // run's first poll was already in the count.
  clock.Advance(600);
  EXPECT_TRUE(source->WaitForPolls(pollsBefore + 1));
  Pump();
  EXPECT_EQ(Count(Text(VTSLANG_VS_TRYINGRECONNECTCAMERA) + " \"" + camera->GetName() + "\"...", claiMessage), 1);
  // The short limit was meant for the hanging poll. With the longer one a healthy thread has time
  // to finish, so the stop does not give up on it.
  source->SetThreadStopWaitMs(10000);
  // A stop by the user puts the camera back to the normal state, whereas vsmForGood leaves it
  // marked stopped.
  source->Stop(false, vsmUser, 10000);
  EXPECT_FALSE(source->IsActive());
  EXPECT_EQ(camera->GetConnectState(), kConnectNormal);
  Pump();
  EXPECT_EQ(Count(Text(VTSLANG_VS_IMAGESCANNINGSTOPPEDBYUSER), claiMessage), 1);
}

TEST_F(VideoSourceTest, AStopWhileTheProgramQuitsWaitsForThePollingThreadAndLogsNoFailure) {
  auto source = TTestVideoSource::Make(&manager, clock, 1, vdmThread);
  manager.AddSource(source);
  source->SetInterval(500);
  // Atomic because the polling thread and the test thread each set one flag and read the other.
  std::atomic<bool> stopping{false}, inPoll{false};
  source->doTimerHook = [&] {
    inPoll = true;
    // A poll that is still busy when the stop begins (a camera read, a decode).
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  source->Start();
  ASSERT_TRUE(MessageLoop::Current().WaitWithMessages([&] { return inPoll.load(); }, 10000) == WAIT_OBJECT_0);
  std::vector<std::string> platformLines;
  std::mutex platformMutex;
  SetPlatformLogger([&](const std::string& line) {
    std::lock_guard<std::mutex> guard(platformMutex);
    platformLines.push_back(line);
  });
  // A clean end of the program: its quit is posted before the sources are stopped.
  MessageLoop::Current().PostQuit(0);
  // Set before Stop, which keeps this thread busy until the polling thread ends. The poll's
  // further 100 ms of sleep then overlap the stop; set afterwards, the flag would come too late to
  // let the poll finish.
  stopping = true;
  source->Stop(false, 0, 10000);
  SetPlatformLogger(nullptr);
  EXPECT_FALSE(source->IsActive());
  {
    std::lock_guard<std::mutex> guard(platformMutex);
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(platformLines.empty()) << platformLines.front();
  }
  Pump();
  EXPECT_EQ(Count(Text(VTSLANG_VS_VDSTHREADTERMINATED), claiWarning), 0);
  EXPECT_EQ(Count("VDS " + source->GetName() + " - " + Text(VTSLANG_VS_DONE), claiDebug), 1);
  // Leave no quit behind for the next test.
  EXPECT_EQ(MessageLoop::Current().Run(), 0);
}

// Every pass of the polling thread begins by writing the clock's time as its
// heartbeat; a heartbeat set a moment back and written again marks a new pass, and
// two of them mean one whole pass after the clock was moved.
void WaitTwoPasses(TTestVideoSource& source, const ManualClock& clock) {
  for (int pass = 0; pass < 2; ++pass) {
    source.SetHeartbeat(clock.NowMs() - 1);
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // line.
    ASSERT_EQ(vistrel::testing::PumpUntil([&] { return source.GetHeartbeat() == clock.NowMs(); }, 10000),
              WAIT_OBJECT_0);
  }
}

// Polls run at a fixed rate scheduled from the first poll: each is due one interval
// after the previous one was due, however long that poll took, and a source that
// fell more than an interval behind polls once at once and goes on from there.
TEST_F(VideoSourceTest, PollingThreadPollsAtAFixedRateFromTheFirstPoll) {
  auto source = TTestVideoSource::Make(&manager, clock, 1, vdmThread);
  manager.AddSource(source);
  source->SetInterval(500);
  std::atomic<int64_t> pollTakes{0};
  std::atomic<int> factorSetInPoll{0};
  // A raw pointer, because the hook is stored in the source itself: a shared pointer copied into
  // it would keep the source alive for ever.
  TTestVideoSource* polled = source.get();
  source->doTimerHook = [&, polled] {
    // Moving the clock inside the poll makes the poll appear to take that long. The exchange with
    // 0 uses the value up, so only the next poll is slow.
    clock.Advance(pollTakes.exchange(0));
    if (const int f = factorSetInPoll.exchange(0)) polled->SetPollFactor(f);
  };
  source->Start();
  ASSERT_TRUE(source->WaitForPolls(1));  // the first pass polls at once (t = 0)
  ASSERT_TRUE(WaitForLine("VDS " + source->GetName() + " - " + Text(VTSLANG_VS_STARTED)));
  // One millisecond before the poll is due. Two full passes without a poll show that the thread
  // looked at the time and declined, not that it had yet to run.
  clock.Advance(499);
  WaitTwoPasses(*source, clock);
  EXPECT_EQ(source->Polls(), 1);
  // Due exactly one interval after the first; this poll takes 300 ms.
  pollTakes = 300;
  // The duration is set before the clock moves, since the thread may begin the poll as soon as the
  // clock reaches 500.
  clock.Advance(1);
  ASSERT_TRUE(source->WaitForPolls(2));  // t = 500, ends at 800
  clock.Advance(199);                    // t = 999
  WaitTwoPasses(*source, clock);
  EXPECT_EQ(source->Polls(), 2);
  clock.Advance(1);  // t = 1000: due by the rate, not 500 after the poll's end
  ASSERT_TRUE(source->WaitForPolls(3));
  // A poll that runs 1200 ms past its due time: one poll at once, the next an
  // interval later (no burst for the slots it missed).
  pollTakes = 1700;
  clock.Advance(500);
  ASSERT_TRUE(source->WaitForPolls(4));  // t = 1500, ends at 3200
  ASSERT_TRUE(source->WaitForPolls(5));  // at once
  // The late poll ended at 3200, past the slots at 2000, 2500 and 3000, and was followed by just
  // one poll at 3200. The next is due at 3700, so nothing may happen at 3699.
  clock.Advance(499);
  WaitTwoPasses(*source, clock);
  EXPECT_EQ(source->Polls(), 5);
  // A poll factor set by a poll (as the IP source sets it) counts from that poll.
  factorSetInPoll = 2;
  clock.Advance(1);
  ASSERT_TRUE(source->WaitForPolls(6));
  // The sixth poll ran at 3700 and set factor 2, so the interval is 1000 ms and the seventh is due
  // at 4700. At 4699 the count must still be 6.
  clock.Advance(999);
  WaitTwoPasses(*source, clock);
  EXPECT_EQ(source->Polls(), 6);
  clock.Advance(1);
  EXPECT_TRUE(source->WaitForPolls(7));
  source->Stop(false, vsmForGood, 10000);
  EXPECT_FALSE(source->IsActive());
  ASSERT_TRUE(WaitForLine("VDS " + source->GetName() + " - " + Text(VTSLANG_VS_DONE)));
  Pump();
  EXPECT_EQ(Count(Text(VTSLANG_VS_IMAGESCANNINGSTOPPED), claiMessage), 1);
  EXPECT_EQ(source->Camera(0)->GetConnectState(), kConnectStopped);
}

// A view that asks for a fresh picture (reload-now) does not wait for the poll that a
// slowed-down source scheduled seconds away: the next pass polls.
TEST_F(VideoSourceTest, AViewsReloadRequestBringsASlowedDownSourcesNextPollForward) {
  auto source = TTestVideoSource::Make(&manager, clock, 1, vdmThread);
  manager.AddSource(source);
  source->SetInterval(500);
  std::atomic<int> factorSetInPoll{0};
  TTestVideoSource* polled = source.get();
  source->doTimerHook = [&, polled] {
    // Each poll's frame posts its event, which takes any reload request.
    polled->Camera(0)->FireFrameTime(0, 45000.0);
    if (const int f = factorSetInPoll.exchange(0)) polled->SetPollFactor(f);
  };
  source->Start();
  ASSERT_TRUE(source->WaitForPolls(1));
  ASSERT_TRUE(WaitForLine("VDS " + source->GetName() + " - " + Text(VTSLANG_VS_STARTED)));
  // Nobody watches its frames: the poll slows the source to ten times its interval.
  factorSetInPoll = 10;
  clock.Advance(500);
  ASSERT_TRUE(source->WaitForPolls(2));  // t = 500; the next is due at 5500
  // Now t = 1500, three of the old intervals after the start but well short of 5500, so the
  // absence of a poll proves that the slower rate is in force.
  clock.Advance(1000);
  WaitTwoPasses(*source, clock);
  EXPECT_EQ(source->Polls(), 2);
  source->SetReloadNow();
  // At t = 1600 the scheduled poll is still 3900 ms away, so a third poll can only come from the
  // reload request.
  clock.Advance(100);  // the next pass
  EXPECT_TRUE(source->WaitForPolls(3)) << "the reload request waited for the slow poll";
  source->Stop(false, vsmForGood, 10000);
  Pump();
}

// Nobody calls Stop here: the thread ends the run by itself when opening fails, without a single
// poll, and each camera gets the same 10000 ms wait as after a restarting stop.
TEST_F(VideoSourceTest, ThreadWhoseOpenFailsLetsTheCamerasWait10Seconds) {
  auto source = TTestVideoSource::Make(&manager, clock, 2, vdmThread);
  source->openSucceeds = false;
  source->Start();
  ASSERT_TRUE(vistrel::testing::PumpUntil([&] { return !source->IsActive(); }, 10000) == WAIT_OBJECT_0);
  ASSERT_TRUE(WaitForLine("VDS " + source->GetName() + " - " + Text(VTSLANG_VS_DONE)));
  for (auto& camera : source->cameras) {
    EXPECT_EQ(camera->GetConnectState(), kConnectWaiting);
    EXPECT_EQ(camera->GetConnectStateData(), 10000);
  }
  EXPECT_EQ(source->Polls(), 0);
}

// The exact halves tell the rounding rules apart: 5 x 0.5 = 2.5 goes down to 2, while 7 x 0.5 =
// 3.5 goes up to 4.
TEST_F(VideoSourceTest, PollIntervalRoundsHalvesToEven) {
  struct Case {
    int32_t interval;
    double factor;
    int32_t expected;
  } cases[] = {{500, 1.0, 500}, {500, 2.0, 1000}, {5, 0.5, 2}, {7, 0.5, 4}, {500, 11.0, 5500}, {300, 1.2, 360}};
  for (const Case& c : cases) {
    auto source = TTestVideoSource::Make(&manager, clock);
    source->SetInterval(c.interval);
    source->SetPollFactor(c.factor);
    EXPECT_EQ(source->GetPollInterval(), c.expected) << c.interval << " x " << c.factor;
  }
}

TEST_F(VideoSourceTest, TheEleventhFailedPollStopsForGoodTheFirstTenRestart) {
  auto source = TTestVideoSource::Make(&manager, clock);
  int fatal = 0;
  source->SetFatalCallback([&](TVideoSource*) { ++fatal; });
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(source->PollFailed(source->Camera(0), "boom", false, true), vsmRestart) << i;
  EXPECT_EQ(fatal, 0);
  EXPECT_EQ(source->PollFailed(source->Camera(0), "boom", false, true), vsmForGood);
  EXPECT_EQ(fatal, 1);
  EXPECT_EQ(source->GetErrorCount(), 11);
  // The network camera server source always restarts.
  EXPECT_EQ(source->PollFailed(source->Camera(0), "boom", true, false), vsmRestart);
  // One good poll clears the count, so the limit applies to failures in a row, not to all failures
  // since the start.
  source->PollSucceeded();
  EXPECT_EQ(source->GetErrorCount(), 0);
  // The log lines are posted, so they are counted only after this pump: ten restarts, the fatal
  // eleventh and the one that always restarts make 12.
  Pump();
  // Logged for the camera with kind 3, and not turned into extra stops.
  EXPECT_EQ(Count("boom", claiException), 12);
  for (const auto& l : lines)
    if (l.text == "boom") {
      EXPECT_EQ(l.camera, source->Camera(0));
    }
}

// An inactive source has no run to restart, so even a restart request starts no countdown: the
// camera ends up stopped instead of waiting, and no restart line is logged.
TEST_F(VideoSourceTest, StopRequestOfAnInactiveSourceOnlyMarksTheCamerasStopped) {
  auto source = TTestVideoSource::Make(&manager, clock);
  source->PostStopRequest(vsmRestart);
  Pump();
  EXPECT_EQ(source->Camera(0)->GetConnectState(), kConnectStopped);
  EXPECT_EQ(Count(Text(VTSLANG_VS_IMAGESCANNINGRESTARTEDAT) + " 10 sec.", claiMessage), 0);
}

TEST_F(VideoSourceTest, TimerDriveStartsAndStopsWithItsLogLines) {
  auto source = TTestVideoSource::Make(&manager, clock);
  manager.AddSource(source);
  std::vector<int32_t> events;
  manager.SetOnSourceEvent([&](TVideoSourceManager&, TVideoSource*, int32_t code) { events.push_back(code); });
  source->SetInterval(20);
  source->Start();
  EXPECT_TRUE(source->IsActive());
  // Checked before any pump, so the change event must come from within Start itself, unlike the
  // log lines.
  EXPECT_EQ(events, std::vector<int32_t>{vseChanged});
  // The manual clock is not moved, yet polls arrive: this drive's timer runs in real time and
  // needs the message loop to be pumped.
  ASSERT_EQ(vistrel::testing::PumpUntil([&] { return source->Polls() >= 2; }, 10000), WAIT_OBJECT_0);
  source->Stop(false, vsmRestart, 10000);
  EXPECT_FALSE(source->IsActive());
  Pump();
  EXPECT_EQ(Count(Text(VTSLANG_VS_CONNECTED), claiMessage), 1);
  EXPECT_EQ(Count(Text(VTSLANG_VS_DISCONNECTED), claiMessage), 1);
  EXPECT_EQ(Count(Text(VTSLANG_VS_IMAGESCANNINGRESTARTEDAT) + " 10 sec.", claiMessage), 1);
  EXPECT_EQ(events, (std::vector<int32_t>{vseChanged, vseChanged}));
}

TEST_F(VideoSourceTest, RestartWaitsThreeSecondsBeforeThePeriodicCheckStartsAgain) {
  auto source = TTestVideoSource::Make(&manager, clock);
  // An interval of 100 seconds keeps the timer from polling during the test, so only the explicit
  // calls change the source's state.
  source->SetInterval(100000);
  source->Start();
  source->Restart(source->Camera(0));
  EXPECT_FALSE(source->IsActive());
  EXPECT_EQ(source->Camera(0)->GetConnectStateData(), 3000);
  clock.Advance(3000);
  // The source was not added to the manager, so its own periodic check is called directly. As with
  // the 10 second delay, the wait has to be exceeded.
  source->PeriodicCheck();
  EXPECT_FALSE(source->IsActive());
  clock.Advance(1);
  source->PeriodicCheck();
  EXPECT_TRUE(source->IsActive());
  source->Free();
  EXPECT_FALSE(source->IsActive());
}

TEST_F(VideoSourceTest, ForcedRecordingStartsEveryCameraAndLogsOncePerCamera) {
  manager.SetForcedRecording(true);
  auto source = TTestVideoSource::Make(&manager, clock, 3);
  source->SetInterval(100000);
  // This camera already records when the source starts, so forcing changes nothing for it and logs
  // nothing: three cameras give two lines.
  source->Camera(1)->StartRecord();
  source->Start();
  Pump();
  for (auto& camera : source->cameras) EXPECT_TRUE(camera->IsRecording());
  int forced = 0;
  for (const auto& l : lines)
    if (l.text == Text(VTSLANG_VS_FORCERECORDING) && l.kind == claiCameraInfo) {
      ++forced;
      EXPECT_NE(l.camera, source->Camera(1));
    }
  EXPECT_EQ(forced, 2);
  source->Free();
}

TEST_F(VideoSourceTest, FrameEventsReachTheMainThreadAtMostEvery5SecondsUnlessReloadNow) {
  auto source = TTestVideoSource::Make(&manager, clock);
  manager.AddSource(source);
  source->Start();
  int dispatched = 0;
  source->Camera(0)->picture = TPicture();
  source->Camera(0)->picture.SetSize(320, 240);
  manager.AddThumbHandler(
      source->Camera(0)->GetUix(), [&](void*, TVideoSource*, int32_t, TStream&) { ++dispatched; }, nullptr);
  // Delivers one frame and pumps, because the event is posted and the handler runs only when the
  // loop handles it.
  auto frame = [&] {
    source->Camera(0)->ResetFrame();
    source->Camera(0)->FireFrameTime(0, 45000.0);
    Pump();
  };
  frame();  // the first frame posts at once (reload-now starts set)
  EXPECT_EQ(dispatched, 1);
  clock.Advance(5000);
  frame();
  EXPECT_EQ(dispatched, 1);
  clock.Advance(1);
  frame();  // more than 5000 ms since the last event
  EXPECT_EQ(dispatched, 2);
  clock.Advance(10);
  // Only 10 ms after the last event, so the time limit alone would hold this frame back. The
  // request is used up by one event: the frame after it, at the same clock time, is not
  // dispatched.
  source->SetReloadNow();
  frame();
  EXPECT_EQ(dispatched, 3);
  frame();
  EXPECT_EQ(dispatched, 3);
  source->Free();
}

TEST_F(VideoSourceTest, CameraActions) {
  auto source = TTestVideoSource::Make(&manager, clock);
  source->SetInterval(100000);
  TTestCamera* camera = source->Camera(0);
  camera->CreateMotionDetector(3);
  auto detector = camera->GetMotionDetector();
  std::vector<intptr_t> saved;
  manager.SetOnSaveState([&](TVideoSource*, intptr_t uix) { saved.push_back(uix); });

  camera->SetRecordOnMotion(true);
  detector->Disable();
  // The detector is disabled beforehand so that the action has something to switch on. It also
  // saves the state exactly once.
  source->CameraAction(camera, 3);  // recording on motion switches a disabled detector on
  EXPECT_TRUE(detector->IsEnabled());
  EXPECT_TRUE(camera->IsRecording());
  EXPECT_EQ(saved.size(), 1u);
  source->CameraAction(camera, 11);
  EXPECT_FALSE(camera->IsRecording());
  // Action 12 toggles, so it is called twice to see both directions.
  source->CameraAction(camera, 12);
  EXPECT_FALSE(detector->IsEnabled());
  source->CameraAction(camera, 12);
  EXPECT_TRUE(detector->IsEnabled());
  // Action 21 turns motion recording into continuous recording: it clears the record-on-motion
  // setting, switches the detector off and starts recording.
  source->CameraAction(camera, 21);
  EXPECT_FALSE(camera->GetRecordOnMotion());
  EXPECT_FALSE(detector->IsEnabled());
  EXPECT_TRUE(camera->IsRecording());
  source->CameraAction(camera, 18);
  EXPECT_FALSE(camera->IsRecording());
  source->CameraAction(camera, 19);
  EXPECT_TRUE(detector->IsEnabled());
  source->CameraAction(camera, 20);
  EXPECT_TRUE(camera->GetRecordOnMotion());
  source->CameraAction(camera, 2);
  EXPECT_FALSE(camera->IsRecording());
  camera->SetPaused(true);
  source->CameraAction(camera, 1);
  EXPECT_FALSE(camera->IsPaused());
  source->CameraAction(camera, 4);  // nothing
  // Actions 16 and 17 start and stop the whole source, so they need no camera.
  source->CameraAction(nullptr, 16);
  EXPECT_TRUE(source->IsActive());
  source->CameraAction(nullptr, 17);
  EXPECT_FALSE(source->IsActive());
}

TEST_F(VideoSourceTest, StatusRecordOfACameraAndOfAnUnknownUix) {
  auto source = TTestVideoSource::Make(&manager, clock);
  manager.AddSource(source);
  TTestCamera* camera = source->Camera(0);
  camera->SetName("Dvůr");
  camera->CreateMotionDetector(3);
  camera->GetMotionDetector()->SetThreshold(12);
  camera->SetZones(5);
  source->SetInterval(700);
  TCameraStatusRec record;
  source->GetCameraOptions(camera->GetUix(), record);
  EXPECT_TRUE(record.Valid);
  EXPECT_EQ(record.Uix, camera->GetUix());
  EXPECT_FALSE(record.Active);
  EXPECT_TRUE(record.HasDetector);
  EXPECT_TRUE(record.DetectorEnabled);
  EXPECT_EQ(record.Threshold, 12);
  EXPECT_EQ(record.ZoneMask, 5);
  EXPECT_EQ(record.Name, "Dvůr");
  EXPECT_EQ(record.PollInterval, 700);
  EXPECT_EQ(record.FullId, camera->GetFullId());
  // The record still holds the first camera's values, so equality with a fresh one shows that an
  // unknown number clears every compared field instead of leaving old data behind.
  source->GetCameraOptions(camera->GetUix() + 1, record);
  EXPECT_EQ(record, TCameraStatusRec());
}

// Values are clamped to 10 ms at the bottom and 3600000 ms, one hour, at the top, both limits
// included. Zero and negative requests become 10 as well.
TEST_F(VideoSourceTest, SettingsRecordClampsTheIntervalARemoteConsoleSets) {
  struct Case {
    int32_t requested, expected;
  } cases[] = {
      {0, 10}, {-5, 10}, {9, 10}, {10, 10}, {500, 500}, {3600000, 3600000}, {3600001, 3600000}, {INT32_MAX, 3600000}};
  auto source = TTestVideoSource::Make(&manager, clock);
  manager.AddSource(source);
  const int32_t uix = source->Camera(0)->GetUix();
  for (const Case& c : cases) {
    TCameraSettingsRec record;
    record.ApplyCamera = true;
    record.Name = "Brána";
    record.PollInterval = c.requested;
    source->SetCameraOptions(uix, record);
    EXPECT_EQ(source->GetInterval(), c.expected) << c.requested;
  }
  EXPECT_EQ(source->Camera(0)->GetName(), "Brána");
  // This record sets only the detector part. The camera was given no detector in this test, so
  // applying the record has to create one before it can store threshold and tolerance.
  TCameraSettingsRec detector;
  detector.ApplyDetector = true;
  detector.Threshold = 20;
  detector.Tolerance = 30;
  source->SetCameraOptions(uix, detector);
  ASSERT_TRUE(source->Camera(0)->GetMotionDetector());
  EXPECT_EQ(source->Camera(0)->GetMotionDetector()->GetThreshold(), 20);
  EXPECT_EQ(source->Camera(0)->GetMotionDetector()->GetTolerance(), 30);
}

TEST_F(VideoSourceTest, CameraLogLinesReachTheManagerAndAnErrorStopsForGood) {
  auto source = TTestVideoSource::Make(&manager, clock);
  source->SetInterval(100000);
  source->Start();
  source->Camera(0)->LogMsg("note", claiMessage);
  Pump();
  EXPECT_TRUE(source->IsActive());
  // The kind of the line decides: the message above left the source running, but an exception line
  // logged by a camera stops it once pumped, and leaves the camera stopped with no restart
  // pending.
  source->Camera(0)->LogMsg("failed", claiException);
  Pump();
  EXPECT_FALSE(source->IsActive());
  EXPECT_EQ(source->Camera(0)->GetConnectState(), kConnectStopped);
  // At least two, because starting and stopping may add lines of their own.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Count("note", claiMessage), 1);
  EXPECT_EQ(Count("failed", claiException), 1);
  for (const auto& l : lines)
    if (l.text == "note") {
      EXPECT_EQ(l.source, source.get());
      EXPECT_EQ(l.camera, source->Camera(0));
    }
}

TEST_F(VideoSourceTest, NameAndCameraTexts) {
  auto source = TTestVideoSource::Make(&manager, clock);
  EXPECT_EQ(source->GetName(), "Unknown videosource");
  source->SetName("Sklad");
  EXPECT_EQ(source->GetName(), "Sklad");
  source->Camera(0)->SetUix(42);
  // The text is the number in decimal, padded with zeros to eight digits, and the search by text
  // must lead back to the same camera.
  EXPECT_EQ(source->GetCameraText(source->Camera(0)), "00000042");
  EXPECT_EQ(source->FindCameraByText("00000042"), source->Camera(0));
  source->Camera(0)->SetZones(4);
  // Any shared bit is enough: 4 and 6 have bit 4 in common, while 4 and 1 have none.
  EXPECT_TRUE(source->AnyCameraWithFlag(6));
  EXPECT_FALSE(source->AnyCameraWithFlag(1));
}

}  // namespace
}  // namespace vistrel
