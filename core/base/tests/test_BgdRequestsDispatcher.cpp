#include "core/base/BgdRequestsDispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogSink.h"
#include "core/base/VtsLangResource.h"
#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::LogSink;

// Request kinds of the test dispatcher.
constexpr int32_t kWork = 1;
constexpr int32_t kBlock = 2;              // waits for the gate
constexpr int32_t kFail = 3;               // raises
constexpr int32_t kStopSelf = 4;           // stops its own dispatcher
constexpr int32_t kStopSelfThenQueue = 5;  // stops its own dispatcher, then queues "queued after the stop"

// A clock that stands still, or moves on by a step each time it is read: a stop
// limit then runs out after a fixed number of looks, however slow the machine.
class SteppingClock : public Clock {
 public:
  int64_t NowMs() const override { return now_.fetch_add(step_.load()); }
  void SetStepPerRead(int64_t ms) { step_ = ms; }

 private:
  mutable std::atomic<int64_t> now_{1000000};
  std::atomic<int64_t> step_{0};
};

class TestDispatcher : public TBgdRequestsDispatcher {
 public:
  TestDispatcher(const std::string& name, LogSink& log, Clock& clock, int stopTimeoutMs = kThreadStopTimeoutMs)
      : TBgdRequestsDispatcher(name, log.Callback(), nullptr, clock, stopTimeoutMs) {}

  std::vector<std::string> Executed() {
    std::lock_guard<std::mutex> guard(mutex_);
    return executed_;
  }
  TEvent gate{true, false};
  std::atomic<int> blocked{0};
  std::atomic<int> overloads{0};
  std::atomic<bool> stopSelfReturned{false};

 protected:
  void Execute(TBgdRequest& request) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      executed_.push_back(request.GetText());
    }
    switch (request.GetKind()) {
      case kBlock:
        ++blocked;
        gate.Wait(20000);
        break;
      case kFail:
        throw Exception("boom");
      case kStopSelf:
        StopThread();
        stopSelfReturned = true;
        break;
      case kStopSelfThenQueue:
        StopThread();
        TBgdRequest::Create(*this, kWork, nullptr, 0, 0, {}, true, false,
                            [](TBgdRequest& r) { r.SetText("queued after the stop"); });
        break;
      default:
        request.SetResultText("did " + request.GetText());
    }
  }
  void OnOverload() override { ++overloads; }

 private:
  std::mutex mutex_;
  std::vector<std::string> executed_;
};

// A payload that counts its frees.
struct CountedData : TBgdRequestData {
  explicit CountedData(std::atomic<int>& f) : frees(f) {}
  ~CountedData() override { ++frees; }
  std::atomic<int>& frees;
};

// The submitter of the tests: remembers what its completions saw.
class Submitter {
 public:
  void Done(TBgdRequestData*, TBgdRequest* request) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back("cb " + request->GetText() + " " + std::to_string(request->GetProgress()) +
                      (request->IsDropped() ? " dropped" : "") + " " + request->GetResultText());
  }
  void Other(TBgdRequestData*, TBgdRequest* request) { Done(nullptr, request); }
  void Note(const std::string& e) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLoop::SetMainThread();
    LangManager().SetLanguage(qvlEnglish);
  }
  void TearDown() override {
    if (d) {
      d->gate.Set();
      d->Shutdown();
    }
    StopAdvancing();
    LangManager().SetLanguage(qvlCzech);
  }

  void Make(const std::string& name = "TEST") { d = std::make_shared<TestDispatcher>(name, log, clock); }
  bool Submit(int32_t kind, const std::string& text, TBgdRequestCallback cb = {}, uint32_t message = 0, HWND window = 0,
              TBgdRequestData* data = nullptr, bool ownsData = true, bool noCompletion = false) {
    return TBgdRequest::Create(*d, kind, data, message, window, std::move(cb), ownsData, false, [&](TBgdRequest& r) {
      r.SetText(text);
      r.SetNoCompletion(noCompletion);
    });
  }
  // Waits up to 10 s, pumping messages.
  static bool WaitFor(const std::function<bool()>& pred) {
    return vistrel::testing::PumpUntil(pred, 10000) == WAIT_OBJECT_0;
  }
  bool Ran(const std::string& text) {
    for (const auto& t : d->Executed()) {
      if (t == text) return true;
    }
    return false;
  }
  // Lets the injected clock run fast, so that a stop limit passes in a moment.
  void AdvanceClockFast() { clock.SetStepPerRead(1000); }
  void StopAdvancing() { clock.SetStepPerRead(0); }

  Tdm_vts_langresource texts;
  SteppingClock clock;
  LogSink log;
  std::shared_ptr<TestDispatcher> d;
};

TEST(BgdRequestCallback, ComparesCodeAndOwner) {
  Submitter a, b;
  const TBgdRequestCallback aDone(&a, &Submitter::Done);
  EXPECT_TRUE(aDone == TBgdRequestCallback(&a, &Submitter::Done));
  EXPECT_FALSE(aDone == TBgdRequestCallback(&b, &Submitter::Done));
  EXPECT_TRUE(aDone.SameCode(TBgdRequestCallback(&b, &Submitter::Done)));
  EXPECT_FALSE(aDone == TBgdRequestCallback(&a, &Submitter::Other));
  EXPECT_FALSE(aDone == TBgdRequestCallback());
  EXPECT_TRUE(TBgdRequestCallback() == TBgdRequestCallback());
}

TEST_F(DispatcherTest, RunsInOrderThenProgressCallbackAndMessage) {
  Make();
  Submitter s;
  std::atomic<int> idle{0};
  d->AddIdleCallback([&](TBgdRequestsDispatcher&) { ++idle; });
  MessageTarget window([&](TMessage& m) -> intptr_t {
    auto* r = reinterpret_cast<TBgdRequest*>(m.wParam);
    EXPECT_TRUE(MessageLoop::IsMainThread());
    s.Note("msg " + std::to_string(m.msg) + " " + r->GetText() + " " + std::to_string(r->GetProgress()));
    return 0;
  });
  for (const char* t : {"a", "b", "c"}) {
    EXPECT_TRUE(Submit(kWork, t, TBgdRequestCallback(&s, &Submitter::Done), 0x500, window.Handle()));
  }
  ASSERT_TRUE(WaitFor([&] { return s.Count() == 6 && d->GetQueueCount() == 0; }));
  EXPECT_EQ(s.Events(), (std::vector<std::string>{"cb a 100 did a", "msg 1280 a 100", "cb b 100 did b",
                                                  "msg 1280 b 100", "cb c 100 did c", "msg 1280 c 100"}));
  EXPECT_EQ(d->Executed(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(WaitFor([&] { return idle > 0; }));
  EXPECT_EQ(log.Count("[TEST] - started", claiDebug), 1);
}

TEST_F(DispatcherTest, FailingWorkIsLoggedAndStillCompletes) {
  Make();
  Submitter s;
  Submit(kFail, "x", TBgdRequestCallback(&s, &Submitter::Done));
  ASSERT_TRUE(WaitFor([&] { return s.Count() == 1; }));
  EXPECT_EQ(s.Events()[0], "cb x 100 ");
  EXPECT_EQ(log.Count("Background request error 3: boom", claiWarning), 1);
}

TEST_F(DispatcherTest, CancelledRequestsAreFreedWithoutRunningOrNotice) {
  Make();
  Submitter a, b;
  std::atomic<int> frees{0};
  Submit(kBlock, "blocker");
  ASSERT_TRUE(WaitFor([&] { return d->blocked == 1; }));
  Submit(0, "zero", TBgdRequestCallback(&a, &Submitter::Done), 0, 0, new CountedData(frees), true);
  Submit(kWork, "a1", TBgdRequestCallback(&a, &Submitter::Done));
  Submit(kWork, "b1", TBgdRequestCallback(&b, &Submitter::Done));
  Submit(kWork, "a2", TBgdRequestCallback(&a, &Submitter::Other));
  EXPECT_EQ(d->GetQueueCount(), 5);
  d->CancelByCallback(TBgdRequestCallback(&a, &Submitter::Done));
  d->gate.Set();
  ASSERT_TRUE(WaitFor([&] { return d->GetQueueCount() == 0 && a.Count() == 1 && b.Count() == 1; }));
  EXPECT_EQ(d->Executed(), (std::vector<std::string>{"blocker", "b1", "a2"}));
  EXPECT_EQ(a.Events(), std::vector<std::string>{"cb a2 100 did a2"});
  EXPECT_EQ(frees, 1);
}

TEST_F(DispatcherTest, NoCompletionFreesAnUnownedPayload) {
  Make();
  Submitter s;
  std::atomic<int> frees{0};
  Submit(kWork, "quiet", TBgdRequestCallback(&s, &Submitter::Done), 0, 0, new CountedData(frees), false, true);
  ASSERT_TRUE(WaitFor([&] { return frees == 1; }));
  EXPECT_TRUE(Ran("quiet"));
  EXPECT_EQ(s.Count(), 0u);
}

TEST_F(DispatcherTest, CompletionMessageToAVanishedWindowIsDroppedAndThePayloadFreed) {
  Make();
  std::atomic<int> frees{0};
  HWND gone;
  {
    MessageTarget window([](TMessage&) -> intptr_t { return 0; });
    gone = window.Handle();
  }
  Submit(kWork, "late", {}, 0x500, gone, new CountedData(frees), false);
  ASSERT_TRUE(WaitFor([&] { return frees == 1; }));
  EXPECT_TRUE(Ran("late"));
}

// A full queue: the waiting requests are dropped and their submitters told, the
// stuck worker is given up, and the request that arrived runs on a new worker.
TEST_F(DispatcherTest, OverloadDropsTheWaitingRequestsAndKeepsTheArrivingOne) {
  Make();
  AdvanceClockFast();
  Submitter s;
  const TBgdRequestCallback cb(&s, &Submitter::Done);
  Submit(kBlock, "blocker", cb);
  ASSERT_TRUE(WaitFor([&] { return d->blocked == 1; }));
  for (int i = 1; i <= 98; ++i) EXPECT_TRUE(Submit(kWork, "q" + std::to_string(i), cb));
  EXPECT_EQ(d->GetQueueCount(), 99);
  EXPECT_EQ(d->overloads, 0);

  EXPECT_TRUE(Submit(kWork, "arrival", cb));
  EXPECT_EQ(d->overloads, 1);
  EXPECT_EQ(log.Count("Background requests overload!", claiWarning), 1);
  EXPECT_EQ(log.Count("Terminated thread [TEST]", claiWarning), 1);
  // The dropped ones are told before the new worker starts; it may have run the
  // arrival already.
  const auto events = s.Events();
  ASSERT_GE(events.size(), 98u);
  ASSERT_LE(events.size(), 99u);
  EXPECT_EQ(events[0], "cb q1 0 dropped ");
  EXPECT_EQ(events[97], "cb q98 0 dropped ");

  ASSERT_TRUE(WaitFor([&] { return s.Count() == 99; }));
  EXPECT_EQ(s.Events().back(), "cb arrival 100 did arrival");
  EXPECT_TRUE(Submit(kWork, "next", cb));
  ASSERT_TRUE(WaitFor([&] { return s.Count() == 100; }));
  EXPECT_EQ(s.Events().back(), "cb next 100 did next");

  // The given-up worker finishes its request and ends without taking another.
  d->gate.Set();
  ASSERT_TRUE(WaitFor([&] { return s.Count() == 101; }));
  EXPECT_EQ(s.Events().back(), "cb blocker 100 ");
  EXPECT_EQ(d->Executed(), (std::vector<std::string>{"blocker", "arrival", "next"}));
  EXPECT_EQ(d->overloads, 1);
}

TEST_F(DispatcherTest, ExitWhenIdleEndsAfterTheLastRequestAndRestarts) {
  Make();
  d->SetExitWhenIdle(true);
  Submit(kWork, "a");
  ASSERT_TRUE(WaitFor([&] { return log.Count("[TEST] - done", claiDebug) == 1 && !d->WorkerRunning(); }));
  EXPECT_EQ(log.Count("[TEST] - started", claiDebug), 1);
  Submit(kWork, "b");
  ASSERT_TRUE(WaitFor([&] { return log.Count("[TEST] - done", claiDebug) == 2; }));
  EXPECT_EQ(log.Count("[TEST] - started", claiDebug), 2);
  EXPECT_EQ(d->Executed(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DispatcherTest, NamedDispatcherLogsItsStartInTheCurrentLanguage) {
  Make("COREBGD");
  EXPECT_EQ(d->StoredName(), "[COREBGD]");
  Submit(kWork, "a");
  ASSERT_TRUE(WaitFor([&] { return log.Count("[COREBGD] - started", claiDebug) == 1; }));
  d->Shutdown();
  LangManager().SetLanguage(qvlCzech);
  Make("COREBGD");
  Submit(kWork, "a");
  ASSERT_TRUE(WaitFor([&] { return log.Count("[COREBGD] - spuštěn", claiDebug) == 1; }));
  d->StopThread();
  EXPECT_EQ(log.Count("[COREBGD] - ukončen", claiDebug), 1);
  EXPECT_EQ(TestDispatcher("", log, clock).StoredName(), "");
}

TEST_F(DispatcherTest, StopFromItsOwnWorkerDoesNotWaitForItself) {
  Make();  // the clock never moves: waiting for itself would never end
  Submitter s;
  Submit(kBlock, "blocker");
  ASSERT_TRUE(WaitFor([&] { return d->blocked == 1; }));
  Submit(kStopSelf, "self");
  Submit(kWork, "after", TBgdRequestCallback(&s, &Submitter::Done));
  d->gate.Set();
  ASSERT_TRUE(WaitFor([&] { return d->stopSelfReturned && !d->WorkerRunning(); }));
  EXPECT_EQ(d->Executed(), (std::vector<std::string>{"blocker", "self"}));
  EXPECT_EQ(s.Count(), 0u);  // dropped by the stop, silently
  EXPECT_EQ(log.Count("Terminated thread [TEST]", claiWarning), 0);
  Submit(kWork, "again");
  ASSERT_TRUE(WaitFor([&] { return Ran("again"); }));
}

// A request that arrives while a stopped worker is still finishing its round finds
// that worker still registered and starts none; the ending worker hands it on.
TEST_F(DispatcherTest, RequestQueuedWhileAStoppedWorkerEndsStillRuns) {
  Make();
  Submit(kStopSelfThenQueue, "stopper");
  ASSERT_TRUE(WaitFor([&] { return Ran("queued after the stop"); }));
  EXPECT_EQ(d->Executed(), (std::vector<std::string>{"stopper", "queued after the stop"}));
  ASSERT_TRUE(WaitFor([&] { return log.Count("[TEST] - started", claiDebug) == 2; }));
  EXPECT_EQ(log.Count("[TEST] - done", claiDebug), 1);
}

TEST_F(DispatcherTest, StopGivesUpAWorkerAfterTheLimitOnTheInjectedClock) {
  Make();
  Submit(kBlock, "blocker");
  ASSERT_TRUE(WaitFor([&] { return d->blocked == 1; }));
  AdvanceClockFast();
  d->StopThread();
  StopAdvancing();
  EXPECT_EQ(log.Count("Terminated thread [TEST]", claiWarning), 1);
  EXPECT_FALSE(d->WorkerRunning());
  Submit(kWork, "after");
  ASSERT_TRUE(WaitFor([&] { return Ran("after"); }));
  d->gate.Set();
  ASSERT_TRUE(WaitFor([&] { return log.Count("[TEST] - done", claiDebug) == 1; }));
}

TEST_F(DispatcherTest, ShutdownStartsNoWorkerAndSilencesTheLog) {
  Make();
  std::atomic<int> frees{0};
  Submit(kWork, "a");
  ASSERT_TRUE(WaitFor([&] { return Ran("a"); }));
  d->Shutdown();
  EXPECT_TRUE(d->IsShutDown());
  const size_t lines = log.Lines().size();
  Submit(kWork, "b", {}, 0, 0, new CountedData(frees), true);
  // A worker would have been started inside Submit; with none, "b" stays queued.
  EXPECT_FALSE(d->WorkerRunning());
  EXPECT_EQ(d->GetQueueCount(), 1);
  EXPECT_FALSE(Ran("b"));
  EXPECT_EQ(log.Lines().size(), lines);
  d.reset();  // the request left in the queue is freed with the dispatcher
  EXPECT_EQ(frees, 1);
}

TEST_F(DispatcherTest, LettingGoOfAnIdleDispatcherEndsItsWorker) {
  Make();
  Submit(kWork, "a");
  ASSERT_TRUE(WaitFor([&] { return Ran("a"); }));
  std::weak_ptr<TestDispatcher> weak = d;
  d.reset();
  // The worker may still be finishing its round with a reference of its own; it must
  // let go of it before its idle sleep, not hold the dispatcher alive for ever.
  EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
}

TEST_F(DispatcherTest, TheWorkerWakesForQueuedRequestsNotOnATimer) {
  Make();
  d->gate.Reset();
  Submit(kBlock, "held");
  ASSERT_TRUE(WaitFor([&] { return d->blocked.load() == 1; }));
  for (int i = 0; i < 10; ++i) Submit(kWork, "w" + std::to_string(i));
  d->gate.Set();
  ASSERT_TRUE(WaitFor([&] { return Ran("w9"); }));
  // The round of the held request took the ten queued meanwhile; their queueing woke
  // the worker at most once more. A request queued later wakes it once.
  Submit(kWork, "later");
  ASSERT_TRUE(WaitFor([&] { return Ran("later"); }));
  EXPECT_GE(d->WakeUps(), 1);
  EXPECT_LE(d->WakeUps(), 2);
}

}  // namespace
}  // namespace vistrel
