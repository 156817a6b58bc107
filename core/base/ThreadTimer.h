#pragma once
// The thread timer module: any number of timers identified by integer ids. A
// background thread checks them every pass (100 ms) and posts WM_USER+1 (fire) or
// WM_USER+2 (ended) with the id to the module's hidden window; the handlers run on
// the thread that created the module (the main thread). Unlike window timers they
// keep running while the main thread sits in a modal loop, and they carry an end
// time and an end notification.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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
  // The pass period and the stop limit are parameters so that tests run fast; the
  // clock measures the timers and the stop limit (the monotonic clock, so a change
  // of the wall clock stops no timer).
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
  // has completed n more passes (or has ended), and until a RemoveTimer of another
  // thread waits for a running handler. False when timeoutMs ran out first.
  bool WaitPasses(int n, int timeoutMs) const;
  // Passes the checking thread has completed.
  int64_t PassCount() const;
  bool WaitRemovalWaiting(int timeoutMs) const;

  struct Core;

 private:
  void StopThread();

  std::shared_ptr<Core> core_;
  std::unique_ptr<MessageTarget> window_;
};

}  // namespace vistrel
