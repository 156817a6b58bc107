/*
 * Exercises events and threads with real threads and short timeouts. The event tests cover manual
 * and automatic reset; the thread tests follow a thread from start through a stop request to its
 * end, including bodies that sleep, block, throw or ignore the request. Results come back through
 * atomics that start at a value no correct run leaves behind, or through captured log lines.
 */
#include "core/platform/Thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "LogCapture.h"
#include "core/platform/Errors.h"
#include "core/platform/Sync.h"

namespace vistrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Generous bound for things that should happen at once; never reached when the code works.
constexpr int kLongMs = 5000;

// Polls about once a millisecond for up to 5000 rounds, then asks one last time, so a condition
// that turns true during the final sleep still counts.
bool EventuallyTrue(const std::function<bool()>& cond) {
  for (int i = 0; i < kLongMs; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

TEST(TEvent, ManualResetStaysSignalledUntilReset) {
  TEvent ev(true, false);
  EXPECT_FALSE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(5));
  ev.Set();
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_TRUE(ev.IsSet());
  ev.Reset();
  EXPECT_FALSE(ev.Wait(0));
  EXPECT_TRUE(TEvent(true, true).Wait(0));
}

// One Set serves two waiters: whichever thread takes the signal clears it, and the other runs out
// its 300 ms. A waiter that arrives after Set still finds the signal, so the order of thread start
// does not matter.
TEST(TEvent, AutoResetReleasesExactlyOneWaiter) {
  TEvent ev(false, false);
  std::atomic<int> released{0};
  std::thread a([&] { released += ev.Wait(300) ? 1 : 0; });
  std::thread b([&] { released += ev.Wait(300) ? 1 : 0; });
  ev.Set();
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 1);
  EXPECT_FALSE(ev.IsSet());
}

TEST(TEvent, InfiniteWaitEndsWhenSetFromAnotherThread) {
  TEvent ev(true, false);
  std::thread t([&] { ev.Set(); });
  EXPECT_TRUE(ev.Wait(-1));
  t.join();
}

TEST(TThread, CooperativeStopEndsSleepingBody) {
  std::atomic<int> rounds{0};
  // The sleep of 60000 ms is far longer than the 5000 ms allowed to Stop, so a timely stop with
  // rounds at 0 shows that the sleep was cut short.
  auto t = TFunctionThread::StartNew("sleeper", [&](TThread& self) {
    while (!self.SleepUnlessTerminated(60000)) ++rounds;
  });
  EXPECT_TRUE(EventuallyTrue([&] { return t->Running(); }));
  EXPECT_TRUE(t->Stop(kLongMs));
  EXPECT_TRUE(t->Terminated());
  EXPECT_TRUE(t->Finished());
  EXPECT_FALSE(t->Running());
  EXPECT_EQ(rounds.load(), 0);
  EXPECT_TRUE(t->Stop(kLongMs));  // a second stop is harmless
}

TEST(TThread, SleepWithoutStopRunsOutAndReportsFalse) {
  // -1 tells a body that never ran from one that reported false.
  std::atomic<int> result{-1};
  auto t = TFunctionThread::StartNew("nap", [&](TThread& self) { result = self.SleepUnlessTerminated(1) ? 1 : 0; });
  EXPECT_TRUE(t->WaitFor(kLongMs));
  EXPECT_EQ(result.load(), 0);
}

// A body blocked on something of its own is released by WakeUp.
class BlockedThread : public TThread {
 public:
  BlockedThread() : TThread("blocked") {}
  // Manual reset keeps the signal, so a WakeUp that comes before Execute reaches its wait is not
  // lost.
  TEvent gate{true, false};

 protected:
  void Execute() override { gate.Wait(-1); }
  void WakeUp() override { gate.Set(); }
};

TEST(TThread, TerminateCallsWakeUp) {
  auto t = std::make_shared<BlockedThread>();
  t->Start();
  EXPECT_FALSE(t->WaitFor(20));
  EXPECT_TRUE(t->Stop(kLongMs));
}

TEST(TThread, ThreadIgnoringStopIsDetachedAndStaysAlive) {
  testing::LogCapture log;
  // The flag is shared with the closure by value because the body goes on using it after Stop has
  // given up.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto t = TFunctionThread::StartNew("stubborn", [release](TThread&) {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::weak_ptr<TThread> weak = t;
  EXPECT_FALSE(t->Stop(30));
  EXPECT_THAT(log.Lines(), ElementsAre("Thread stubborn did not stop within 30 ms"));
  EXPECT_TRUE(t->Running());
  t.reset();
  {
    // The owner let go, but the detached body still holds the object.
    const std::shared_ptr<TThread> held = weak.lock();
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->Terminated());
  }
  release->store(true);
  // When the body returns it drops the last reference on its own thread.
  EXPECT_TRUE(EventuallyTrue([&] { return weak.expired(); }));
}

TEST(TThread, ErrorInBodyIsLoggedWithTheThreadName) {
  testing::LogCapture log;
  auto t = TFunctionThread::StartNew("thrower", [](TThread&) { throw std::runtime_error("Disk full"); });
  EXPECT_TRUE(t->WaitFor(kLongMs));
  EXPECT_TRUE(t->Finished());
  EXPECT_THAT(log.Lines(), ElementsAre("thrower: Disk full"));
}

// With no body to wait for, Stop succeeds, still marks the thread as terminated and logs nothing.
TEST(TThread, StopOfAThreadNeverStartedSucceeds) {
  testing::LogCapture log;
  auto t = std::make_shared<TFunctionThread>("idle", [](TThread&) {});
  EXPECT_TRUE(t->Stop(10));
  EXPECT_TRUE(t->Terminated());
  EXPECT_THAT(log.Lines(), IsEmpty());
}

TEST(TThread, SecondStartIsRefused) {
  auto t = TFunctionThread::StartNew("once", [](TThread&) {});
  EXPECT_THROW(t->Start(), Exception);
  EXPECT_TRUE(t->Stop(kLongMs));
}

// A thread cannot wait for its own end, so Stop returns false here but still leaves the stop
// request set.
TEST(TThread, StopFromInsideTheBodyDoesNotWaitForItself) {
  std::atomic<int> result{-1};
  auto t = TFunctionThread::StartNew("self-stop", [&](TThread& self) {
    result = self.Stop(kLongMs) ? 1 : 0;
    EXPECT_TRUE(self.IsCurrent());
  });
  EXPECT_TRUE(t->WaitFor(kLongMs));
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(t->Terminated());
  EXPECT_FALSE(t->IsCurrent());
}

TEST(TThread, NiceAppliesToTheThreadOnlyBeforeAndAfterStart) {
  // Raising the nice value (lowering priority) is always allowed.
  const int processNice = getpriority(PRIO_PROCESS, 0);
  for (bool beforeStart : {true, false}) {
    TEvent go(true, false);
    // Nice values run from -20 to 19, so -100 can only mean that the body has not reported.
    std::atomic<int> seen{-100};
    std::atomic<bool> inBody{false};
    auto t = std::make_shared<TFunctionThread>("nice", [&](TThread&) {
      inBody = true;
      // The body is held here until the nice value has been set, so the reading cannot come too
      // early.
      go.Wait(kLongMs);
      // On Linux the nice value belongs to the single thread, so the kernel's thread id is needed
      // to read it.
      seen = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    });
    if (beforeStart) t->SetNice(processNice + 3);
    t->Start();
    if (!beforeStart) {
      // Without this wait the second pass might set the value before the body runs and miss the
      // case of a live thread.
      ASSERT_TRUE(EventuallyTrue([&] { return inBody.load(); }));
      t->SetNice(processNice + 3);
    }
    go.Set();
    ASSERT_TRUE(t->WaitFor(kLongMs));
    EXPECT_EQ(seen.load(), processNice + 3) << (beforeStart ? "before start" : "after start");
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), processNice) << "the calling thread is untouched";
  }
}

}  // namespace
}  // namespace vistrel
