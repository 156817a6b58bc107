#include "core/base/MessageWait.h"

#include <chrono>
#include <thread>

#include "core/platform/MessageLoop.h"

namespace vistrel {

namespace {
// The slice between two looks at the predicate and the clock.
constexpr int kSliceMs = 5;
}  // namespace

bool WaitDispatching(const Clock& clock, const std::function<bool()>& done, int64_t timeoutMs, TQuitRule quit) {
  const int64_t start = clock.NowMs();
  const bool pump = MessageLoop::IsMainThread();
  MessageLoop* loop = MessageLoop::CurrentIfAny();
  bool quitSeen = false;
  for (;;) {
    if (done()) return true;
    if (timeoutMs >= 0 && clock.NowMs() - start >= timeoutMs) return false;
    if (pump && !quitSeen) {
      if (MessageLoop::Current().WaitWithMessages(done, kSliceMs) == WAIT_ABANDONED) {
        if (quit == TQuitRule::EndWait) return done();
        // The quit stays posted for the outer loop; from now on only sends are served.
        quitSeen = true;
      }
    } else if (loop) {
      // A thread with a loop still serves sends, so a worker that sends to it while
      // being waited for cannot deadlock the wait.
      loop->WaitServingSends(done, kSliceMs);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
  }
}

}  // namespace vistrel
