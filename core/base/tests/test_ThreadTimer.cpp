#include "core/base/ThreadTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LogSink.h"
#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::LogSink;

// Waits (pumping nothing) until the checking thread has completed `n` more passes,
// so that every timer has been looked at with the clock as it stands now.
void WaitPasses(const Tdm_threadtimer& timer, int n) { EXPECT_TRUE(timer.WaitPasses(n, 10000)); }

class ThreadTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageLoop::SetMainThread(); }

  // Moves the clock, lets the thread look at the timers twice, then runs the
  // handlers of what it posted.
  void Step(int64_t ms) {
    clock.Advance(ms);
    WaitPasses(timer, 2);
    MessageLoop::Current().PumpMessages();
  }

  ManualClock clock;
  LogSink log;
  Tdm_threadtimer timer{clock, 1};
};

struct Fire {
  int64_t id;
  int64_t remaining;
  bool operator==(const Fire&) const = default;
};

TEST_F(ThreadTimerTest, PeriodicTimerFiresAtFirstPassThenOncePerPeriod) {
  std::vector<Fire> fires;
  int marker = 0;
  timer.AddTimer(
      1000, 0, 5,
      [&](void* data, int64_t id, int64_t remaining) {
        EXPECT_EQ(data, &marker);
        fires.push_back({id, remaining});
      },
      nullptr, &marker);
  Step(0);
  ASSERT_EQ(fires.size(), 1u);
  EXPECT_EQ(fires[0].id, 5);
  EXPECT_EQ(fires[0].remaining, -clock.NowMs());  // no end: negative
  Step(999);
  EXPECT_EQ(fires.size(), 1u);
  Step(1);
  EXPECT_EQ(fires.size(), 2u);
  Step(500);
  Step(499);
  EXPECT_EQ(fires.size(), 2u);
  Step(1);
  EXPECT_EQ(fires.size(), 3u);
  timer.RemoveTimer(5);
  EXPECT_EQ(timer.IndexOfTimer(5), -1);
  Step(5000);
  EXPECT_EQ(fires.size(), 3u);
}

TEST_F(ThreadTimerTest, TimerWithoutIntervalEndsOnceAfterItsDuration) {
  int fired = 0;
  std::vector<std::pair<int32_t, void*>> done;
  int payload = 0;
  timer.AddTimer(
      0, 5000, 7, [&](void*, int64_t, int64_t) { ++fired; },
      [&](int32_t id, void* data) { done.emplace_back(id, data); }, &payload);
  Step(0);
  Step(5000);  // end time - now = 0: not yet over
  EXPECT_TRUE(done.empty());
  clock.Advance(1);
  WaitPasses(timer, 3);  // several passes post "ended" before the handler runs
  MessageLoop::Current().PumpMessages();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], std::make_pair(int32_t{7}, static_cast<void*>(&payload)));
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(timer.IndexOfTimer(7), -1);
}

TEST_F(ThreadTimerTest, TimerWithIntervalAndDurationFiresUntilItsEnd) {
  std::vector<std::string> events;
  timer.AddTimer(
      1000, 3500, 9,
      [&](void*, int64_t /*id*/, int64_t remaining) { events.push_back("fire " + std::to_string(remaining)); },
      [&](int32_t id, void*) { events.push_back("done " + std::to_string(id)); }, nullptr);
  for (int i = 0; i < 9; ++i) Step(i == 0 ? 0 : 500);
  EXPECT_EQ(events, (std::vector<std::string>{"fire 3500", "fire 2500", "fire 1500", "fire 500", "done 9"}));
}

TEST_F(ThreadTimerTest, DuplicateIdRaisesAndAddsNothing) {
  timer.AddTimer(1000, 0, 5, nullptr, nullptr, nullptr);
  timer.AddTimer(1000, 0, 6, nullptr, nullptr, nullptr);
  try {
    timer.AddTimer(50, 0, 5, nullptr, nullptr, nullptr);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Timer already exists (5)");
  }
  EXPECT_EQ(timer.IndexOfTimer(5), 0);
  EXPECT_EQ(timer.IndexOfTimer(6), 1);
  EXPECT_EQ(timer.IndexOfTimer(8), -1);
}

TEST_F(ThreadTimerTest, ThreadEndsWithTheLastTimerAndStartsWithTheNext) {
  timer.SetOnMessage(1000, log.Callback(), nullptr);
  timer.AddTimer(1000, 0, 1, nullptr, nullptr, nullptr);
  EXPECT_TRUE(timer.ThreadRunning());
  timer.RemoveTimer(1);
  timer.RemoveTimer(1);  // not present: nothing
  ASSERT_TRUE(log.WaitFor("[timer] - TimerThread done", 6, 1, 10000));
  EXPECT_FALSE(timer.ThreadRunning());
  EXPECT_EQ(log.Count("[timer] - TimerThread started", 6), 1);
  EXPECT_EQ(log.Count("[timer] - TimerThread done", 6), 1);
  timer.AddTimer(1000, 0, 2, nullptr, nullptr, nullptr);
  ASSERT_TRUE(log.WaitFor("[timer] - TimerThread started", 6, 2, 10000));
  EXPECT_EQ(log.Count("[timer] - TimerThread started", 6), 2);
}

TEST_F(ThreadTimerTest, HandlerErrorIsLoggedWithTheIdAndTheTimerGoesOn) {
  timer.SetOnMessage(20000, log.Callback(), nullptr);
  int calls = 0;
  timer.AddTimer(
      100, 0, 256,
      [&](void*, int64_t, int64_t) {
        ++calls;
        throw Exception("boom");
      },
      nullptr, nullptr);
  Step(0);
  Step(100);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log.Count("[timer] - [Tid:256] - boom", 3), 2);
  EXPECT_EQ(timer.IndexOfTimer(256), 0);
}

TEST_F(ThreadTimerTest, HandlerRemovingItsOwnTimerDoesNotHang) {
  int calls = 0;
  timer.AddTimer(
      100, 0, 3,
      [&](void*, int64_t id, int64_t) {
        ++calls;
        timer.RemoveTimer(static_cast<int32_t>(id));
        EXPECT_EQ(timer.IndexOfTimer(3), -1);  // gone for the caller; freed when the handler returns
        timer.RemoveTimer(4);                  // another timer goes at once
        EXPECT_EQ(timer.IndexOfTimer(4), -1);
      },
      nullptr, nullptr);
  timer.AddTimer(100000, 0, 4, nullptr, nullptr, nullptr);
  Step(0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(timer.IndexOfTimer(3), -1);
  Step(100);
  Step(100);
  EXPECT_EQ(calls, 1);
}

// A handler that restarts its own timer with another period: the new timer takes the
// id at once and fires on its own schedule; the old one is freed when the handler returns.
TEST_F(ThreadTimerTest, HandlerMayRemoveAndAddItsOwnIdAgain) {
  std::vector<std::string> calls;
  std::function<void(void*, int64_t, int64_t)> second = [&](void*, int64_t id, int64_t) {
    calls.push_back("second " + std::to_string(id));
  };
  timer.AddTimer(
      100, 0, 3,
      [&](void*, int64_t id, int64_t) {
        calls.push_back("first " + std::to_string(id));
        timer.RemoveTimer(3);
        timer.AddTimer(1000, 0, 3, second, nullptr, nullptr);
        EXPECT_EQ(timer.IndexOfTimer(3), 1);  // the old entry still waits for this handler
      },
      nullptr, nullptr);
  Step(0);
  EXPECT_EQ(timer.IndexOfTimer(3), 0);
  Step(0);    // the new timer's first pass
  Step(100);  // the old period: nothing
  Step(900);
  EXPECT_EQ(calls, (std::vector<std::string>{"first 3", "second 3", "second 3"}));
}

TEST_F(ThreadTimerTest, RemoveFromAnotherThreadWaitsForTheHandler) {
  std::atomic<bool> removed{false};
  std::thread remover;
  bool removedWhileRunning = true;
  timer.AddTimer(
      100, 0, 11,
      [&](void*, int64_t, int64_t) {
        remover = std::thread([&] {
          timer.RemoveTimer(11);
          removed = true;
        });
        // The remover has found the handler running and waits for it.
        EXPECT_TRUE(timer.WaitRemovalWaiting(10000));
        removedWhileRunning = removed.load();
      },
      nullptr, nullptr);
  Step(0);
  remover.join();
  EXPECT_FALSE(removedWhileRunning);
  EXPECT_TRUE(removed);
  EXPECT_EQ(timer.IndexOfTimer(11), -1);
}

TEST_F(ThreadTimerTest, ClearStopsTheThreadAndDropsTimersWithoutHandlers) {
  timer.SetOnMessage(1000, log.Callback(), nullptr);
  int calls = 0;
  timer.AddTimer(
      100, 0, 1, [&](void*, int64_t, int64_t) { ++calls; }, [&](int32_t, void*) { ++calls; }, nullptr);
  timer.AddTimer(
      0, 1, 2, nullptr, [&](int32_t, void*) { ++calls; }, nullptr);
  Step(0);
  EXPECT_EQ(calls, 1);
  timer.Clear();
  EXPECT_FALSE(timer.ThreadRunning());
  EXPECT_EQ(timer.IndexOfTimer(1), -1);
  EXPECT_EQ(timer.IndexOfTimer(2), -1);
  EXPECT_EQ(log.Count("[timer] - TimerThread done", 6), 1);
  // The thread has been joined: nothing can post any more, and what it posted
  // before the stop finds no timer.
  clock.Advance(1000);
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(calls, 1);
}

TEST(ThreadTimerModule, DestroyedWithTimersAndPendingMessages) {
  MessageLoop::SetMainThread();
  ManualClock clock;
  int calls = 0;
  HWND window;
  {
    Tdm_threadtimer timer(clock, 1);
    window = timer.Handle();
    timer.AddTimer(
        1, 0, 1, [&](void*, int64_t, int64_t) { ++calls; }, nullptr, nullptr);
    WaitPasses(timer, 3);  // fire messages wait in the queue; the stop may handle some
  }
  EXPECT_FALSE(IsWindow(window));
  const int callsAtDestruction = calls;
  MessageLoop::Current().PumpMessages();  // what is left is freed, not delivered
  EXPECT_EQ(calls, callsAtDestruction);
}

// The real clock and the real 100 ms pass: a periodic timer keeps firing and a
// timer with a duration ends.
TEST(ThreadTimerModule, RunsOnTheRealClock) {
  MessageLoop::SetMainThread();
  Tdm_threadtimer timer;
  int fires = 0;
  bool done = false;
  timer.AddTimer(
      150, 0, 1, [&](void*, int64_t, int64_t) { ++fires; }, nullptr, nullptr);
  timer.AddTimer(
      0, 300, 2, nullptr, [&](int32_t, void*) { done = true; }, nullptr);
  EXPECT_EQ(vistrel::testing::PumpUntil([&] { return fires >= 3 && done; }, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(timer.IndexOfTimer(2), -1);
  timer.RemoveTimer(1);
}

TEST_F(ThreadTimerTest, TheThreadSleepsUntilItsNextTimerIsDue) {
  // The timers of an idle server: the source check, the cleaning and the guardian.
  int checks = 0;
  timer.AddTimer(
      5000, 0, 1, [&](void*, int64_t, int64_t) { ++checks; }, nullptr, nullptr);
  timer.AddTimer(3600000, 0, 2, nullptr, nullptr, nullptr);
  timer.AddTimer(20000, 0, 3, nullptr, nullptr, nullptr);
  Step(0);
  EXPECT_EQ(checks, 1);
  ASSERT_TRUE(timer.WaitAsleep(10000));
  EXPECT_EQ(timer.NextWakeMs(), clock.NowMs() + 5000);
  // A minute: one wake-up every 5 s, not one every pass period.
  const int64_t passes =
      RunThreadTimersUntil(clock, {&timer}, clock.NowMs() + 60000, [] { MessageLoop::Current().PumpMessages(); });
  EXPECT_EQ(passes, 12);
  EXPECT_EQ(checks, 13);
}

TEST_F(ThreadTimerTest, AnEndedTimerIsToldAgainEachPassPeriodUntilRemoved) {
  Tdm_threadtimer slow(clock, 100);
  int done = 0;
  slow.AddTimer(
      0, 1000, 4, nullptr, [&](int32_t, void*) { ++done; }, nullptr);
  ASSERT_TRUE(slow.WaitAsleep(10000));
  EXPECT_EQ(slow.NextWakeMs(), clock.NowMs() + 1001);  // over once end - now < 0
  clock.Advance(1001);
  ASSERT_TRUE(slow.WaitPasses(1, 10000));
  ASSERT_TRUE(slow.WaitAsleep(10000));
  EXPECT_EQ(slow.NextWakeMs(), clock.NowMs() + 100);
  MessageLoop::Current().PumpMessages();
  EXPECT_EQ(done, 1);
  // The last timer is gone: the thread ends.
  EXPECT_TRUE(vistrel::testing::WaitUntil([&] { return !slow.ThreadRunning(); }));
}

}  // namespace
}  // namespace vistrel
