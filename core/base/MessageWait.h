#pragma once
// Every wait that keeps the caller's messages flowing. They are all uses of one wait,
// WaitPumping, which stands on the loop's own (MessageLoop::WaitWithMessages): on the
// main thread the messages are dispatched meanwhile, another thread with a loop serves
// the sends of others, any other thread just waits. The time is measured on an
// injected clock, so that tests can pass a 10000 ms limit without waiting for it.
#include <cstdint>
#include <exception>
#include <functional>

#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Process.h"
#include "core/platform/Sync.h"
#include "core/platform/Thread.h"

namespace vistrel {

enum class TQuitRule {
  Continue,  // a quit message does not end the wait (it stays posted for the outer loop)
  EndWait,   // a quit message ends the wait
};

enum class TWaitEnd { Done, TimedOut, Quit };

struct TPumpingWait {
  const Clock* clock = &RealClock();
  TQuitRule quit = TQuitRule::Continue;
  // A descriptor whose readiness makes the wait look at `done` again.
  WatchFd watch{};
  // For a condition whose writer cannot wake the waiter: look at it this often (0 = only
  // when woken).
  int sliceMs = 0;
};

// Waits until `done` is true or timeoutMs (-1 = no limit) have passed on the clock.
// `done` is looked at after every message and timer, when the watched descriptor
// becomes ready and when the waiters are woken (MessageLoop::WakeWaiters), so whoever
// changes what it reads from another thread wakes them; on a test's clock also every
// few milliseconds. On the main thread after a quit that does not end the wait only
// the sends of other threads are served. Quit is only returned under EndWait, when
// `done` was still false.
TWaitEnd WaitPumping(const std::function<bool()>& done, int64_t timeoutMs, const TPumpingWait& how = {});

// WaitPumping on the clock; true when `done` became true.
bool WaitDispatching(const Clock& clock, const std::function<bool()>& done, int64_t timeoutMs,
                     TQuitRule quit = TQuitRule::Continue);

// Asks the thread to stop and waits up to timeoutMs on the clock, pumping the caller's
// messages (its callbacks may post to the caller's windows); true when it ended. Its
// body is joined only once it is over. A thread that did not end is left running on
// what it shares; the caller reports it. The thread itself only asks.
bool StopThreadPumping(TThread& thread, int64_t timeoutMs, const Clock& clock = RealClock());

// Something to wait for: waits up to timeoutMs (0 = only look, -1 = no limit) and says
// whether it is signalled.
using TWaitHandle = std::function<bool(int timeoutMs)>;
// Off the main thread a plain wait on the handle. On the main thread WaitPumping on the
// handle looked at without blocking (TEvent::Set wakes the waiters; whoever signals
// another handle must call MessageLoop::WakeWaiters), until it is signalled
// (WAIT_OBJECT_0), the time-out passed (WAIT_TIMEOUT; INFINITE never passes) or a quit
// arrived (WAIT_ABANDONED; the quit stays pending).
int WaitForHandleWithMessages(const TWaitHandle& handle, int timeoutMs);
int WaitForHandleWithMessages(TEvent& event, int timeoutMs);
// Waits for the end of our child process (which is then reaped).
int WaitForHandleWithMessages(pid_t process, int timeoutMs);

// Only on the main thread (elsewhere true at once): dispatches every pending message;
// on a quit returns false and the quit stays pending. An exception escaping a message
// handler dispatched here goes to onError when one is given; without one the message
// loop logs it.
bool ProcessMessagesSafe(const std::function<void(const std::exception&)>& onError = nullptr);

}  // namespace vistrel
