/*
 * Exercises the per-thread message loop: posted messages and their payloads, sends between
 * threads, waits that go on dispatching, timers, quit, and errors thrown by handlers. A
 * MessageTarget belongs to the thread that creates it, and its handler runs there. Posting only
 * queues a message, while sending blocks until the handler has answered or the target is gone, so
 * a thread waiting for another has to serve sends meanwhile. Queued work and due timers both make
 * the loop's WakeFd readable. Variables touched only on the test's thread are plain; those shared
 * with workers are atomic or read after a join.
 */
#include "core/platform/MessageLoop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "core/platform/Clock.h"
#include "core/platform/Errors.h"
#include "core/platform/Sync.h"
#include "core/platform/Thread.h"

namespace vistrel {
namespace {

using ::testing::ElementsAre;

// Bound for waits that end at once when the code works; reaching it fails the test.
constexpr int kLongMs = 5000;

// Counts its own destruction, so a test sees that a payload was freed.
struct Tracked {
  explicit Tracked(std::shared_ptr<std::atomic<int>> c) : counter(std::move(c)) {}
  // The moved-from object is left with an empty counter and is not counted when destroyed, so a
  // payload handed along by moves counts once.
  Tracked(Tracked&& o) noexcept : counter(std::move(o.counter)) {}
  ~Tracked() {
    if (counter) ++*counter;
  }
  // Shared, so it can be read after the payload is gone; atomic, because a payload may be freed on
  // another thread.
  std::shared_ptr<std::atomic<int>> counter;
};

class MessageLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { MessageLoop::SetMainThread(); }
  // Current() is the loop of the calling thread, so this gives the main loop only on the test's
  // own thread.
  MessageLoop& loop() { return MessageLoop::Current(); }
  // Pumps until cond holds; false when it does not within kLongMs.
  bool PumpUntil(const std::function<bool()>& cond) { return loop().WaitWithMessages(cond, kLongMs) == WAIT_OBJECT_0; }
  // Only looks at the descriptor with poll and dispatches nothing, so a test can see that work is
  // queued without handling it.
  static bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
};

TEST_F(MessageLoopTest, PostedMessagesArriveInOrderWithTheirPayload) {
  std::vector<std::string> seen;
  MessageTarget target([&](TMessage& m) -> intptr_t {
    // PayloadAs gives null when there is no payload or it has another type. The first message
    // answers to std::string but not to int, the second to neither.
    const std::string* text = m.PayloadAs<std::string>();
    seen.push_back(std::to_string(m.msg - WM_USER) + "/" + std::to_string(m.wParam) + "/" + std::to_string(m.lParam) +
                   "/" + (text ? *text : std::string("-")) + "/" + (m.PayloadAs<int>() ? "int" : "not int"));
    return 0;
  });
  EXPECT_TRUE(PostMessage(target.Handle(), WM_USER + 1, 10, -20, MakePayload(std::string("first"))));
  EXPECT_TRUE(PostMessage(target.Handle(), WM_USER + 2, 0, 0));
  EXPECT_TRUE(seen.empty()) << "posting never calls the handler";
  // True says that no quit is pending, not that something was handled: an empty queue gives true
  // as well.
  EXPECT_TRUE(loop().PumpMessages());
  EXPECT_THAT(seen, ElementsAre("1/10/-20/first/not int", "2/0/0/-/not int"));
}

TEST_F(MessageLoopTest, MessageToDestroyedOrUnknownTargetIsFreedAndNeverDelivered) {
  auto freed = std::make_shared<std::atomic<int>>(0);
  int delivered = 0;
  auto target = std::make_unique<MessageTarget>([&](TMessage&) -> intptr_t { return ++delivered; });
  const HWND handle = target->Handle();
  EXPECT_TRUE(IsWindow(handle));
  // Queued before the target goes: freed when it is destroyed.
  EXPECT_TRUE(PostMessage(handle, WM_USER, 0, 0, MakePayload(Tracked(freed))));
  // Set while the target lives, so that the silence at the end shows that its timers go with it.
  EXPECT_TRUE(SetTimer(handle, 1, 10));
  EXPECT_EQ(freed->load(), 0);
  target.reset();
  EXPECT_EQ(freed->load(), 1);
  EXPECT_FALSE(IsWindow(handle));
  // Posted after it went, and to handles that never existed.
  for (HWND h : {handle, HWND{0}, HWND{0xFFFFFFF0}}) {
    EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0, MakePayload(Tracked(freed))));
    EXPECT_EQ(SendMessage(h, WM_USER, 0, 0, MakePayload(Tracked(freed))), 0);
    EXPECT_FALSE(SetTimer(h, 1, 10));
  }
  // A payload is freed even when the message is refused: 1 from the queue, then 3 handles with a
  // post and a send each, 1 + 3 * 2 = 7.
  EXPECT_EQ(freed->load(), 7);
  // Without a predicate the wait dispatches for its whole time.
  EXPECT_EQ(loop().WaitWithMessages(nullptr, 40), WAIT_TIMEOUT);  // a timer would have had time to fire
  EXPECT_EQ(delivered, 0);
}

TEST_F(MessageLoopTest, PostsFromManyThreadsKeepEachSendersOrder) {
  constexpr int kSenders = 4, kEach = 400;
  std::map<uintptr_t, std::vector<intptr_t>> bySender;
  int total = 0;
  // wParam names the sender and lParam is its running number. The map and total need no lock,
  // since the handler runs on the main thread alone.
  MessageTarget target([&](TMessage& m) -> intptr_t {
    bySender[m.wParam].push_back(m.lParam);
    ++total;
    return 0;
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      // s is captured by value, since the loop variable changes while the senders run; i counts
      // within one sender.
      for (int i = 0; i < kEach; ++i) PostMessage(target.Handle(), WM_USER, static_cast<uintptr_t>(s), i);
    });
  EXPECT_TRUE(PumpUntil([&] { return total == kSenders * kEach; }));
  for (auto& t : senders) t.join();
  ASSERT_EQ(bySender.size(), static_cast<size_t>(kSenders));
  for (const auto& [sender, seq] : bySender) {
    ASSERT_EQ(seq.size(), static_cast<size_t>(kEach));
    // Messages of different senders may mix freely; only the order within one sender is promised.
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seq[i], i) << "sender " << sender;
  }
}

TEST_F(MessageLoopTest, SendOnOwnThreadIsADirectCall) {
  MessageTarget target([](TMessage& m) -> intptr_t { return static_cast<intptr_t>(m.wParam) * 2 + m.lParam; });
  // No pump is needed: the handler runs inside the call and gives 20 * 2 + 2 = 42.
  EXPECT_EQ(SendMessage(target.Handle(), WM_USER, 20, 2), 42);
}

// The main thread waits for a worker to stop while the worker sends to the main
// thread's window: the wait serves the send, so neither waits for the other forever.
TEST_F(MessageLoopTest, WorkerSendingToMainWhileMainWaitsForItCannotDeadlock) {
  // Two ways of waiting for the worker: pumping until it has finished, or calling Stop at once,
  // which then has to serve the send itself.
  enum class Wait { WithMessages, ThreadStop };
  for (Wait how : {Wait::WithMessages, Wait::ThreadStop}) {
    std::thread::id handledOn;
    MessageTarget target([&](TMessage& m) -> intptr_t {
      handledOn = std::this_thread::get_id();
      return m.lParam + 1;
    });
    std::atomic<intptr_t> answer{0};
    TEvent sending(true, false);
    auto worker = TFunctionThread::StartNew("sender", [&](TThread&) {
      // Set just before the send, so the main thread starts its wait at about the time the send
      // arrives.
      sending.Set();
      answer = SendMessage(target.Handle(), WM_USER + 5, 0, 41);
    });
    ASSERT_TRUE(sending.Wait(kLongMs));
    if (how == Wait::WithMessages) {
      EXPECT_EQ(loop().WaitWithMessages([&] { return worker->Finished(); }, kLongMs), WAIT_OBJECT_0);
      EXPECT_TRUE(worker->Stop(kLongMs));
    } else {
      EXPECT_TRUE(worker->Stop(kLongMs));
    }
    // The handler's 41 + 1, handed back across the threads.
    EXPECT_EQ(answer.load(), 42);
    EXPECT_EQ(handledOn, std::this_thread::get_id()) << "the handler runs on the target's thread";
  }
}

TEST_F(MessageLoopTest, ThreadInsideItsOwnSendServesSendsAddressedToIt) {
  MessageTarget mainTarget([](TMessage& m) -> intptr_t { return m.lParam * 10; });
  std::atomic<HWND> workerHandle{0};
  auto worker = TFunctionThread::StartNew("ping", [&](TThread& self) {
    // Created inside the worker, so its handler runs on the worker and not on the main thread.
    MessageTarget workerTarget([&](TMessage& m) -> intptr_t {
      // Sends back to the main thread, which is itself blocked sending to us.
      return SendMessage(mainTarget.Handle(), WM_USER, 0, m.lParam) + 1;
    });
    // Published once the target exists; the main thread polls until it is no longer 0.
    workerHandle = workerTarget.Handle();
    // Keeps the worker in a wait that can take the send, until Stop asks it to end.
    MessageLoop::Current().WaitWithMessages([&] { return self.Terminated(); }, kLongMs);
  });
  // Polls for at least kLongMs before giving up, as each round sleeps 1 ms or more.
  for (int i = 0; i < kLongMs && workerHandle == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(workerHandle.load(), 0u);
  // The worker receives 4 and sends it back here, where it becomes 4 * 10 = 40, then adds 1. The
  // main thread runs mainTarget's handler while still blocked in this very call.
  EXPECT_EQ(SendMessage(workerHandle, WM_USER, 0, 4), 41);
  EXPECT_TRUE(worker->Stop(kLongMs));
  EXPECT_FALSE(IsWindow(workerHandle)) << "a window dies with its thread";
}

TEST_F(MessageLoopTest, SendToTargetDestroyedBeforeHandlingReturnsZeroAndReleasesSender) {
  auto freed = std::make_shared<std::atomic<int>>(0);
  int handled = 0;
  auto target = std::make_unique<MessageTarget>([&](TMessage&) -> intptr_t { return ++handled; });
  loop().PumpMessages();  // nothing stale keeps the descriptor readable
  // Preset to -1, so the 0 checked below must have come from the send.
  std::atomic<intptr_t> answer{-1};
  const HWND handle = target->Handle();
  std::thread sender([&] { answer = SendMessage(handle, WM_USER, 0, 0, MakePayload(Tracked(freed))); });
  // The queued send makes the loop's descriptor readable; nothing has handled it yet.
  ASSERT_TRUE(Readable(loop().WakeFd(), kLongMs));
  // Destroying the target answers the queued send with 0 and frees its payload. Without that
  // answer the join below would not return.
  target.reset();
  sender.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(freed->load(), 1);
}

TEST_F(MessageLoopTest, SendToTargetDestroyedByItsThreadReturnsZero) {
  std::atomic<HWND> handle{0};
  TEvent sendQueued(true, false);
  auto worker = TFunctionThread::StartNew("leaving", [&](TThread&) {
    MessageTarget target([](TMessage&) -> intptr_t { return 99; });
    handle = target.Handle();
    // Ends without handling the send: the target (and the loop) go with the thread.
    Readable(MessageLoop::Current().WakeFd(), kLongMs);
    // Reached once the send has made the descriptor readable. poll does not dispatch, so the
    // handler that would answer 99 has not run.
    sendQueued.Set();
  });
  for (int i = 0; i < kLongMs && handle == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(handle.load(), 0u);
  EXPECT_EQ(SendMessage(handle, WM_USER), 0);
  // Already set when the send returns: the sender was held until the worker left its wait, and the
  // 0 came from the target's end.
  EXPECT_TRUE(sendQueued.IsSet());
  EXPECT_TRUE(worker->Stop(kLongMs));
}

TEST_F(MessageLoopTest, QuitDuringWaitGives128AndStaysPending) {
  std::thread poster([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Main() is needed here, because Current() would be the poster's own loop.
    MessageLoop::Main()->PostQuit(7);
  });
  // The predicate never holds and there is no time limit, so only the quit can end this wait.
  EXPECT_EQ(loop().WaitWithMessages([] { return false; }, INFINITE), WAIT_ABANDONED);
  poster.join();
  // Still pending for the outer loops.
  EXPECT_FALSE(loop().PumpMessages());
  EXPECT_EQ(loop().WaitWithMessages([] { return false; }, 0), WAIT_ABANDONED);
  EXPECT_TRUE(Readable(loop().WakeFd(), 0));
  // The outermost loop takes it.
  EXPECT_EQ(loop().Run(), 7);
  // Run has taken the quit and returned its code, so pumping and waiting are back to normal.
  EXPECT_TRUE(loop().PumpMessages());
  EXPECT_EQ(loop().WaitWithMessages([] { return false; }, 0), WAIT_TIMEOUT);
}

TEST_F(MessageLoopTest, WaitResults) {
  // The predicate is looked at even when the time is 0, so a condition that already holds wins
  // over the time-out.
  EXPECT_EQ(loop().WaitWithMessages([] { return true; }, 0), WAIT_OBJECT_0);
  EXPECT_EQ(loop().WaitWithMessages([] { return false; }, 0), WAIT_TIMEOUT);
  EXPECT_EQ(loop().WaitWithMessages([] { return false; }, 15), WAIT_TIMEOUT);
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flag = true;
    MessageLoop::Main()->Wake();  // the writer of a predicate wakes its waiter
  });
  // Setting an atomic is no event for the loop. Without the Wake this wait could sleep on although
  // the flag is set.
  EXPECT_EQ(loop().WaitWithMessages([&] { return flag.load(); }, INFINITE), WAIT_OBJECT_0);
  setter.join();
}

TEST_F(MessageLoopTest, AnIdleWaitSleepsUntilItsTimeOut) {
  // Nothing happens for 300 ms: the loop blocks once (a loop that looked at its
  // predicate in slices came back dozens of times).
  const uint64_t before = loop().WakeUps();
  EXPECT_EQ(loop().WaitWithMessages([] { return false; }, 300), WAIT_TIMEOUT);
  // At most one wake-up besides the one for the time-out.
  EXPECT_LE(loop().WakeUps() - before, 2u);
  // Sends-only waits and waits on a thread's end sleep the same way.
  const uint64_t sendsBefore = loop().WakeUps();
  EXPECT_EQ(loop().WaitServingSends([] { return false; }, 300), WAIT_TIMEOUT);
  EXPECT_LE(loop().WakeUps() - sendsBefore, 2u);
}

TEST_F(MessageLoopTest, AnIdleLoopWakesOnlyForItsTimer) {
  // One timer of 100 ms during 550 ms: about five wake-ups, not one per few ms.
  int fired = 0;
  MessageTarget target([&](TMessage&) -> intptr_t {
    ++fired;
    return 0;
  });
  ASSERT_TRUE(SetTimer(target.Handle(), 1, 100));
  const uint64_t before = loop().WakeUps();
  EXPECT_EQ(loop().WaitWithMessages([] { return false; }, 550), WAIT_TIMEOUT);
  KillTimer(target.Handle(), 1);
  // Only one tick is demanded, because a loaded machine may merge missed ticks into one.
  EXPECT_GE(fired, 1);
  // The limit grows with the ticks that came: two wake-ups for each and two more, so 5 ticks allow
  // 12.
  EXPECT_LE(loop().WakeUps() - before, static_cast<uint64_t>(fired) * 2 + 2);
}

TEST_F(MessageLoopTest, WakeWaitersEndsEveryPredicateWaitWhoseConditionChanged) {
  // The main loop, a worker's own loop (sends only) and a thread without a loop wait
  // without limit; one WakeWaiters after the change releases all three.
  std::atomic<bool> flag{false};
  std::atomic<int> waiting{0};
  std::atomic<int> mainResult{-1}, loopResult{-1}, plainResult{-1};
  // Creates a loop for this thread through Current(), unlike the plain thread below.
  std::thread withLoop([&] {
    ++waiting;
    loopResult = MessageLoop::Current().WaitServingSends([&] { return flag.load(); }, INFINITE);
  });
  std::thread plain([&] {
    ++waiting;
    plainResult = MessageLoop::WaitWithoutLoop([&] { return flag.load(); }, INFINITE);
  });
  std::thread writer([&] {
    while (waiting.load() < 2) std::this_thread::yield();
    // The two threads count themselves just before they wait. The pause gives them and the main
    // thread time to fall asleep, so that it is WakeWaiters that releases them.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flag = true;
    // Comes after the flag is set: the other way round, a waiter could wake, find nothing changed
    // and sleep again without limit.
    MessageLoop::WakeWaiters();
  });
  mainResult = loop().WaitWithMessages([&] { return flag.load(); }, INFINITE);
  writer.join();
  withLoop.join();
  plain.join();
  EXPECT_EQ(mainResult.load(), WAIT_OBJECT_0);
  EXPECT_EQ(loopResult.load(), WAIT_OBJECT_0);
  EXPECT_EQ(plainResult.load(), WAIT_OBJECT_0);
}

TEST_F(MessageLoopTest, AThreadsEndWakesAWaitForIt) {
  auto thread = TFunctionThread::StartNew("short", [](TThread& t) { t.SleepUnlessTerminated(30); });
  // No time limit, so a thread that ended without waking its waiters would leave this hanging.
  EXPECT_EQ(loop().WaitWithMessages([&] { return thread->Finished(); }, INFINITE), WAIT_OBJECT_0);
  thread->Stop();
}

TEST_F(MessageLoopTest, AWatchedDescriptorEndsTheWait) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set before the byte is written, so it must be true once the pipe is seen to be readable.
    written = true;
    ASSERT_EQ(write(fds[1], "x", 1), 1);
  });
  const auto readable = [&] { return Readable(fds[0], 0); };
  // The loop sleeps on the pipe as well as on its own descriptor. Readiness only makes it look
  // again; the predicate decides whether the wait is over.
  EXPECT_EQ(loop().WaitWithMessages(readable, INFINITE, WatchFd{fds[0]}), WAIT_OBJECT_0);
  EXPECT_TRUE(written.load());
  writer.join();
  close(fds[0]);
  close(fds[1]);
}

TEST_F(MessageLoopTest, WaitDispatchesMessagesPostedDuringIt) {
  bool got = false;
  MessageTarget target([&](TMessage&) -> intptr_t {
    got = true;
    return 0;
  });
  std::thread poster([&] { PostMessage(target.Handle(), WM_USER); });
  // The post wakes the wait, the handler runs on this thread and sets got, and the predicate is
  // then looked at again. got can therefore be a plain bool.
  EXPECT_EQ(loop().WaitWithMessages([&] { return got; }, kLongMs), WAIT_OBJECT_0);
  poster.join();
}

TEST_F(MessageLoopTest, TimersFireWithTheirIdAndStopOnKillTimer) {
  std::map<uintptr_t, int> fired;
  std::vector<uint32_t> messages;
  MessageTarget target([&](TMessage& m) -> intptr_t {
    messages.push_back(m.msg);
    // A tick carries its timer's id in wParam, which keeps the two timers of one target apart.
    ++fired[m.wParam];
    return 0;
  });
  ASSERT_TRUE(SetTimer(target.Handle(), 7, 10));
  ASSERT_TRUE(SetTimer(target.Handle(), 8, 10));
  EXPECT_TRUE(PumpUntil([&] { return fired[7] >= 3 && fired[8] >= 3; }));
  EXPECT_TRUE(KillTimer(target.Handle(), 7));
  // The second call finds no such timer and says so.
  EXPECT_FALSE(KillTimer(target.Handle(), 7));
  // Takes in whatever is already queued or due before the counts are noted.
  loop().PumpMessages();
  const int firedBefore = fired[7];
  const int otherBefore = fired[8];
  // Three more ticks of timer 8 serve as the clock: with the same interval, timer 7 would have
  // fired in that time too.
  EXPECT_TRUE(PumpUntil([&] { return fired[8] >= otherBefore + 3; }));
  EXPECT_EQ(fired[7], firedBefore);
  for (uint32_t m : messages) EXPECT_EQ(m, WM_TIMER);
  EXPECT_TRUE(KillTimer(target.Handle(), 8));
}

TEST_F(MessageLoopTest, DueTimerMakesTheDescriptorReadable) {
  // A loop driven from outside (Qt) watches only WakeFd; timers must wake it too.
  int fired = 0;
  MessageTarget target([&](TMessage&) -> intptr_t { return ++fired; });
  loop().PumpMessages();
  // The pump has emptied the queue and the descriptor is quiet, so what makes it readable next is
  // the timer.
  ASSERT_FALSE(Readable(loop().WakeFd(), 0));
  ASSERT_TRUE(SetTimer(target.Handle(), 1, 10));
  ASSERT_TRUE(Readable(loop().WakeFd(), kLongMs));
  loop().PumpMessages();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(KillTimer(target.Handle(), 1));
  loop().PumpMessages();
  // Three intervals pass without a wake-up: the killed timer no longer touches the descriptor.
  EXPECT_FALSE(Readable(loop().WakeFd(), 30));
}

TEST_F(MessageLoopTest, TimerKilledByItsOwnHandlerStops) {
  int fired = 0;
  // Declared before it is assigned, because the handler refers to it to find its own handle.
  std::unique_ptr<MessageTarget> target;
  target = std::make_unique<MessageTarget>([&](TMessage& m) -> intptr_t {
    ++fired;
    KillTimer(target->Handle(), m.wParam);
    return 0;
  });
  ASSERT_TRUE(SetTimer(target->Handle(), 3, 10));
  EXPECT_TRUE(PumpUntil([&] { return fired == 1; }));
  // Four intervals, in which a timer still alive would have fired again.
  EXPECT_EQ(loop().WaitWithMessages(nullptr, 40), WAIT_TIMEOUT);
  EXPECT_EQ(fired, 1);
}

// Both timer tests below read the loop's own clock, so their lower bounds hold
// however loaded the machine is; a fault shows as ticks closer together. A handler
// reads the clock a little after the loop took the next due time from it, so a gap
// between two handlers' readings is bounded by half an interval, not by a whole one.
TEST_F(MessageLoopTest, ShorterIntervalsAreRaisedToTenMilliseconds) {
  std::vector<int64_t> ticks;
  MessageTarget target([&](TMessage&) -> intptr_t {
    ticks.push_back(MonotonicMs());
    return 0;
  });
  // Read before SetTimer, so the first gap can only come out longer than the interval and not
  // shorter.
  const int64_t set = MonotonicMs();
  ASSERT_TRUE(SetTimer(target.Handle(), 1, 1));
  EXPECT_TRUE(PumpUntil([&] { return ticks.size() >= 5; }));
  EXPECT_TRUE(KillTimer(target.Handle(), 1));
  ASSERT_GE(ticks.size(), 5u);
  // An interval of 1 ms was asked for; the first tick must still take 10.
  EXPECT_GE(ticks[0] - set, 10);
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 5) << i;
}

TEST_F(MessageLoopTest, LateTimerDeliversOneTickForAllItMissed) {
  // The first handler holds the loop for twenty intervals; one tick makes up for
  // them, and the next comes a whole interval after it, not at once.
  std::vector<int64_t> ticks;
  MessageTarget target([&](TMessage&) -> intptr_t {
    // Sleeps before it records the time, so ticks[0] marks the end of the 200 ms and not their
    // start.
    if (ticks.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ticks.push_back(MonotonicMs());
    return 0;
  });
  ASSERT_TRUE(SetTimer(target.Handle(), 1, 10));
  EXPECT_TRUE(PumpUntil([&] { return ticks.size() >= 4; }));
  EXPECT_TRUE(KillTimer(target.Handle(), 1));
  ASSERT_GE(ticks.size(), 4u);
  // Starts at 2 because the gap between ticks 0 and 1 may be almost nothing: tick 1 is the one
  // that makes up for what was missed.
  for (size_t i = 2; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 5) << i;
}

TEST_F(MessageLoopTest, HandlerErrorsAreLoggedAndTheLoopGoesOn) {
  testing::LogCapture log;
  std::vector<uint32_t> handled;
  MessageTarget target([&](TMessage& m) -> intptr_t {
    handled.push_back(m.msg);
    if (m.msg == WM_USER + 1 || m.msg == WM_TIMER) throw std::runtime_error("Disk full");
    // Not a std::exception, so there is no text to log and the line says "unknown error".
    if (m.msg == WM_USER + 2) throw 5;
    return 1;
  });
  PostMessage(target.Handle(), WM_USER + 1);
  PostMessage(target.Handle(), WM_USER + 2);
  PostMessage(target.Handle(), WM_USER + 3);
  EXPECT_TRUE(loop().PumpMessages());
  // The exception does not reach the sender, which gets 0 as the result.
  EXPECT_EQ(SendMessage(target.Handle(), WM_USER + 1), 0);
  ASSERT_TRUE(SetTimer(target.Handle(), 9, 10));
  // Three posts, one send and one tick make five calls.
  EXPECT_TRUE(PumpUntil([&] { return handled.size() == 5; }));
  KillTimer(target.Handle(), 9);
  EXPECT_THAT(handled, ElementsAre(WM_USER + 1, WM_USER + 2, WM_USER + 3, WM_USER + 1, WM_TIMER));
  // WM_USER is 0x400, so WM_USER + 1 is logged as 0x401. A tick's line names the timer's id
  // instead, and WM_USER + 3 leaves none because its handler returns normally.
  EXPECT_THAT(log.Lines(), ElementsAre("Message 0x401: Disk full", "Message 0x402: unknown error",
                                       "Message 0x401: Disk full", "Timer 9: Disk full"));
}

TEST_F(MessageLoopTest, PumpWithAnErrorSinkHandsItTheHandlersErrors) {
  testing::LogCapture log;
  std::vector<std::string> sunk;
  MessageTarget target([&](TMessage& m) -> intptr_t {
    if (m.msg == WM_USER + 1) {
      // A nested pump without a sink of its own logs.
      PostMessage(m.target, WM_USER + 2);
      loop().PumpMessages();
    }
    // The text carries the message's number, so the lists below show which pump took which error.
    throw std::runtime_error("failed " + std::to_string(m.msg - WM_USER));
  });
  PostMessage(target.Handle(), WM_USER + 1);
  // Message 1 fails under this sink. Message 2 is dispatched by the pump inside message 1's
  // handler, and its error goes to the log, so sunk holds "failed 1" alone.
  EXPECT_TRUE(loop().PumpMessages([&](const std::exception& e) { sunk.push_back(e.what()); }));
  PostMessage(target.Handle(), WM_USER + 3);
  // An error thrown by the sink does not leave the pump either; it is logged in place of the
  // handler's.
  EXPECT_TRUE(loop().PumpMessages(
      [&](const std::exception& e) -> void { throw std::runtime_error(std::string("sink: ") + e.what()); }));
  PostMessage(target.Handle(), WM_USER + 4);
  // A sink counts for one call only: this pump is given none and logs again.
  EXPECT_TRUE(loop().PumpMessages());
  EXPECT_THAT(sunk, ElementsAre("failed 1"));
  EXPECT_THAT(log.Lines(),
              ElementsAre("Message 0x402: failed 2", "Message 0x403: sink: failed 3", "Message 0x404: failed 4"));
}

TEST_F(MessageLoopTest, HandlerPostingToItselfDoesNotTrapPumpMessages) {
  int handled = 0;
  std::unique_ptr<MessageTarget> target;
  // Each handled message posts another, so a pump that ran until the queue was empty would not
  // return.
  target = std::make_unique<MessageTarget>([&](TMessage&) -> intptr_t {
    ++handled;
    PostMessage(target->Handle(), WM_USER);
    return 0;
  });
  PostMessage(target->Handle(), WM_USER);
  // The message posted by the handler stays queued for a later pump, so exactly one is handled
  // here.
  EXPECT_TRUE(loop().PumpMessages());
  EXPECT_EQ(handled, 1);
  target.reset();  // frees the message it posted last
  EXPECT_TRUE(loop().PumpMessages());
  EXPECT_EQ(handled, 1);
}

TEST_F(MessageLoopTest, MessagesQueuedForAThreadThatEndsAreFreed) {
  auto freed = std::make_shared<std::atomic<int>>(0);
  std::atomic<HWND> handle{0};
  TEvent posted(true, false);
  std::unique_ptr<MessageTarget> outlivesItsThread;
  auto worker = TFunctionThread::StartNew("ends", [&](TThread&) {
    // Made on the worker, and so tied to its loop, but owned by the test so that it outlives the
    // thread.
    outlivesItsThread = std::make_unique<MessageTarget>([](TMessage&) -> intptr_t { return 0; });
    handle = outlivesItsThread->Handle();
    // Keeps the thread from ending before the message has been posted to it.
    posted.Wait(kLongMs);
  });
  for (int i = 0; i < kLongMs && handle == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(PostMessage(handle, WM_USER, 0, 0, MakePayload(Tracked(freed))));
  posted.Set();
  EXPECT_TRUE(worker->Stop(kLongMs));
  // The end of the thread freed the payload; the target object itself still exists here.
  EXPECT_EQ(freed->load(), 1);
  // Refused although the object exists, because the thread that would have handled the message is
  // gone; the payload is freed all the same.
  EXPECT_FALSE(PostMessage(handle, WM_USER, 0, 0, MakePayload(Tracked(freed))));
  EXPECT_EQ(freed->load(), 2);
  EXPECT_FALSE(IsWindow(handle));
  outlivesItsThread.reset();  // harmless after its thread ended
}

TEST_F(MessageLoopTest, NestedPumpHookRunsDuringWaits) {
  int calls = 0;
  loop().SetNestedPumpHook([&](int, WatchFd) {
    // Fails on the second call only. Reaching a third shows that the wait outlives the error and
    // goes on calling the hook.
    if (++calls == 2) throw std::runtime_error("hook failed");
  });
  testing::LogCapture log;
  EXPECT_EQ(loop().WaitWithMessages([&] { return calls >= 3; }, kLongMs), WAIT_OBJECT_0);
  // The hook refers to the local calls and has to be removed before that goes out of scope.
  loop().SetNestedPumpHook(nullptr);
  EXPECT_THAT(log.Lines(), ElementsAre("Nested message pump: hook failed"));
}

TEST_F(MessageLoopTest, AnotherThreadReachingTheLoopDispatchesNothing) {
  std::vector<std::thread::id> handledOn;
  MessageTarget target([&](TMessage&) -> intptr_t {
    handledOn.push_back(std::this_thread::get_id());
    return 0;
  });
  ASSERT_TRUE(PostMessage(target.Handle(), WM_USER));
  std::thread([&] {
    MessageLoop* main = MessageLoop::Main();
    // Called from a thread that does not own the loop, pumping returns normally but leaves the
    // queue alone. Waits still heed their predicate and time; Run, whose whole work is
    // dispatching, throws.
    EXPECT_TRUE(main->PumpMessages());
    EXPECT_EQ(main->WaitWithMessages([] { return false; }, 10), WAIT_TIMEOUT);
    EXPECT_EQ(main->WaitWithMessages([] { return true; }, 10), WAIT_OBJECT_0);
    EXPECT_THROW(main->Run(), Exception);
  }).join();
  EXPECT_TRUE(handledOn.empty());
  EXPECT_TRUE(loop().PumpMessages());
  // One entry: the message stayed queued through all of that and was then handled once, on the
  // thread that owns the target.
  EXPECT_EQ(handledOn, std::vector<std::thread::id>{std::this_thread::get_id()});
}

TEST_F(MessageLoopTest, MainThreadIsKnown) {
  EXPECT_TRUE(MessageLoop::IsMainThread());
  EXPECT_EQ(MessageLoop::Main(), &MessageLoop::Current());
  // Starts true, so the worker itself has to prove otherwise.
  bool onWorker = true;
  // CurrentIfAny gives null on a thread that has no loop yet, so a thread can ask for its loop
  // without getting one.
  std::thread([&] { onWorker = MessageLoop::IsMainThread() || MessageLoop::CurrentIfAny() != nullptr; }).join();
  EXPECT_FALSE(onWorker);
}

}  // namespace
}  // namespace vistrel
