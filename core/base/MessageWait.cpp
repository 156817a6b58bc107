#include "core/base/MessageWait.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "core/platform/MessageLoop.h"

namespace vistrel {

namespace {
// Only a clock of a test (one that moves as it is read or by hand) is looked at again
// in slices; on the real clock a wait blocks until `done`'s writer wakes it or the
// limit passes.
constexpr int kTestClockSliceMs = 5;
}  // namespace

bool WaitDispatching(const Clock& clock, const std::function<bool()>& done, int64_t timeoutMs, TQuitRule quit) {
  const int64_t start = clock.NowMs();
  const bool pump = MessageLoop::IsMainThread();
  MessageLoop* loop = MessageLoop::CurrentIfAny();
  const bool realClock = &clock == &RealClock();
  bool quitSeen = false;
  for (;;) {
    if (done()) return true;
    const int64_t elapsed = clock.NowMs() - start;
    if (timeoutMs >= 0 && elapsed >= timeoutMs) return false;
    int waitMs = INFINITE;
    if (!realClock)
      waitMs = kTestClockSliceMs;
    else if (timeoutMs >= 0)
      waitMs = static_cast<int>(std::min<int64_t>(timeoutMs - elapsed, std::numeric_limits<int>::max()));
    if (pump && !quitSeen) {
      if (MessageLoop::Current().WaitWithMessages(done, waitMs) == WAIT_ABANDONED) {
        if (quit == TQuitRule::EndWait) return done();
        // The quit stays posted for the outer loop; from now on only sends are served.
        quitSeen = true;
      }
    } else if (loop) {
      // A thread with a loop still serves sends, so a worker that sends to it while
      // being waited for cannot deadlock the wait.
      loop->WaitServingSends(done, waitMs);
    } else {
      // Without a loop the thread sleeps on the waiters' wake-up like a foreign waiter.
      MessageLoop::WaitWithoutLoop(done, waitMs);
    }
  }
}

}  // namespace vistrel
