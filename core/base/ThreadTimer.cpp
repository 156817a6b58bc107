#include "core/base/ThreadTimer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <thread>
#include <vector>

#include "core/base/LogKind.h"
#include "core/base/MessageWait.h"
#include "core/platform/Errors.h"
#include "core/platform/PlatformLog.h"
#include "core/platform/Sync.h"

namespace vistrel {

namespace {

// Below normal: the thread only measures time and posts.
constexpr int kTimerThreadNice = 5;
constexpr int64_t kNever = INT64_MAX;

struct TThreadTimerItem {
  uint32_t interval = 0;
  int32_t id = 0;
  TThreadTimerEvent onTimer;
  TThreadTimerDoneEvent onDone;
  int64_t endTime = 0;  // 0 = no end
  int64_t lastFiring = 0;
  bool fired = false;  // the monotonic clock may start near 0, so "never" is a flag
  void* data = nullptr;
  bool busy = false;
  std::thread::id busyThread;
  bool removeWhenIdle = false;  // removed from inside its own handler
};

using ItemPtr = std::shared_ptr<TThreadTimerItem>;

}  // namespace

struct Tdm_threadtimer::Core {
  Core(Clock& c, int pass, int stopLimit) : clock(c), passMs(pass), stopTimeoutMs(stopLimit) {}

  Clock& clock;
  const int passMs;
  const int stopTimeoutMs;
  mutable TCriticalSection lock;
  std::vector<ItemPtr> timers;
  std::shared_ptr<TThread> thread;
  HWND window = 0;
  TCameraLogCallback onMessage;
  void* ownerData = nullptr;
  bool silenced = false;    // no more log lines (the module is going away)
  bool destroying = false;  // no new thread
  int64_t passes = 0;
  int removalsWaiting = 0;
  // The thread's sleep: until nextWake on the clock (kNever: until woken).
  std::condition_variable_any wake;
  bool wakeRequested = false;
  int64_t nextWake = kNever;
  bool asleep = false;
  // Told of every pass, thread end and waiting removal (under the lock).
  mutable std::condition_variable_any progress;

  // A timer removed from inside its own handler stays in the list until the handler
  // returns, but is gone for everyone else: its id may be added again at once.
  int IndexOf(int32_t id) const {
    for (size_t i = 0; i < timers.size(); ++i) {
      if (timers[i]->id == id && !timers[i]->removeWhenIdle) return static_cast<int>(i);
    }
    return -1;
  }

  // Under the lock. The thread looks again: it ends with the last timer.
  void Erase(const ItemPtr& item) {
    timers.erase(std::remove(timers.begin(), timers.end(), item), timers.end());
    WakeLocked();
  }

  void Log(const std::string& text, TCameraLogAdvancedInfo kind) {
    TCameraLogCallback callback;
    {
      TLockGuard guard(lock);
      if (silenced) return;
      callback = onMessage;
    }
    if (!callback) return;
    try {
      callback(nullptr, "[timer] - " + text, kind);
    } catch (...) {
      // A failing log sink must not take the timers down.
    }
  }

  void StartThreadLocked(const std::shared_ptr<Core>& self) {
    if (thread || destroying) return;
    auto t = std::make_shared<TFunctionThread>("TimerThread", [self](TThread& me) { self->Run(me); });
    t->SetNice(kTimerThreadNice);
    thread = t;
    t->Start();
  }

  // Wakes the checking thread to look at the timers now (under the lock).
  void WakeLocked() {
    wakeRequested = true;
    wake.notify_all();
  }

  // The checking thread. It sleeps until the next timer is due, or until a timer is
  // added or removed or the thread is stopped: an idle module does not wake.
  void Run(TThread& me) {
    Log("TimerThread started", claiDebug);
    for (;;) {
      {
        TLockGuard guard(lock);
        if (me.Terminated()) break;
        wakeRequested = false;
      }
      int64_t due = kNever;
      try {
        due = Scan();
      } catch (...) {
        Log(ExceptionMessage(std::current_exception()), claiWarning);
        due = clock.NowMs() + passMs;
      }
      std::unique_lock<TCriticalSection> guard(lock);
      // Deciding to end and clearing the reference happen under one lock, so a
      // timer added meanwhile either sees no thread and starts one, or is seen here.
      ++passes;
      if (timers.empty() || me.Terminated()) {
        if (thread.get() == &me) thread.reset();
        progress.notify_all();
        break;
      }
      nextWake = due;
      asleep = true;
      progress.notify_all();
      auto woken = [&] { return wakeRequested || me.Terminated(); };
      if (due == kNever) {
        wake.wait(guard, woken);
      } else {
        const int64_t ms = std::max<int64_t>(0, due - clock.NowMs());
        wake.wait_for(guard, std::chrono::milliseconds(ms), woken);
      }
      asleep = false;
      nextWake = kNever;
    }
    {
      TLockGuard guard(lock);
      if (thread.get() == &me) thread.reset();
      progress.notify_all();
    }
    Log("TimerThread done", claiDebug);
  }

  // Posts what is due; returns when the next timer is due (kNever: none is).
  int64_t Scan() {
    TLockGuard guard(lock);
    int64_t next = kNever;
    for (const ItemPtr& t : timers) {
      if (t->removeWhenIdle) continue;
      const int64_t now = clock.NowMs();
      if (t->endTime != 0 && t->endTime - now < 0) {
        // Repeats every pass period until the main thread has removed the timer.
        PostMessage(window, WM_THREADTIMER_ENDED, static_cast<uintptr_t>(static_cast<uint32_t>(t->id)));
        next = std::min(next, now + passMs);
        continue;
      }
      if (t->interval != 0 && (!t->fired || now >= t->lastFiring + t->interval)) {
        t->lastFiring = now;
        t->fired = true;
        PostMessage(window, WM_THREADTIMER_FIRE, static_cast<uintptr_t>(static_cast<uint32_t>(t->id)));
      }
      if (t->interval != 0) next = std::min(next, t->lastFiring + t->interval);
      if (t->endTime != 0) next = std::min(next, t->endTime + 1);  // over once end - now < 0
    }
    return next;
  }

  void LogHandlerError(int32_t id, const std::exception_ptr& error) {
    Log("[Tid:" + std::to_string(id) + "] - " + ExceptionMessage(error), claiException);
  }

  // WM_USER+1 on the module's thread.
  void HandleFire(int32_t id) {
    ItemPtr item;
    TThreadTimerEvent onTimer;
    void* data = nullptr;
    int64_t remaining = 0;
    {
      TLockGuard guard(lock);
      const int index = IndexOf(id);
      if (index < 0) return;
      item = timers[static_cast<size_t>(index)];
      data = item->data;
      onTimer = item->onTimer;
      remaining = item->endTime - clock.NowMs();
      if (onTimer) {
        item->busy = true;
        item->busyThread = std::this_thread::get_id();
      }
    }
    if (!onTimer) return;
    try {
      onTimer(data, id, remaining);
    } catch (...) {
      LogHandlerError(id, std::current_exception());
    }
    {
      TLockGuard guard(lock);
      item->busy = false;
      if (item->removeWhenIdle) Erase(item);
    }
    // A removal from another thread waits for the handler to return.
    MessageLoop::WakeWaiters();
  }

  // WM_USER+2 on the module's thread.
  void HandleEnded(int32_t id) {
    TThreadTimerDoneEvent onDone;
    void* data = nullptr;
    {
      TLockGuard guard(lock);
      const int index = IndexOf(id);
      if (index < 0) return;
      ItemPtr item = timers[static_cast<size_t>(index)];
      data = item->data;
      onDone = item->onDone;
      Erase(item);
    }
    if (!onDone) return;
    try {
      onDone(id, data);
    } catch (...) {
      LogHandlerError(id, std::current_exception());
    }
  }
};

Tdm_threadtimer::Tdm_threadtimer(Clock& clock, int passMs, int stopTimeoutMs)
    : core_(std::make_shared<Core>(clock, passMs, stopTimeoutMs)) {
  std::weak_ptr<Core> weak = core_;
  // A clock that jumps (a test's) wakes the thread, as time passing does on the real one.
  clock.AddWatcher(core_.get(), [weak] {
    if (std::shared_ptr<Core> core = weak.lock()) {
      TLockGuard guard(core->lock);
      core->WakeLocked();
    }
  });
  window_ = std::make_unique<MessageTarget>([weak](TMessage& m) -> intptr_t {
    std::shared_ptr<Core> core = weak.lock();
    if (!core) return 0;
    const auto id = static_cast<int32_t>(static_cast<uint32_t>(m.wParam));
    if (m.msg == WM_THREADTIMER_FIRE) {
      core->HandleFire(id);
    } else if (m.msg == WM_THREADTIMER_ENDED) {
      core->HandleEnded(id);
    }
    return 0;
  });
  core_->window = window_->Handle();
}

Tdm_threadtimer::~Tdm_threadtimer() {
  core_->clock.RemoveWatcher(core_.get());
  {
    TLockGuard guard(core_->lock);
    core_->destroying = true;
  }
  StopThread();
  {
    TLockGuard guard(core_->lock);
    core_->silenced = true;
    core_->timers.clear();
  }
  window_.reset();  // pending fire and end messages are freed with the window
}

void Tdm_threadtimer::AddTimer(uint32_t intervalMs, int64_t durationMs, int32_t id, TThreadTimerEvent onTimer,
                               TThreadTimerDoneEvent onDone, void* data) {
  TLockGuard guard(core_->lock);
  if (core_->IndexOf(id) >= 0) throw Exception("Timer already exists (" + std::to_string(id) + ")");
  auto item = std::make_shared<TThreadTimerItem>();
  item->interval = intervalMs;
  item->id = id;
  item->onTimer = std::move(onTimer);
  item->onDone = std::move(onDone);
  item->endTime = durationMs != 0 ? core_->clock.NowMs() + durationMs : 0;
  item->data = data;
  core_->timers.push_back(std::move(item));
  core_->StartThreadLocked(core_);
  core_->WakeLocked();  // a new timer fires at the next pass
}

void Tdm_threadtimer::RemoveTimer(int32_t id) {
  ItemPtr item;
  bool waits = false;
  {
    TLockGuard guard(core_->lock);
    const int index = core_->IndexOf(id);
    if (index < 0) return;
    item = core_->timers[static_cast<size_t>(index)];
    if (item->busy && item->busyThread == std::this_thread::get_id()) {
      // Called from inside the timer's own handler (perhaps through a nested message
      // loop): waiting for the handler to return would wait for ourselves.
      item->removeWhenIdle = true;
      return;
    }
    if (item->busy) {
      waits = true;
      ++core_->removalsWaiting;
      core_->progress.notify_all();
    }
  }
  std::shared_ptr<Core> core = core_;
  WaitDispatching(
      RealClock(),
      [&] {
        TLockGuard guard(core->lock);
        return !item->busy;
      },
      -1, TQuitRule::EndWait);
  TLockGuard guard(core_->lock);
  if (waits) --core_->removalsWaiting;
  // A handler that outlived a quit keeps its item alive through its own reference.
  core_->Erase(item);
}

void Tdm_threadtimer::StopThread() {
  std::shared_ptr<TThread> t;
  {
    TLockGuard guard(core_->lock);
    t = core_->thread;
  }
  if (!t) return;
  t->Terminate();
  {
    TLockGuard guard(core_->lock);
    core_->WakeLocked();
  }
  if (t->IsCurrent()) return;  // the thread cannot wait for its own end
  if (WaitDispatching(
          core_->clock, [&] { return t->Finished(); }, core_->stopTimeoutMs)) {
    t->WaitFor(kThreadStopTimeoutMs);  // only the return of the body is left: join it
    return;
  }
  {
    TLockGuard guard(core_->lock);
    if (core_->thread == t) core_->thread.reset();
  }
  // Linux cannot kill a thread safely: it is left to end on its own, keeping what it
  // uses alive through its reference to the module's state.
  PlatformLog("Thread " + t->Name() + " did not stop within " + std::to_string(core_->stopTimeoutMs) + " ms");
}

void Tdm_threadtimer::Clear() {
  StopThread();
  TLockGuard guard(core_->lock);
  core_->timers.clear();
}

void Tdm_threadtimer::SetOnMessage(int, TCameraLogCallback callback, void* ownerData) {
  TLockGuard guard(core_->lock);
  core_->onMessage = std::move(callback);
  core_->ownerData = ownerData;
}

int Tdm_threadtimer::IndexOfTimer(int32_t id) const {
  TLockGuard guard(core_->lock);
  return core_->IndexOf(id);
}

HWND Tdm_threadtimer::Handle() const { return core_->window; }

bool Tdm_threadtimer::ThreadRunning() const {
  TLockGuard guard(core_->lock);
  return core_->thread != nullptr;
}

int64_t Tdm_threadtimer::PassCount() const {
  TLockGuard guard(core_->lock);
  return core_->passes;
}

bool Tdm_threadtimer::WaitPasses(int n, int timeoutMs) const {
  std::unique_lock<TCriticalSection> guard(core_->lock);
  const int64_t target = core_->passes + n;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (core_->passes < target && core_->thread) {
    // Each pass is asked for: the thread would otherwise sleep until a timer is due.
    const int64_t seen = core_->passes;
    core_->WakeLocked();
    if (!core_->progress.wait_until(guard, limit, [&] { return core_->passes > seen || !core_->thread; })) return false;
  }
  return true;
}

void Tdm_threadtimer::RequestPass() const {
  TLockGuard guard(core_->lock);
  core_->WakeLocked();
}

int64_t Tdm_threadtimer::NextWakeMs() const {
  TLockGuard guard(core_->lock);
  return core_->nextWake;
}

bool Tdm_threadtimer::WaitAsleep(int timeoutMs) const {
  std::unique_lock<TCriticalSection> guard(core_->lock);
  return core_->progress.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [&] { return core_->asleep || !core_->thread; });
}

bool Tdm_threadtimer::WaitRemovalWaiting(int timeoutMs) const {
  std::unique_lock<TCriticalSection> guard(core_->lock);
  return core_->progress.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [&] { return core_->removalsWaiting > 0; });
}

int64_t RunThreadTimersUntil(ManualClock& clock, const std::vector<Tdm_threadtimer*>& modules, int64_t untilMs,
                             const std::function<void()>& afterPass) {
  constexpr int kWaitMs = 10000;
  int64_t wakeUps = 0;
  for (;;) {
    int64_t next = INT64_MAX;
    for (Tdm_threadtimer* m : modules) {
      if (!m->WaitAsleep(kWaitMs)) throw Exception("RunThreadTimersUntil: a timer thread does not sleep");
      next = std::min(next, m->NextWakeMs());
    }
    if (next > untilMs) break;
    // The threads whose time it is wake (the move of the clock wakes every thread that
    // sleeps on it, but only these would have woken on the real clock).
    std::vector<Tdm_threadtimer*> due;
    for (Tdm_threadtimer* m : modules) {
      if (m->NextWakeMs() <= next) due.push_back(m);
    }
    clock.Set(std::max(next, clock.NowMs()));
    for (Tdm_threadtimer* m : due) {
      if (!m->WaitPasses(1, kWaitMs)) throw Exception("RunThreadTimersUntil: a timer thread makes no pass");
      ++wakeUps;
    }
    if (afterPass) afterPass();
  }
  clock.Set(std::max(untilMs, clock.NowMs()));
  return wakeUps;
}

}  // namespace vistrel
