#pragma once
// The thread timer module: any number of timers identified by integer ids. A
// background thread sleeps until the next timer is due (or a timer is added or
// removed), then posts WM_USER+1 (fire) or WM_USER+2 (ended) with the id to the
// module's hidden window; the handlers run on the thread that created the module
// (the main thread). A period counts from the pass that fired the timer. Unlike window timers they
// keep running while the main thread sits in a modal loop, and they carry an end
// time and an end notification.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/LogCallback.h"
#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Thread.h"

namespace vistrel {

constexpr uint32_t WM_THREADTIMER_FIRE = WM_USER + 1;
constexpr uint32_t WM_THREADTIMER_ENDED = WM_USER + 2;

// OnTimer(data, id, remaining ms): remaining = end time - now, negative for a
// timer without end.
using TThreadTimerEvent = std::function<void(void* data, int64_t id, int64_t remainingMs)>;
// OnDone(id, data): the timer's duration is over and it has been removed.
using TThreadTimerDoneEvent = std::function<void(int32_t id, void* data)>;

class Tdm_threadtimer {
 public:
  // passMs: how often an ended timer that the main thread has not removed yet is
  // told again. The stop limit is a parameter so that tests run fast; the clock
  // measures the timers and the stop limit (the monotonic clock, so a change of the
  // wall clock stops no timer).
  explicit Tdm_threadtimer(Clock& clock = RealClock(), int passMs = 100, int stopTimeoutMs = kThreadStopTimeoutMs);
  // Stops the thread (up to the stop limit) and frees every timer without calling
  // its handlers.
  ~Tdm_threadtimer();
  Tdm_threadtimer(const Tdm_threadtimer&) = delete;
  Tdm_threadtimer& operator=(const Tdm_threadtimer&) = delete;

  // Interval 0: the timer never fires. Duration 0: no end. Raises
  // "Timer already exists (<id>)" when the id is in use. Starts the thread when none runs.
  void AddTimer(uint32_t intervalMs, int64_t durationMs, int32_t id, TThreadTimerEvent onTimer,
                TThreadTimerDoneEvent onDone, void* data);
  // Removes and frees the timer; an unknown id does nothing. While the timer's
  // handler runs on another thread it waits for it to return (a quit message ends
  // the wait); called from inside the handler itself, the removal takes effect
  // when the handler returns.
  void RemoveTimer(int32_t id);
  // Stops the thread, then removes all timers without calling their handlers.
  void Clear();
  // The first argument (a period the callers pass) has no effect.
  void SetOnMessage(int unused, TCameraLogCallback callback, void* ownerData);
  // Position in the list or -1.
  int IndexOfTimer(int32_t id) const;

  HWND Handle() const;
  bool ThreadRunning() const;
  // For tests, which wait on these instead of sleeping: until the checking thread
  // has completed n more passes (or has ended; each pass is asked for, so it looks
  // at the clock as it stands now), and until a RemoveTimer of another thread waits
  // for a running handler. False when timeoutMs ran out first.
  bool WaitPasses(int n, int timeoutMs) const;
  // Passes the checking thread has completed: each pass is one wake-up.
  int64_t PassCount() const;
  // For tests that move a manual clock and wait pumping messages: asks the sleeping
  // thread for a pass now, as WaitPasses does.
  void RequestPass() const;
  // The clock time the sleeping thread wakes at by itself; INT64_MAX while it sleeps
  // until it is woken, or while it is not asleep.
  int64_t NextWakeMs() const;
  // Until the thread sleeps (or has ended); false when timeoutMs ran out first.
  bool WaitAsleep(int timeoutMs) const;
  bool WaitRemovalWaiting(int timeoutMs) const;

  struct Core;

 private:
  void StopThread();

  std::shared_ptr<Core> core_;
  std::unique_ptr<MessageTarget> window_;
};

// For tests, in place of waiting: moves the clock from one wake-up of the modules'
// threads to the next up to untilMs, letting each thread make the pass it would make
// then, and calls afterPass (which runs the posted handlers) after each; returns the
// wake-ups the threads would have made on the real clock.
int64_t RunThreadTimersUntil(ManualClock& clock, const std::vector<Tdm_threadtimer*>& modules, int64_t untilMs,
                             const std::function<void()>& afterPass);

}  // namespace vistrel
