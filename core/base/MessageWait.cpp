#include "core/base/MessageWait.h"

#include <algorithm>
#include <limits>

#include "core/platform/Process.h"
#include "core/platform/UniqueFd.h"

namespace vistrel {

namespace {
// Only a clock of a test (one that moves as it is read or by hand) is looked at again
// in slices; on the real clock a wait blocks until `done`'s writer wakes it or the
// limit passes.
constexpr int kTestClockSliceMs = 5;
// A system without process descriptors leaves only a look at a child every few
// milliseconds.
constexpr int kNoProcessFdSliceMs = 10;

int ResultOf(TWaitEnd end) {
  switch (end) {
    case TWaitEnd::Done:
      return WAIT_OBJECT_0;
    case TWaitEnd::TimedOut:
      return WAIT_TIMEOUT;
    case TWaitEnd::Quit:
      break;
  }
  return WAIT_ABANDONED;
}
}  // namespace

TWaitEnd WaitPumping(const std::function<bool()>& done, int64_t timeoutMs, const TPumpingWait& how) {
  const Clock& clock = *how.clock;
  const int64_t start = clock.NowMs();
  const bool pump = MessageLoop::IsMainThread();
  MessageLoop* loop = MessageLoop::CurrentIfAny();
  const int sliceMs = &clock != &RealClock() ? kTestClockSliceMs : how.sliceMs;
  bool quitSeen = false;
  for (;;) {
    if (done()) return TWaitEnd::Done;
    const int64_t elapsed = clock.NowMs() - start;
    if (timeoutMs >= 0 && elapsed >= timeoutMs) return TWaitEnd::TimedOut;
    int waitMs = INFINITE;
    if (timeoutMs >= 0)
      waitMs = static_cast<int>(std::min<int64_t>(timeoutMs - elapsed, std::numeric_limits<int>::max()));
    if (sliceMs > 0 && (waitMs == INFINITE || waitMs > sliceMs)) waitMs = sliceMs;
    if (pump && !quitSeen) {
      if (MessageLoop::Current().WaitWithMessages(done, waitMs, how.watch) == WAIT_ABANDONED) {
        if (how.quit == TQuitRule::EndWait) return done() ? TWaitEnd::Done : TWaitEnd::Quit;
        // The quit stays posted for the outer loop; from now on only sends are served.
        quitSeen = true;
      }
    } else if (loop) {
      // A thread with a loop still serves sends, so a worker that sends to it while
      // being waited for cannot deadlock the wait.
      loop->WaitServingSends(done, waitMs, how.watch);
    } else {
      // Without a loop the thread sleeps on the waiters' wake-up like a foreign waiter.
      MessageLoop::WaitWithoutLoop(done, waitMs, how.watch);
    }
  }
}

bool WaitDispatching(const Clock& clock, const std::function<bool()>& done, int64_t timeoutMs, TQuitRule quit) {
  return WaitPumping(done, timeoutMs, {&clock, quit}) == TWaitEnd::Done;
}

bool StopThreadPumping(TThread& thread, int64_t timeoutMs, const Clock& clock) {
  thread.Terminate();
  if (thread.IsCurrent()) return false;
  if (!WaitDispatching(
          clock, [&] { return thread.Finished(); }, timeoutMs))
    return false;
  // Only the return of the body is left.
  return thread.WaitFor(kThreadStopTimeoutMs);
}

int WaitForHandleWithMessages(const TWaitHandle& handle, int timeoutMs) {
  const int limit = timeoutMs < 0 ? INFINITE : timeoutMs;
  if (!MessageLoop::IsMainThread()) return handle(limit) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  TPumpingWait how;
  how.quit = TQuitRule::EndWait;
  return ResultOf(WaitPumping([&] { return handle(0); }, limit, how));
}

int WaitForHandleWithMessages(TEvent& event, int timeoutMs) {
  return WaitForHandleWithMessages([&event](int ms) { return event.Wait(ms); }, timeoutMs);
}

int WaitForHandleWithMessages(pid_t process, int timeoutMs) {
  if (!MessageLoop::IsMainThread()) return WaitProcess(process, timeoutMs) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  // The process's end wakes the loop through its descriptor.
  const TUniqueFd ended(OpenProcessFd(process));
  TPumpingWait how;
  how.quit = TQuitRule::EndWait;
  if (ended.Get() >= 0)
    how.watch = WatchFd{ended.Get()};
  else
    how.sliceMs = kNoProcessFdSliceMs;
  return ResultOf(
      WaitPumping([process] { return WaitProcess(process, 0); }, timeoutMs < 0 ? INFINITE : timeoutMs, how));
}

bool ProcessMessagesSafe(const std::function<void(const std::exception&)>& onError) {
  if (!MessageLoop::IsMainThread()) return true;
  // Without a handler the loop logs a failing message handler itself, so nothing
  // crosses the message boundary; with one, the failure goes to it.
  if (!onError) return MessageLoop::Current().PumpMessages();
  return MessageLoop::Current().PumpMessages(onError);
}

}  // namespace vistrel
