#include "core/base/BgdRequestsDispatcher.h"

#include "core/base/MessageWait.h"
#include "core/base/VtsLangResource.h"
#include "core/platform/Errors.h"

namespace vistrel {

namespace {

// Its owners log its warnings as warnings and its start and end lines as debug lines.
constexpr TCameraLogAdvancedInfo kLevelWarning = claiWarning;
constexpr TCameraLogAdvancedInfo kLevelInfo = claiDebug;

}  // namespace

// ---- Request ----------------------------------------------------------------------

TBgdRequest::TBgdRequest(TBgdRequestsDispatcher& dispatcher, int32_t kind, TBgdRequestData* data,
                         uint32_t messageNumber, HWND window, TBgdRequestCallback callback, bool ownsData, bool flag)
    : dispatcher_(dispatcher),
      kind_(kind),
      data_(data),
      ownsData_(ownsData),
      callback_(std::move(callback)),
      window_(window),
      messageNumber_(messageNumber),
      flag_(flag) {
  if (data_) data_->request_ = this;
}

TBgdRequest::~TBgdRequest() {
  if (ownsData_) delete data_;
}

bool TBgdRequest::Create(TBgdRequestsDispatcher& dispatcher, int32_t kind, TBgdRequestData* data,
                         uint32_t messageNumber, HWND window, TBgdRequestCallback callback, bool ownsData, bool flag,
                         const std::function<void(TBgdRequest&)>& prepare) {
  std::unique_ptr<TBgdRequest> request(
      new TBgdRequest(dispatcher, kind, data, messageNumber, window, std::move(callback), ownsData, flag));
  if (prepare) prepare(*request);
  return dispatcher.Enqueue(request.release());
}

int32_t TBgdRequest::GetKind() const {
  TLockGuard guard(lock_);
  return kind_;
}
void TBgdRequest::SetKind(int32_t kind) {
  TLockGuard guard(lock_);
  kind_ = kind;
}
TBgdRequestData* TBgdRequest::GetData() const {
  TLockGuard guard(lock_);
  return data_;
}
bool TBgdRequest::GetFlag() const {
  TLockGuard guard(lock_);
  return flag_;
}
std::string TBgdRequest::GetText() const {
  TLockGuard guard(lock_);
  return text_;
}
void TBgdRequest::SetText(const std::string& text) {
  TLockGuard guard(lock_);
  text_ = text;
}
std::string TBgdRequest::GetResultText() const {
  TLockGuard guard(lock_);
  return resultText_;
}
void TBgdRequest::SetResultText(const std::string& text) {
  TLockGuard guard(lock_);
  resultText_ = text;
}
int32_t TBgdRequest::GetProgress() const {
  TLockGuard guard(lock_);
  return progress_;
}
void TBgdRequest::SetProgress(int32_t progress) {
  TLockGuard guard(lock_);
  progress_ = progress;
}
bool TBgdRequest::IsDone() const {
  TLockGuard guard(lock_);
  return done_;
}
void TBgdRequest::SetDone(bool done) {
  TLockGuard guard(lock_);
  done_ = done;
}
TBgdRequestCallback TBgdRequest::GetCallback() const {
  TLockGuard guard(lock_);
  return callback_;
}
void TBgdRequest::SetCallback(TBgdRequestCallback callback) {
  TLockGuard guard(lock_);
  callback_ = std::move(callback);
}
uint32_t TBgdRequest::GetMessageNumber() const {
  TLockGuard guard(lock_);
  return messageNumber_;
}
void TBgdRequest::SetMessageNumber(uint32_t messageNumber) {
  TLockGuard guard(lock_);
  messageNumber_ = messageNumber;
}
HWND TBgdRequest::GetWindow() const {
  TLockGuard guard(lock_);
  return window_;
}
bool TBgdRequest::GetNoCompletion() const {
  TLockGuard guard(lock_);
  return noCompletion_;
}
void TBgdRequest::SetNoCompletion(bool on) {
  TLockGuard guard(lock_);
  noCompletion_ = on;
}
bool TBgdRequest::GetOwnsData() const {
  TLockGuard guard(lock_);
  return ownsData_;
}
void TBgdRequest::SetOwnsData(bool on) {
  TLockGuard guard(lock_);
  ownsData_ = on;
}
bool TBgdRequest::IsDropped() const {
  TLockGuard guard(lock_);
  return dropped_;
}
void TBgdRequest::SetDropped() {
  TLockGuard guard(lock_);
  dropped_ = true;
}

// ---- Worker -------------------------------------------------------------------------

TBackgroundThread::TBackgroundThread(std::weak_ptr<TBgdRequestsDispatcher> dispatcher,
                                     std::shared_ptr<TBgdWakeSignal> wake)
    : TThread("BgdWorker"), dispatcher_(std::move(dispatcher)), wake_(std::move(wake)) {}

void TBackgroundThread::Execute() {
  std::string name;
  {
    auto d = dispatcher_.lock();
    if (!d) return;
    // Windows priorities are steps of about five nice levels; -1 is below normal.
    SetNice(-5 * d->GetThreadPriority());
    {
      TLockGuard guard(d->lock_);
      name = d->storedName_;
    }
    d->Log(name + " - " + GetVtsLangText(VTSLANG_BGDSERVER_STARTED), kLevelInfo);
  }
  for (;;) {
    {
      // A request queued from here on wakes the sleep below.
      std::lock_guard<std::mutex> g(wake_->lock);
      wake_->pending = false;
    }
    // The dispatcher is held only for one round of work, never across the sleep.
    auto d = dispatcher_.lock();
    if (!d) return;  // its owner let it go: nobody is left to log to
    {
      TLockGuard guard(d->lock_);
      if (Terminated()) break;
    }
    try {
      d->ProcessQueue(*this);
    } catch (...) {
      d->Log("[" + name + "] - " + ExceptionMessage(std::current_exception()), kLevelWarning);
      {
        // Give up the reference at once, so that the next request starts a worker.
        TLockGuard guard(d->lock_);
        if (d->worker_.get() == this) d->worker_.reset();
      }
      d.reset();
      SleepUnlessTerminated(100);
      break;
    }
    {
      // Deciding to end when idle and giving up the reference happen under one
      // lock, so a request queued meanwhile either is seen here or starts a worker.
      TLockGuard guard(d->lock_);
      if (d->exitWhenIdle_ && d->queue_.empty() && !Terminated()) {
        if (d->worker_.get() == this) d->worker_.reset();
        break;
      }
    }
    d.reset();
    // Asleep until a request is queued or the worker is stopped.
    std::unique_lock<std::mutex> g(wake_->lock);
    wake_->cond.wait(g, [&] { return wake_->pending || Terminated(); });
    ++wake_->wakeUps;
  }
  auto d = dispatcher_.lock();
  if (!d) return;
  {
    TLockGuard guard(d->lock_);
    if (d->worker_.get() == this) d->worker_.reset();
  }
  d->Log(name + " - " + GetVtsLangText(VTSLANG_BGDSERVER_DONE), kLevelInfo);
  // Requests queued after the stop found this worker still winding down and started
  // none; without a new one they would wait for the next request to arrive.
  if (Terminated()) d->StartWorker(true);
}

// ---- Dispatcher ---------------------------------------------------------------------

TBgdRequestsDispatcher::TBgdRequestsDispatcher(const std::string& name, TCameraLogCallback log, void* ownerData,
                                               Clock& clock, int stopTimeoutMs)
    : clock_(clock),
      stopTimeoutMs_(stopTimeoutMs),
      storedName_(name.empty() ? "" : "[" + name + "]"),
      log_(std::move(log)),
      ownerData_(ownerData) {}

TBgdRequestsDispatcher::~TBgdRequestsDispatcher() {
  StopWorker(true);
  TLockGuard guard(lock_);
  queue_.clear();
}

void TBgdRequestsDispatcher::Log(const std::string& text, TCameraLogAdvancedInfo kind) {
  TCameraLogCallback log;
  {
    TLockGuard guard(lock_);
    if (shutDown_) return;
    log = log_;
  }
  if (!log) return;
  try {
    log(nullptr, text, kind);
  } catch (...) {
    // A failing log sink must not stop the work.
  }
}

std::shared_ptr<TThread> TBgdRequestsDispatcher::CreateThread() {
  return std::make_shared<TBackgroundThread>(weak_from_this(), wake_);
}

int TBgdRequestsDispatcher::GetThreadPriority() { return -1; }

bool TBgdRequestsDispatcher::Enqueue(TBgdRequest* request) {
  RequestPtr owned(request);
  std::vector<RequestPtr> dropped;
  bool triggered = false;
  bool queued = false;
  {
    TLockGuard guard(lock_);
    const size_t count = queue_.size() + (running_ ? 1 : 0);
    if (count < static_cast<size_t>(kBgdMaxQueuedRequests)) {
      // While an overload is handled the queue fills again for the restarted worker.
      queue_.push_back(std::move(owned));
      queued = true;
    } else if (!overload_) {
      // The queue is full: the waiting requests are dropped, the worker restarted,
      // and the request that arrived waits for the new worker.
      overload_ = true;
      triggered = true;
      for (auto& r : queue_) dropped.push_back(std::move(r));
      queue_.clear();
      queue_.push_back(std::move(owned));
      queued = true;
    } else {
      dropped.push_back(std::move(owned));
    }
  }
  if (triggered) {
    StopWorker(false);
    NotifyDropped(dropped);
    try {
      OnOverload();
    } catch (...) {
      Log(ExceptionMessage(std::current_exception()), kLevelWarning);
    }
    Log(GetVtsLangText(VTSLANG_BGDSERVER_OVERLOAD), kLevelWarning);
    {
      TLockGuard guard(lock_);
      overload_ = false;
    }
  } else {
    NotifyDropped(dropped);
  }
  if (queued) wake_->Notify();
  StartWorker();
  return queued;
}

void TBgdRequestsDispatcher::NotifyDropped(std::vector<RequestPtr>& dropped) {
  for (RequestPtr& request : dropped) {
    request->SetDropped();
    if (request->GetKind() == 0) continue;  // cancelled: nobody waits for it
    try {
      Complete(*request);
    } catch (...) {
      Log("[" + storedName_ + "] - " + ExceptionMessage(std::current_exception()), kLevelWarning);
    }
  }
  dropped.clear();
}

void TBgdRequestsDispatcher::StartWorker(bool onlyWhenQueued) {
  TLockGuard guard(lock_);
  if (shutDown_ || overload_ || worker_) return;
  if (onlyWhenQueued && queue_.empty()) return;
  worker_ = CreateThread();
  worker_->Start();
}

void TBgdRequestsDispatcher::StopWorker(bool dropQueue) {
  std::shared_ptr<TThread> t;
  std::deque<RequestPtr> drop;
  {
    TLockGuard guard(lock_);
    t = worker_;
    if (dropQueue) drop.swap(queue_);
    if (t) t->Terminate();
  }
  drop.clear();  // dropped without running and without notification; payload destructors run unlocked
  if (!t) return;
  // Stopped from its own worker (by the work, a completion callback or the last
  // owner letting go): the worker ends after this round; it cannot wait for itself.
  if (t->IsCurrent()) return;
  if (WaitDispatching(
          clock_, [&] { return t->Finished(); }, stopTimeoutMs_)) {
    t->WaitFor(kThreadStopTimeoutMs);  // only the return of the body is left: join it
    return;
  }
  {
    TLockGuard guard(lock_);
    if (worker_ == t) {
      worker_.reset();
      running_ = nullptr;  // the abandoned worker finishes and frees its request alone
    }
  }
  // Linux cannot kill a thread safely: it is left to end on its own. It holds the
  // dispatcher while it works, and takes no further request once stopped.
  Log(GetVtsLangText(VTSLANG_BGDSERVER_THREADTERMINATED) + " " + storedName_, kLevelWarning);
}

void TBgdRequestsDispatcher::ProcessQueue(TThread& thread) {
  for (;;) {
    RequestPtr request;
    {
      TLockGuard guard(lock_);
      // A stopped worker takes no further request: a new worker may own the queue.
      if (thread.Terminated() || queue_.empty()) break;
      request = std::move(queue_.front());
      queue_.pop_front();
      running_ = request.get();
    }
    struct RunningReset {
      TBgdRequestsDispatcher& d;
      TBgdRequest* r;
      ~RunningReset() {
        TLockGuard guard(d.lock_);
        if (d.running_ == r) d.running_ = nullptr;
      }
    } runningReset{*this, request.get()};
    const int32_t kind = request->GetKind();
    if (kind == 0) continue;  // cancelled: freed without running and without notification
    try {
      Execute(*request);
    } catch (...) {
      Log(GetVtsLangText(VTSLANG_BGDSERVER_REQUESTERROR) + " " + std::to_string(kind) + ": " +
              ExceptionMessage(std::current_exception()),
          kLevelWarning);
    }
    request->SetProgress(100);
    Complete(*request);
  }
  {
    TLockGuard guard(lock_);
    if (!queue_.empty()) return;
  }
  for (size_t i = 0;; ++i) {
    TBgdIdleCallback callback;
    {
      TLockGuard guard(lock_);
      if (i >= idleCallbacks_.size()) break;
      callback = idleCallbacks_[i];
    }
    if (callback) callback(*this);
  }
}

void TBgdRequestsDispatcher::Complete(TBgdRequest& request) {
  if (request.GetNoCompletion()) {
    if (!request.GetOwnsData()) request.SetOwnsData(true);
    return;
  }
  const TBgdRequestCallback callback = request.GetCallback();
  if (callback) callback(request.GetData(), &request);
  const uint32_t message = request.GetMessageNumber();
  if (message == 0) return;
  const HWND window = request.GetWindow();
  if (IsWindow(window)) {
    SendMessage(window, message, reinterpret_cast<uintptr_t>(&request));
  } else if (!callback) {
    // Nobody is left to take the payload over: it goes with the request.
    request.SetOwnsData(true);
  }
}

void TBgdRequestsDispatcher::CancelByCallback(const TBgdRequestCallback& callback) {
  TLockGuard guard(lock_);
  for (RequestPtr& request : queue_) {
    if (request->GetCallback() == callback) {
      request->SetKind(0);
      request->SetCallback({});
      request->SetMessageNumber(0);
    }
  }
}

void TBgdRequestsDispatcher::SetExitWhenIdle(bool on) {
  TLockGuard guard(lock_);
  exitWhenIdle_ = on;
}

void TBgdRequestsDispatcher::Shutdown() {
  {
    TLockGuard guard(lock_);
    shutDown_ = true;
  }
  StopWorker(true);
}

bool TBgdRequestsDispatcher::IsShutDown() const {
  TLockGuard guard(lock_);
  return shutDown_;
}

void TBgdRequestsDispatcher::StopThread() { StopWorker(true); }

int TBgdRequestsDispatcher::GetQueueCount() const {
  TLockGuard guard(lock_);
  return static_cast<int>(queue_.size()) + (running_ ? 1 : 0);
}

void TBgdRequestsDispatcher::AddIdleCallback(TBgdIdleCallback callback) {
  TLockGuard guard(lock_);
  idleCallbacks_.push_back(std::move(callback));
}

int64_t TBgdRequestsDispatcher::WakeUps() const {
  std::lock_guard<std::mutex> g(wake_->lock);
  return wake_->wakeUps;
}

bool TBgdRequestsDispatcher::WorkerRunning() const {
  TLockGuard guard(lock_);
  return worker_ != nullptr;
}

}  // namespace vistrel
