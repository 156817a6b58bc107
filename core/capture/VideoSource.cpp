/*
 * Polls the cameras of one video source, either from a window timer or from a thread of its own,
 * and reports their state, log lines and frames to a manager. Start opens the source and sets the
 * polling going; Stop ends it and leaves each camera a connect state that RestartWhenDue later
 * reads to try again. Log lines, frame events and stop requests are posted to a hidden window, so
 * a polling thread never waits for its own end. The shared flags are guarded by lock_, which is
 * let go before cameras, callbacks or the manager are called.
 */
#include "core/capture/VideoSource.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/base/DateUtils.h"
#include "core/base/Rounding.h"
#include "core/base/StreamEncoding.h"
#include "core/base/StreamParts.h"
#include "core/base/StringTools.h"
#include "core/base/VtsLangResource.h"
#include "core/capture/VideoSourceManager.h"
#include "core/platform/Clock.h"
#include "core/platform/Errors.h"

namespace vistrel {

namespace {

// FrameTimeEvent posts again once more than this long has passed since the last posted event,
// unless a reload was asked for earlier.
constexpr int64_t kFrameEventGapMs = 5000;
// The shortest sleep of a polling thread between two looks (a window timer's minimum).
constexpr int32_t kMinPollSleepMs = 10;
// Start suspends the motion detectors for this time.
constexpr uint32_t kStartSuspendMs = 5000;
// Lower bound of the silence that Watchdog accepts, so that a short interval does not make it
// impatient.
constexpr int64_t kWatchdogMinLimitMs = 30000;
// The usual delay handed to Stop. It matters just for vsmRestart, where it becomes the wait before
// a reconnect.
constexpr int32_t kStopDelayMs = 10000;
constexpr int32_t kRestartDelayMs = 3000;

// The precision pads with zeros and never cuts: 42 gives "00000042", and a number of nine digits
// keeps all nine.
std::string Digits8(int64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.8lld", static_cast<long long>(value));
  return buffer;
}

std::string ErrorText(const std::exception& e) { return e.what(); }

}  // namespace

// What the hidden window's handler holds: the source while it lives. The handler
// takes shared ownership for the time of one message, so a source is never freed
// under a running handler.
struct TVideoSource::TWindowLink {
  // Guards source between the window handler, which reads it, and the destructor, which clears it.
  std::mutex mutex;
  TVideoSource* source = nullptr;
};

// The polling thread of a thread-driven source. It holds the source while it runs.
class TVideoSource::TVideoSourceThread : public TThread {
 public:
  // The source holds the thread and the thread holds the source, a cycle that lasts until Execute
  // moves the reference out or Start drops a thread that failed to start.
  explicit TVideoSourceThread(std::shared_ptr<TVideoSource> source) : TThread("VDS"), source_(std::move(source)) {}

 protected:
  void Execute() override {
    // The reference moves into a local so that it is released when Execute returns. Left in the
    // member, it would live as long as the thread object, which the source itself may hold.
    std::shared_ptr<TVideoSource> source = std::move(source_);
    source->ThreadExecute(*this);
    // The source may die here when its manager let it go meanwhile (detached).
  }

 private:
  std::shared_ptr<TVideoSource> source_;
};

// The handler captures the link, not this. Until a shared_ptr owns the source, weak_from_this has
// nothing to lock and messages are dropped, so the object must be created as a shared one.
TVideoSource::TVideoSource(TVideoSourceManager* manager, const Clock& clock)
    : manager_(manager), clock_(clock), link_(std::make_shared<TWindowLink>()) {
  link_->source = this;
  window_ = std::make_unique<MessageTarget>([link = link_](TMessage& m) -> intptr_t {
    std::shared_ptr<TVideoSource> source;
    {
      // The mutex covers the lookup alone. Once the count has reached zero, lock() yields null
      // even though the destructor has not cleared the pointer yet, and the message is ignored.
      std::lock_guard<std::mutex> guard(link->mutex);
      if (link->source != nullptr) source = link->source->weak_from_this().lock();
    }
    if (!source) return 0;
    return source->HandleMessage(m);
  });
}

TVideoSource::~TVideoSource() {
  {
    // Waits for a handler that is just reading the pointer; later messages find null.
    std::lock_guard<std::mutex> guard(link_->mutex);
    link_->source = nullptr;
  }
  // Unregistering is safe from any thread; its timers and queued messages go with it.
  window_.reset();
}

HWND TVideoSource::GetWindowHandle() const { return window_->Handle(); }

// ---- Messages ----------------------------------------------------------------------------

intptr_t TVideoSource::HandleMessage(TMessage& m) {
  // Exceptions end here and become a log line, so none travels into the message dispatcher.
  try {
    if (m.msg == WM_TIMER) {
      if (m.wParam == kVdsPollTimer) {
        {
          TLockGuard guard(lock_);
          // Drops a tick that arrives while a poll is still running, as can happen when the poll
          // pumps messages, and one that was already queued when Stop killed the timer.
          if (inDoTimer_ || !timerRunning_) return 0;
          inDoTimer_ = true;
        }
        try {
          DoTimer();
        } catch (...) {
          // Left set, the flag would make each later tick be dropped.
          SetInDoTimer(false);
          throw;
        }
        SetInDoTimer(false);
      } else if (m.wParam == kVdsWatchdogTimer) {
        Watchdog();
      }
    } else if (m.msg == WM_VDS_STOPREQUEST) {
      HandleStopRequest(static_cast<int32_t>(m.lParam));
    } else if (m.msg == WM_VDS_FRAMEEVENT) {
      // The event carries the camera's uix and not a pointer, so it stays valid if the camera goes
      // before the message is handled.
      const TVDSBitmapEventInfo* info = m.PayloadAs<TVDSBitmapEventInfo>();
      TVideoSourceManager* manager = Manager();
      if (info != nullptr && !IsTerminating() && manager != nullptr) manager->DispatchFrameEvent(this, info->Uix);
    } else if (m.msg == WM_VDS_DRIVESTATE) {
      NotifyDriveChanged();
    } else if (m.msg == WM_VDS_SAVESTATE) {
      if (TVideoSourceManager* manager = Manager()) manager->NotifySaveState(this, m.lParam);
    } else if (m.msg == WM_ADDCAMERALOGMESSAGE()) {
      TVDSLogMsg* msg = m.PayloadAs<TVDSLogMsg>();
      if (msg != nullptr) DeliverLog(*msg, LogKindFromInt(m.lParam));
    }
  } catch (const std::exception& e) {
    LogWndProcError(ErrorText(e));
  } catch (...) {
    LogWndProcError("unknown error");
  }
  return 0;
}

// Goes straight to the manager instead of posting through the window whose handler has just
// failed. A failure of the logging itself is swallowed, since there is nowhere left to report it.
void TVideoSource::LogWndProcError(const std::string& message) {
  TVideoSourceManager* manager = Manager();
  if (manager == nullptr) return;
  try {
    manager->AddLogText(" [" + GetName() + "]" + " VDS/WndProc: " + message, false);
  } catch (...) {
  }
}

void TVideoSource::DeliverLog(TVDSLogMsg& msg, TCameraLogAdvancedInfo kind) {
  // A camera removed since the line was posted is not named any more.
  TCommonCamera* camera = msg.Camera;
  // The posted pointer may be stale, so it is compared with the present cameras and not
  // dereferenced.
  if (camera != nullptr && FirstThatCamera([camera](TCommonCamera* c) { return c == camera; }) == nullptr)
    camera = nullptr;
  if (TVideoSourceManager* manager = Manager()) manager->SourceLog(this, camera, kind, msg.Text);
}

void TVideoSource::HandleStopRequest(int32_t mode) {
  if (!IsActive()) {
    ForEachCamera([](TCommonCamera* c) { c->SetConnectState(kConnectStopped); });
    return;
  }
  bool detach;
  {
    TLockGuard guard(lock_);
    // Stop can pump messages while it waits for the thread, so a second request may be handled
    // inside the first. It is dropped here.
    if (stopRequestInProgress_) return;
    stopRequestInProgress_ = true;
    detach = detached_;
  }
  try {
    // Taken before anything stops, so that RestoreCameraStates can bring back what each camera was
    // doing.
    SaveCameraStates();
    Stop(detach, mode, kStopDelayMs);
  } catch (...) {
    TLockGuard guard(lock_);
    inDoTimer_ = false;
    stopRequestInProgress_ = false;
    throw;
  }
  TLockGuard guard(lock_);
  inDoTimer_ = false;
  stopRequestInProgress_ = false;
}

// Returns before anything has stopped. A polling thread asks for its own end this way, because a
// direct Stop from that thread would not wait for it or close the source.
void TVideoSource::PostStopRequest(int32_t mode) { PostMessage(GetWindowHandle(), WM_VDS_STOPREQUEST, 0, mode); }

// Does nothing on other threads, so a poll may call it without knowing which drive mode it runs
// in.
void TVideoSource::PumpMessages() {
  if (MessageLoop::IsMainThread()) MessageLoop::Current().PumpMessages();
}

// ---- Open, close, start, stop ----------------------------------------------------------

bool TVideoSource::Open() {
  LogMsg(GetVtsLangText(VTSLANG_VS_CONNECTED), nullptr, claiMessage);
  NotifyEveryCameraState();
  return true;
}

void TVideoSource::Close() {
  LogMsg(GetVtsLangText(VTSLANG_VS_DISCONNECTED), nullptr, claiMessage);
  NotifyEveryCameraState();
}

// Errors are logged and not passed on, so a caller learns the outcome from IsActive. On a source
// that is already active, the polling is left alone but forced recording and the notifications are
// still run.
void TVideoSource::Start() {
  ForEachCamera([](TCommonCamera* c) {
    if (auto detector = c->GetMotionDetector()) detector->Suspend(kStartSuspendMs);
  });
  try {
    bool skip;
    {
      TLockGuard guard(lock_);
      // A source that is being freed or was detached is not started again.
      skip = terminating_ || detached_;
    }
    if (skip) return;
    if (!IsActive()) {
      if (GetDriveMode() == vdmThread) {
        std::shared_ptr<TVideoSourceThread> thread;
        {
          TLockGuard guard(lock_);
          // Checked and assigned under one lock, so two callers of Start cannot both create a
          // thread.
          if (!thread_) {
            thread = std::make_shared<TVideoSourceThread>(shared_from_this());
            thread_ = thread;
          }
          // Set before the watchdog starts; a heartbeat left from an earlier run would look like a
          // hung thread.
          heartbeat_ = clock_.NowMs();
        }
        // Must come before the thread starts. A thread that fails at once stops the watchdog
        // itself, and starting it afterwards would leave it running for a dead thread.
        StartWatchdog();
        if (thread) {
          thread->SetNice(5);  // below normal
          try {
            thread->Start();
          } catch (...) {
            // Undoes the steps above, so that IsActive does not report a thread that never ran.
            StopWatchdog();
            TLockGuard guard(lock_);
            if (thread_ == thread) thread_.reset();
            throw;
          }
        }
      } else if (Open()) {
        // Uses the plain interval, not the one scaled by the poll factor. An interval of 0 or less
        // becomes 1 ms.
        if (!SetTimer(GetWindowHandle(), kVdsPollTimer, static_cast<uint32_t>(IMax(GetInterval(), 1))))
          throw Exception("No more timers!");
        TLockGuard guard(lock_);
        timerRunning_ = true;
        running_ = true;
      }
      TLockGuard guard(lock_);
      startTime_ = clock_.NowMs();
    }
    ForEachCamera([this](TCommonCamera* c) { EnsureRecording(c); });
    if (TVideoSourceManager* manager = Manager()) manager->SourceChanged(this, vseChanged);
    NotifyEveryCameraState();
    ForEachCamera([this](TCommonCamera* c) { NotifySaveState(c->GetUix()); });
  } catch (const std::exception& e) {
    LogMsg(ErrorText(e), nullptr, claiException);
  }
}

// Body of the polling thread: opens the source, polls until terminated, then closes it. After a
// stop that timed out, a newer thread may own the source, so shared state is touched just while
// thread_ still points to this one.
void TVideoSource::ThreadExecute(TThread& thread) {
  auto mine = [this, &thread] {
    TLockGuard guard(lock_);
    return thread_.get() == &thread;
  };
  try {
    if (Open()) {
      {
        TLockGuard guard(lock_);
        // Open may take long enough for a stop to give this thread up, hence the second check.
        if (thread_.get() == &thread) running_ = true;
      }
      LogMsg("VDS " + GetName() + " - " + GetVtsLangText(VTSLANG_VS_STARTED), nullptr, claiDebug);
      // The news is posted, so the cameras and the manager are notified by the window's handler
      // and not by this thread.
      PostMessage(GetWindowHandle(), WM_VDS_DRIVESTATE);
      // Polls run at a fixed rate, scheduled from the first one: the next is due one
      // poll interval after the previous one was due, however long that poll took, so
      // that a 100 ms interval gives 10 polls a second. A source that fell more than a
      // whole interval behind starts over from now instead of polling in a burst.
      int64_t due = 0;
      bool first = true;
      while (!thread.Terminated()) {
        int32_t pollInterval, sleep, interval;
        bool reload;
        {
          TLockGuard guard(lock_);
          // A thread given up by a stop that timed out leaves the source to its successor.
          if (thread_.get() != &thread) break;
          // Renewed on each pass, also on those that merely sleep, so a long poll interval does
          // not look like a hang. A poll that blocks does.
          heartbeat_ = clock_.NowMs();
          pollInterval = std::max(GetPollInterval(), 1);
          sleep = GetThreadSleep();
          // The interval without the poll factor, used to judge a reload. With 200 ms and a factor
          // of 5 the polls are 1000 ms apart: a reload with 700 ms still to wait polls at once,
          // one with 150 ms left keeps its schedule.
          interval = std::max(interval_, 1);
          reload = reloadNow_;
        }
        int64_t now = clock_.NowMs();
        // A view asked for a fresh picture while the source was slowed down (nobody
        // watched its frames): the poll scheduled at the slow rate is not waited for.
        if (reload && due - now > interval) due = now;
        if (first || now >= due) {
          if (first) due = now;
          first = false;
          DoTimer();
          {
            // The poll may have changed its factor: the next one is due by the new interval.
            TLockGuard guard(lock_);
            pollInterval = std::max(GetPollInterval(), 1);
          }
          due += pollInterval;
          now = clock_.NowMs();
          // With a 100 ms interval and a poll due at 1000: done at 1030, the next waits until
          // 1100. Done at 1130, it is 30 ms late, runs at once and the one after is due at 1200.
          // Done at 1250, it is 150 ms late, so the schedule restarts at 1250 and goes on at 1350.
          if (now - due > pollInterval) due = now;
          if (now >= due) continue;
        }
        // Sleeps until the next poll is due rather than a whole pass; the pass stays the
        // longest sleep (the heartbeat).
        const int wait = static_cast<int>(std::clamp<int64_t>(due - now, 1, std::max(sleep, kMinPollSleepMs)));
        // A false result means that no wait took place, so the thread sleeps itself.
        if (!WaitBetweenPolls(wait)) thread.SleepUnlessTerminated(wait);
      }
    } else {
      // Control then falls through to the common ending, so Close is also called after an Open
      // that returned false.
      SetCameraConnectState(vsmRestart, kStopDelayMs);
    }
    // A thread that was given up skips all of this; otherwise it would close the source under its
    // successor.
    if (mine()) {
      StopWatchdog();
      Close();
      {
        TLockGuard guard(lock_);
        if (thread_.get() == &thread) thread_.reset();
        running_ = false;
      }
      PostMessage(GetWindowHandle(), WM_VDS_DRIVESTATE);
      LogMsg("VDS " + GetName() + " - " + GetVtsLangText(VTSLANG_VS_DONE), nullptr, claiDebug);
    }
  } catch (const std::exception& e) {
    // The exception of a thread that was given up is dropped without a log line, as it no longer
    // concerns the source.
    if (mine()) {
      StopWatchdog();
      {
        TLockGuard guard(lock_);
        if (thread_.get() == &thread) thread_.reset();
        running_ = false;
      }
      PostStopRequest(vsmRestart);
      LogMsg("VDS execute: " + ErrorText(e), nullptr, claiException);
      PostMessage(GetWindowHandle(), WM_VDS_DRIVESTATE);
    }
  }
}

// Does the real stopping for one caller at a time, and just when the source is active, not yet
// detached and the caller is not the polling thread. The other callers skip to the end, where the
// cameras still get the connect state for the mode. With detach the source can't be started again.
void TVideoSource::Stop(bool detach, int32_t mode, int32_t delayMs) {
  bool wasDetached, fromThread, stopWasInProgress = false, setStop = false, runningBefore;
  {
    TLockGuard guard(lock_);
    wasDetached = detached_;
    // The polling thread must not wait for itself, which would last until the time limit.
    fromThread = thread_ && thread_->IsCurrent();
    if (!fromThread) {
      stopWasInProgress = stopInProgress_;
      // setStop remembers that this call raised the flag, so a nested or parallel call does not
      // clear it for the outer one.
      if (!stopInProgress_) stopInProgress_ = setStop = true;
    }
    runningBefore = running_;
  }
  try {
    if (mode == vsmRestart) SaveCameraStates();
    if (!fromThread && !stopWasInProgress && !wasDetached && IsActive()) {
      BeforeStop();
      {
        TLockGuard guard(lock_);
        // Set before the wait, so that a Start during it is refused. No later Stop takes it back,
        // because wasDetached then bars this branch.
        detached_ = detach;
      }
      if (GetDriveMode() == vdmWindowTimer) {
        KillTimer(GetWindowHandle(), kVdsPollTimer);
        TLockGuard guard(lock_);
        // A WM_TIMER can still be queued after KillTimer; the handler drops it because of this
        // flag.
        timerRunning_ = false;
        running_ = false;
      } else {
        // Comes first, or the watchdog could expire during the wait and ask for a restart.
        StopWatchdog();
        BeforeStop();
        std::shared_ptr<TThread> thread;
        int32_t waitMs;
        {
          TLockGuard guard(lock_);
          // The copy keeps the thread object alive when the thread clears thread_ itself. The wait
          // runs without the lock, which the thread needs in order to finish.
          thread = thread_;
          waitMs = threadStopWaitMs_;
        }
        if (thread) {
          thread->Terminate();
          // Both waits share one limit: with 5000 ms allowed and 1200 ms spent pumping, WaitFor
          // gets 3800.
          const int64_t deadline = MonotonicMs() + waitMs;
          auto left = [deadline] { return static_cast<int>(std::max<int64_t>(0, deadline - MonotonicMs())); };
          // A quit met while pumping (the program is ending) ends the pump, not the
          // thread's time to finish its poll: the rest of the limit is waited serving sends.
          if (MessageLoop* loop = MessageLoop::CurrentIfAny())
            loop->WaitWithMessages([&thread] { return thread->Finished(); }, waitMs);
          if (!thread->WaitFor(left())) {
            thread->GiveUp(waitMs);
            // Linux cannot end the thread: it keeps the source alive and leaves it alone
            // once it sees that it is no longer the source's thread.
            {
              TLockGuard guard(lock_);
              if (thread_ == thread) thread_.reset();
            }
            LogMsg(GetVtsLangText(VTSLANG_VS_VDSTHREADTERMINATED), nullptr, claiWarning);
            ForEachCamera([](TCommonCamera* c) { c->Disconnect(); });
          }
        }
      }
      {
        // A thread that was given up no longer clears these flags, so it is done here.
        TLockGuard guard(lock_);
        inDoTimer_ = false;
        running_ = false;
      }
      // A thread that ended in time has already called Close, so an override must accept a second
      // call.
      if (!detach) Close();
    }
    bool runningAfter, terminating;
    {
      TLockGuard guard(lock_);
      runningAfter = running_;
      terminating = terminating_;
    }
    // Reported on a real change of the running state alone; a source being freed stays silent.
    if (runningBefore != runningAfter && !terminating) {
      if (TVideoSourceManager* manager = Manager()) manager->SourceChanged(this, vseChanged);
      NotifyEveryCameraState();
      ForEachCamera([](TCommonCamera* c) {
        c->ResetFrame();
        c->FireFrameTime(0, c->GetFrameTime());
      });
    }
    if (mode == vsmUser) ForEachCamera([this](TCommonCamera* c) { NotifySaveState(c->GetUix()); });
    // Comes after the closing and also runs when nothing had to be stopped, so the mode of the
    // latest call decides the cameras' state.
    SetCameraConnectState(mode, delayMs);
  } catch (...) {
    if (setStop) {
      TLockGuard guard(lock_);
      stopInProgress_ = false;
    }
    throw;
  }
  if (setStop) {
    TLockGuard guard(lock_);
    stopInProgress_ = false;
  }
}

// The flag is set first, so that Stop does not announce the change and no Start slips in between.
void TVideoSource::Free() {
  SetTerminating();
  Stop(false, 0, kStopDelayMs);
}

// Also true while a thread is still opening the source, when GetRunning is still false.
bool TVideoSource::IsActive() {
  TLockGuard guard(lock_);
  return timerRunning_ || running_ || thread_ != nullptr;
}

void TVideoSource::SetRunning(bool running) {
  TLockGuard guard(lock_);
  running_ = running;
}

bool TVideoSource::GetRunning() {
  TLockGuard guard(lock_);
  return running_;
}

void TVideoSource::StartWatchdog() {
  SetTimer(GetWindowHandle(), kVdsWatchdogTimer, kVdsWatchdogPeriodMs);
  TLockGuard guard(lock_);
  watchdogRunning_ = true;
}

void TVideoSource::StopWatchdog() {
  KillTimer(GetWindowHandle(), kVdsWatchdogTimer);
  TLockGuard guard(lock_);
  watchdogRunning_ = false;
}

bool TVideoSource::IsInDoTimer() {
  TLockGuard guard(lock_);
  return inDoTimer_;
}

void TVideoSource::SetInDoTimer(bool value) {
  TLockGuard guard(lock_);
  inDoTimer_ = value;
}

// Claims the poll; LeaveDoTimer must follow if the result is true, and must not if it is false,
// since it would release another caller's claim.
bool TVideoSource::EnterDoTimer(double& pollFactor) {
  TLockGuard guard(lock_);
  if (inDoTimer_) return false;
  inDoTimer_ = true;
  pollFactor = pollFactor_;
  return true;
}

// Releases the claim and returns whether the source was detached during the poll. The rule runs
// under lock_ and so has to be short; it gets the time since the last posted frame event. A failed
// poll leaves the error count alone.
bool TVideoSource::LeaveDoTimer(TPollFactorRule rule, bool everyFrameWanted, bool succeeded) {
  TLockGuard guard(lock_);
  pollFactor_ = rule(reloadNow_, everyFrameWanted, clock_.NowMs() - lastFrameEvent_, interval_);
  if (succeeded) errorCount_ = 0;
  inDoTimer_ = false;
  return detached_;
}

void TVideoSource::NotifyDriveChanged() {
  NotifyEveryCameraState();
  TVideoSourceManager* manager = Manager();
  if (manager != nullptr && !IsTerminating()) manager->SourceChanged(this, vseChanged);
}

void TVideoSource::NotifyEveryCameraState() {
  ForEachCamera([](TCommonCamera* c) { c->NotifyStateChanged(); });
}

void TVideoSource::Watchdog() {
  bool expired;
  {
    TLockGuard guard(lock_);
    if (terminating_) return;
    // Three intervals, but at least the minimum: 5000 ms gives 15000 and so 30000, while 20000 ms
    // gives 60000. The 64-bit factor keeps a huge interval from overflowing.
    const int64_t limit = std::max<int64_t>(3LL * interval_, kWatchdogMinLimitMs);
    expired = clock_.NowMs() - heartbeat_ > limit;
  }
  if (expired) {
    LogMsg(GetVtsLangText(VTSLANG_VS_CAMERANOTRESPONDINGTERMINATED), nullptr, claiWarning);
    PostStopRequest(vsmRestart);
  } else {
    // A healthy tick also starts recording again on cameras that fell out of it while the manager
    // forces recording.
    ForEachCamera([this](TCommonCamera* c) { EnsureRecording(c); });
  }
}

// The camera is ignored, since the whole source is stopped. Nothing starts here: the cameras are
// set to waiting, and a later RestartWhenDue does the rest.
void TVideoSource::Restart(TCommonCamera*) {
  Stop(false, 0, kStopDelayMs);
  SetCameraConnectState(vsmRestart, kRestartDelayMs);
}

// True means that an attempt was made, not that it succeeded, because Start logs its errors. A
// source that is already active is left alone.
bool TVideoSource::RestartWhenDue(TCommonCamera* camera) {
  if (camera == nullptr || IsActive() || camera->GetConnectState() != kConnectWaiting) return false;
  // The delay must be exceeded: set at 100000 with 3000 ms, the answer is no at 103000 and yes at
  // 103001.
  if (camera->GetClock().NowMs() <= camera->GetConnectStateTime() + camera->GetConnectStateData()) return false;
  LogMsg(GetVtsLangText(VTSLANG_VS_TRYINGRECONNECTCAMERA) + " \"" + camera->GetName() + "\"...", camera, claiMessage);
  Start();
  // Comes after Start, so the saved states have the last word over what Start did to the cameras.
  RestoreCameraStates();
  return true;
}

// ---- Errors ----------------------------------------------------------------------------

int32_t TVideoSource::GetErrorCount() {
  TLockGuard guard(lock_);
  return errorCount_;
}

void TVideoSource::SetErrorCount(int32_t count) {
  TLockGuard guard(lock_);
  errorCount_ = count;
}

void TVideoSource::PollSucceeded() { SetErrorCount(0); }

// Picks the stop mode from the failures since the last success. The first ten find a count of 0 to
// 9 and ask for a restart; the eleventh finds 10 and stops for good, unless alwaysRestart is set.
// Returns the mode it posted.
int32_t TVideoSource::PollFailed(TCommonCamera* camera, const std::string& text, bool alwaysRestart, bool fatalAbove9) {
  const int32_t before = GetErrorCount();
  const bool tooMany = before > 9;
  const int32_t mode = tooMany && !alwaysRestart ? vsmForGood : vsmRestart;
  PostStopRequest(mode);
  // Logged by the source, not through the camera's callback, which would turn every
  // failure into a stop for good.
  LogMsg(text, camera, claiException);
  SetErrorCount(before + 1);
  if (tooMany && fatalAbove9) NotifyFatal();
  return mode;
}

void TVideoSource::SetFatalCallback(TVideoSourceFatalCallback callback) {
  TLockGuard guard(lock_);
  fatal_ = std::move(callback);
}

void TVideoSource::NotifyFatal() { CallOutsideLock(lock_, fatal_, this); }

// ---- Logging and frame events -------------------------------------------------------------

void TVideoSource::LogMsg(const std::string& text, TCommonCamera* camera, TCameraLogAdvancedInfo kind) {
  PostMessage(GetWindowHandle(), WM_ADDCAMERALOGMESSAGE(), 0, kind, MakePayload(TVDSLogMsg{text, camera}));
}

void TVideoSource::LogCameraMessage(TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind) {
  LogMsg(text, camera, kind);
  // An exception reported by a camera ends the whole source, not just that camera.
  if (kind == claiException) PostStopRequest(vsmForGood);
}

// Thins the camera's frames out to few posted events. With the last event at 10000, a frame at
// 15000 posts nothing and one at 15001 does; after SetReloadNow the next frame posts at once.
void TVideoSource::FrameTimeEvent(TCommonCamera* camera, int32_t flag, TDateTime time) {
  bool post = false;
  {
    TLockGuard guard(lock_);
    const int64_t now = clock_.NowMs();
    if (!reloadNow_ && now - lastFrameEvent_ > kFrameEventGapMs) reloadNow_ = true;
    if (reloadNow_) {
      // Posting uses up the request, and the polling loop stops hurrying as well.
      reloadNow_ = false;
      lastFrameEvent_ = now;
      post = true;
    }
  }
  if (!post) return;
  // Most frames post nothing: the camera is asked for its uix only for one that does.
  TVDSBitmapEventInfo info{camera != nullptr ? camera->GetUix() : 0, time, flag};
  PostMessage(GetWindowHandle(), WM_VDS_FRAMEEVENT, 0, 0, MakePayload(info));
}

void TVideoSource::SetReloadNow() {
  TLockGuard guard(lock_);
  reloadNow_ = true;
}

int64_t TVideoSource::GetLastFrameEventTime() {
  TLockGuard guard(lock_);
  return lastFrameEvent_;
}

bool TVideoSource::GetReloadNow() {
  TLockGuard guard(lock_);
  return reloadNow_;
}

// ---- Cameras --------------------------------------------------------------------------

void TVideoSource::AttachCamera(TCommonCamera* camera) {
  // The source owns its cameras, so the callbacks never outlive it.
  camera->SetLogCallback([this](TCommonCamera* c, const std::string& text, TCameraLogAdvancedInfo kind) {
    LogCameraMessage(c, text, kind);
  });
  camera->SetFrameTimeCallback(
      [this](TCommonCamera* c, int32_t code, TDateTime time) { FrameTimeEvent(c, code, time); });
  camera->SetStateCallback([this](TCommonCamera* c) { CameraStateChanged(c); });
}

// Needed before a camera outlives its source, because the callbacks hold a plain pointer to it.
void TVideoSource::DetachCamera(TCommonCamera* camera) {
  camera->SetLogCallback(nullptr);
  camera->SetFrameTimeCallback(nullptr);
  camera->SetStateCallback(nullptr);
}

void TVideoSource::CameraStateChanged(TCommonCamera* camera) {
  TVideoSourceStateCallback callback;
  {
    TLockGuard guard(lock_);
    // Copied under the lock and called without it, so the callback may call back into the source
    // or replace itself. When one is set, it takes the place of the manager's registration.
    callback = stateCallback_;
  }
  if (callback)
    callback(this);
  else if (TVideoSourceManager* manager = Manager())
    manager->RegisterCamera(this, camera, vseChanged);
}

// The lock is held for each lookup but not during fn, so fn may call anything on the source. The
// count is read anew at each step, so fn should not add or remove cameras. Empty slots are
// skipped.
void TVideoSource::ForEachCamera(const std::function<void(TCommonCamera*)>& fn) {
  for (int i = 0;; ++i) {
    TCommonCamera* camera;
    {
      TLockGuard guard(lock_);
      if (i >= GetCameraCount()) return;
      camera = GetCamera(i);
    }
    if (camera != nullptr) fn(camera);
  }
}

TCommonCamera* TVideoSource::FirstThatCamera(const std::function<bool(TCommonCamera*)>& fn) {
  for (int i = 0;; ++i) {
    TCommonCamera* camera;
    {
      TLockGuard guard(lock_);
      if (i >= GetCameraCount()) return nullptr;
      camera = GetCamera(i);
    }
    if (camera != nullptr && fn(camera)) return camera;
  }
}

// Null when no camera has this uix.
TCommonCamera* TVideoSource::FindCameraByUix(int32_t uix) {
  return FirstThatCamera([uix](TCommonCamera* c) { return c->GetUix() == uix; });
}

// Compares with the text of GetCameraText, so a base source finds "00000042" but not "42".
TCommonCamera* TVideoSource::FindCameraByText(const std::string& text) {
  return FirstThatCamera([this, &text](TCommonCamera* c) { return GetCameraText(c) == text; });
}

bool TVideoSource::HasRecordingCamera() {
  return FirstThatCamera([](TCommonCamera* c) { return c->IsRecording(); }) != nullptr;
}

bool TVideoSource::AnyCameraWithFlag(uint8_t zones) {
  return FirstThatCamera([zones](TCommonCamera* c) { return c->IsInZone(zones); }) != nullptr;
}

void TVideoSource::SaveCameraStates() {
  std::vector<std::unique_ptr<TCommonCameraState>> states;
  // Gathered outside the lock, since creating a state calls into the camera. The new set replaces
  // the old one whole.
  ForEachCamera([&states](TCommonCamera* c) { states.push_back(c->CreateState()); });
  TLockGuard guard(lock_);
  savedStates_ = std::move(states);
}

void TVideoSource::RestoreCameraStates() {
  std::vector<std::unique_ptr<TCommonCameraState>> states;
  {
    TLockGuard guard(lock_);
    // The swap empties the saved set, so the states are applied once and a second call changes
    // nothing.
    states.swap(savedStates_);
  }
  ForEachCamera([&states](TCommonCamera* c) {
    // Matched by uix and not by position, so cameras may have been added or removed since the
    // save. One without a saved state stays as it is.
    for (const auto& state : states)
      if (state && state->Uix == c->GetUix()) {
        c->ApplyState(*state);
        return;
      }
  });
}

// The delay counts for vsmRestart alone. An unknown mode leaves the cameras untouched.
void TVideoSource::SetCameraConnectState(int32_t mode, int32_t delayMs) {
  ForEachCamera([this, mode, delayMs](TCommonCamera* c) {
    switch (mode) {
      case vsmUser:
        c->SetConnectState(1);
        LogMsg(GetVtsLangText(VTSLANG_VS_IMAGESCANNINGSTOPPEDBYUSER), c, claiMessage);
        break;
      case vsmRestart: {
        c->SetConnectState(kConnectWaiting);
        // RestartWhenDue adds this to the time of the state change to find when to try again.
        c->SetConnectStateData(delayMs);
        char seconds[64];
        std::snprintf(seconds, sizeof seconds, "%.0f sec.", delayMs / 1000.0);
        LogMsg(GetVtsLangText(VTSLANG_VS_IMAGESCANNINGRESTARTEDAT) + " " + seconds, c, claiMessage);
        break;
      }
      case vsmForGood:
        c->SetConnectState(kConnectStopped);
        LogMsg(GetVtsLangText(VTSLANG_VS_IMAGESCANNINGSTOPPED), c, claiMessage);
        break;
      default:
        break;
    }
  });
}

// Does nothing unless the manager forces recording and the camera is not recording yet, so it can
// be called repeatedly without filling the log.
void TVideoSource::EnsureRecording(TCommonCamera* camera) {
  TVideoSourceManager* manager = Manager();
  if (camera == nullptr || manager == nullptr || !manager->GetForcedRecording() || camera->IsRecording()) return;
  LogForcedRecording(camera);
  CameraAction(camera, 3);
}

void TVideoSource::LogForcedRecording(TCommonCamera* camera) {
  if (TVideoSourceManager* manager = Manager()) manager->LogForcedRecording(camera);
}

void TVideoSource::CameraStartRecord(TCommonCamera* camera) {
  CameraAction(camera, 3);
  LogMsg("TVideoSource.CameraStartRecord", camera, claiDebug);
}

// Carries out a numbered command. Codes 16 and 17 start and stop the whole source and are handled
// first, so they need no camera; the others are ignored without one, as are unknown codes.
void TVideoSource::CameraAction(TCommonCamera* camera, int32_t code) {
  if (code == 16) {
    Start();
    return;
  }
  if (code == 17) {
    Stop(false, 0, kStopDelayMs);
    return;
  }
  if (camera == nullptr) return;
  auto detector = camera->GetMotionDetector();
  auto startRecording = [&] {
    // Recording on motion depends on the detector, so it is switched on before the recording
    // starts.
    if (camera->GetRecordOnMotion() && detector && !detector->IsEnabled()) detector->Enable();
    camera->StartRecord();
    NotifySaveState(camera->GetUix());
  };
  switch (code) {
    case 1:
    case 15:
      if (camera->IsPaused()) camera->SetPaused(false);
      // Resuming does not start a recording by itself, except where the manager forces it.
      EnsureRecording(camera);
      NotifySaveState(camera->GetUix());
      break;
    case 2:
    case 14:
      camera->StopRecord();
      break;
    case 3:
      startRecording();
      break;
    case 5:
      if (detector) detector->Enable();
      NotifySaveState(camera->GetUix());
      break;
    case 6:
      if (detector) detector->Disable();
      NotifySaveState(camera->GetUix());
      break;
    case 7:
    case 8:
    case 9:
    case 10:
      // Codes 7 to 10 become moves 0 to 3, so 9 gives 2.
      camera->PtzMove(code - 7);
      break;
    case 11:
      if (camera->IsRecording()) {
        camera->StopRecord();
        NotifySaveState(camera->GetUix());
      } else {
        startRecording();
      }
      break;
    case 12:
      if (detector) {
        if (detector->IsEnabled())
          detector->Disable();
        else
          detector->Enable();
      }
      NotifySaveState(camera->GetUix());
      break;
    case 13:
      // The same request that GetCameraOptions reports as SupportsReboot.
      if (camera->SupportsRequest(0)) SendCameraRequest(0);
      break;
    case 18:
      if (detector) detector->Disable();
      camera->StopRecord();
      break;
    case 19:
      camera->StopRecord();
      if (detector) detector->Enable();
      break;
    // Codes 20 to 22 set the motion flag first because startRecording reads it. 20 records on
    // motion, 21 records with the detector off, and 22 records without waiting for motion while
    // the detector keeps running.
    case 20:
      camera->SetRecordOnMotion(true);
      if (detector) detector->Enable();
      startRecording();
      break;
    case 21:
      camera->SetRecordOnMotion(false);
      if (detector) detector->Disable();
      startRecording();
      break;
    case 22:
      camera->SetRecordOnMotion(false);
      if (detector) detector->Enable();
      startRecording();
      break;
    default:
      break;
  }
}

// ---- Status and settings records ------------------------------------------------------------

void TVideoSource::GetCameraOptions(int32_t uix, TCameraStatusRec& record) {
  // Cleared before the search, so an unknown uix does not leave the data of an earlier camera in
  // the record.
  record.Clear();
  TCommonCamera* camera = FindCameraByUix(uix);
  if (camera == nullptr) return;
  auto detector = camera->GetMotionDetector();
  record.Valid = true;
  record.Uix = camera->GetUix();
  record.Active = IsCameraActive(uix);
  record.Recording = camera->IsRecording();
  record.RecordOnMotion = camera->GetRecordOnMotion();
  record.HasDetector = detector != nullptr;
  record.DetectorEnabled = detector && detector->IsEnabled();
  // Stricter than IsDetecting below, which is passed on as the camera gives it.
  record.DetectorDetecting = record.DetectorEnabled && camera->IsDetecting();
  record.SupportsRequest2 = camera->SupportsRequest(2);
  record.SupportsRequest3 = camera->SupportsRequest(3);
  record.SupportsRequest4 = camera->SupportsRequest(4);
  record.SupportsReboot = camera->SupportsRequest(0);
  record.EntryExitDelay = camera->GetEntryExitDelay();
  record.HasPtz = camera->HasPtz();
  record.ZoneMask = camera->GetZones();
  record.Name = camera->GetName();
  record.HasFormats = camera->HasFormats();
  record.UseHelper = camera->GetUseHelper();
  record.PollInterval = GetCameraInterval(uix);
  record.Preview = camera->GetPreview();
  if (detector) {
    record.Threshold = detector->GetThreshold();
    record.Tolerance = detector->GetTolerance();
    record.MinBrightness = detector->GetMinBrightness();
    record.AreaEnabled = detector->GetAreaEnabled();
    detector->GetArea(record.Area, record.AreaReferenceWidth, record.AreaReferenceHeight);
  }
  record.SupportsPreview = camera->SupportsPreview();
  record.IsDetecting = camera->IsDetecting();
  record.FullId = camera->GetFullId();
  record.Title = camera->GetTitle();
  record.StatusIcon = camera->GetStatus();
}

// The camera part and the detector part are applied independently, each under its own flag. An
// unknown uix changes nothing.
void TVideoSource::SetCameraOptions(int32_t uix, const TCameraSettingsRec& record) {
  TCommonCamera* camera = FindCameraByUix(uix);
  if (camera == nullptr) return;
  if (record.ApplyCamera) {
    camera->SetRecordOnMotion(record.RecordOnMotion);
    camera->SetEntryExitDelay(record.EntryExitDelay);
    camera->SetName(record.Name);
    camera->SetUseHelper(record.UseHelper);
    // The record may come from a remote console: the interval is kept to what a
    // capture timer can sensibly run with.
    SetInterval(ClampInt(record.PollInterval, kVdsMinInterval, kVdsMaxInterval));
    camera->SetPreview(record.Preview);
    camera->SetZones(record.ZoneMask);
  }
  if (record.ApplyDetector) {
    // Settings can arrive before there is a detector, so one is created; it is fetched again below
    // in case none came of it.
    if (!camera->GetMotionDetector()) camera->CreateMotionDetector(TMotionDetector::kGridMode);
    if (auto detector = camera->GetMotionDetector()) {
      detector->SetThreshold(record.Threshold);
      detector->SetTolerance(record.Tolerance);
      detector->SetMinBrightness(record.MinBrightness);
      detector->SetAreaEnabled(record.AreaEnabled);
      detector->SetArea(record.Area, record.AreaReferenceWidth, record.AreaReferenceHeight);
    }
  }
}

// ---- Fields --------------------------------------------------------------------------------

int32_t TVideoSource::GetInterval() {
  TLockGuard guard(lock_);
  return interval_;
}

// Scales the interval by the poll factor, with halves going to the even number: 25 ms at 0.5 is
// 12.5 and gives 12, 35 ms gives 18. ThreadExecute calls this with lock_ already held, so the lock
// must allow the same thread to enter twice.
int32_t TVideoSource::GetPollInterval() {
  TLockGuard guard(lock_);
  return static_cast<int32_t>(RoundHalfEven(static_cast<long double>(interval_) * pollFactor_));
}

void TVideoSource::SetInterval(int32_t ms) {
  bool restartTimer;
  {
    TLockGuard guard(lock_);
    interval_ = ms;
    restartTimer = timerRunning_;
  }
  // Setting a timer under the same id replaces the running one. A polling thread needs no such
  // step, as it reads the interval on each pass.
  if (restartTimer) SetTimer(GetWindowHandle(), kVdsPollTimer, static_cast<uint32_t>(IMax(ms, 1)));
}

void TVideoSource::SetPollFactor(double factor) {
  TLockGuard guard(lock_);
  pollFactor_ = factor;
}

double TVideoSource::GetPollFactor() {
  TLockGuard guard(lock_);
  return pollFactor_;
}

// For display, with a substitute text for an unnamed source. GetStoredName returns the bare name,
// which may be empty.
std::string TVideoSource::GetName() {
  TLockGuard guard(lock_);
  return name_.empty() ? GetVtsLangText(VTSLANG_VS_UNKNOWNVIDEOSOURCE) : name_;
}

void TVideoSource::SetName(const std::string& name) {
  TLockGuard guard(lock_);
  name_ = name;
}

std::string TVideoSource::GetStoredName() {
  TLockGuard guard(lock_);
  return name_;
}

std::string TVideoSource::GetNumberText() {
  TLockGuard guard(lock_);
  return numberText_;
}

void TVideoSource::SetNumberText(const std::string& text) {
  TLockGuard guard(lock_);
  numberText_ = text;
}

std::string TVideoSource::GetCameraText(TCommonCamera* camera) { return Digits8(camera->GetUix()); }

// The manager is called directly on the main thread; from elsewhere the uix travels in the message
// and HandleMessage makes the same call.
void TVideoSource::NotifySaveState(int32_t uix) {
  TVideoSourceManager* manager = Manager();
  if (manager == nullptr) return;
  if (MessageLoop::IsMainThread())
    manager->NotifySaveState(this, uix);
  else
    PostMessage(GetWindowHandle(), WM_VDS_SAVESTATE, 0, uix);
}

void TVideoSource::SetTerminating() {
  TLockGuard guard(lock_);
  terminating_ = true;
}

bool TVideoSource::IsTerminating() {
  TLockGuard guard(lock_);
  return terminating_;
}

bool TVideoSource::IsDetached() {
  TLockGuard guard(lock_);
  return detached_;
}

void TVideoSource::SetStateCallback(TVideoSourceStateCallback callback) {
  TLockGuard guard(lock_);
  stateCallback_ = std::move(callback);
}

void TVideoSource::SetTreeNode(void* node) {
  TLockGuard guard(lock_);
  treeNode_ = node;
}

void* TVideoSource::GetTreeNode() {
  TLockGuard guard(lock_);
  return treeNode_;
}

int64_t TVideoSource::GetHeartbeat() {
  TLockGuard guard(lock_);
  return heartbeat_;
}

// Each call puts off the moment at which Watchdog gives the source up.
void TVideoSource::SetHeartbeat(int64_t ms) {
  TLockGuard guard(lock_);
  heartbeat_ = ms;
}

int64_t TVideoSource::GetStartTime() {
  TLockGuard guard(lock_);
  return startTime_;
}

// Read when a stop begins to wait, so it does not change a wait already under way.
void TVideoSource::SetThreadStopWaitMs(int32_t ms) {
  TLockGuard guard(lock_);
  threadStopWaitMs_ = ms;
}

// ---- The source record ---------------------------------------------------------------------

void TVideoSource::LoadFromStream(TStream& stream) {
  std::string name;
  try {
    name = ReadStr(stream);
  } catch (const Exception&) {
    throw Exception(GetVtsLangText(VTSLANG_VS_STREAMREADERROR));
  }
  const int32_t interval = ReadInt32(stream);
  SkipZeros(stream, 3);
  TLockGuard guard(lock_);
  name_ = name;
  // A stored 0 stands for a fixed default and not for polling without pause.
  interval_ = interval == 0 ? kVdsStoredZeroInterval : interval;
}

// The order of the writes is the format and must match LoadFromStream. The bare name is stored,
// not the substitute from GetName, and the values are copied first so that no stream is written
// under the lock.
void TVideoSource::SaveToStream(TStream& stream) {
  const uint8_t kind = GetSourceKind();
  std::string name;
  int32_t interval;
  {
    TLockGuard guard(lock_);
    name = name_;
    interval = interval_;
  }
  WriteBuf(stream, &kind, 1);
  WriteStr(stream, name);
  WriteInt32(stream, interval);
  WriteZeros(stream, 3);
}

}  // namespace vistrel
