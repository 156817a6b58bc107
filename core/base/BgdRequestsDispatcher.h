#pragma once
// Background request dispatchers: a named queue of work items with one worker
// thread. Work that must not block the main thread or a capture thread is wrapped
// in a TBgdRequest and runs on the worker, one request at a time in the order of
// arrival; descendants supply the work (Execute). At most 99 requests wait.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "core/base/LogCallback.h"
#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Sync.h"
#include "core/platform/Thread.h"

namespace vistrel {

class TBgdRequest;
class TBgdRequestsDispatcher;

// The most requests that wait in a queue.
constexpr int kBgdMaxQueuedRequests = 99;

// Base of every request payload; knows the request that carries it.
class TBgdRequestData {
 public:
  virtual ~TBgdRequestData() = default;
  TBgdRequest* Request() const { return request_; }

 private:
  friend class TBgdRequest;
  TBgdRequest* request_ = nullptr;
};

// A completion callback: a method of an owner object, like a method pointer it is
// compared by code and owner (so cancelling one window's requests leaves those of
// another instance of the same window alone).
class TBgdRequestCallback {
 public:
  using Function = std::function<void(TBgdRequestData* data, TBgdRequest* request)>;

  TBgdRequestCallback() = default;
  template <class C>
  TBgdRequestCallback(C* owner, void (C::*method)(TBgdRequestData*, TBgdRequest*))
      : owner_(owner),
        type_(typeid(C)),
        fn_([owner, method](TBgdRequestData* d, TBgdRequest* r) { (owner->*method)(d, r); }) {
    static_assert(sizeof(method) <= sizeof(code_), "method pointer too large");
    std::memcpy(code_.data(), &method, sizeof(method));
  }
  // Any function, identified by an owner and a code address of the caller's choice.
  TBgdRequestCallback(const void* owner, const void* code, Function fn)
      : owner_(owner), type_(typeid(void)), fn_(std::move(fn)) {
    std::memcpy(code_.data(), &code, sizeof(code));
  }

  explicit operator bool() const { return static_cast<bool>(fn_); }
  void operator()(TBgdRequestData* data, TBgdRequest* request) const { fn_(data, request); }
  const void* Owner() const { return owner_; }
  // Same code: the same method (or code address), whatever the owner.
  bool SameCode(const TBgdRequestCallback& other) const {
    return static_cast<bool>(fn_) == static_cast<bool>(other.fn_) && type_ == other.type_ && code_ == other.code_;
  }
  // Same code and same owner.
  bool operator==(const TBgdRequestCallback& other) const { return SameCode(other) && owner_ == other.owner_; }

 private:
  const void* owner_ = nullptr;
  std::type_index type_{typeid(void)};
  std::array<unsigned char, 2 * sizeof(void*)> code_{};
  Function fn_;
};

// A queued piece of work. It belongs to its dispatcher from its creation: the
// worker frees it after it has run and after its completion callback and message.
// Every accessor takes the request's own lock, so the work, its creator and the
// completion code may use it at the same time.
class TBgdRequest {
 public:
  // Builds the request and queues it (see TBgdRequestsDispatcher::Enqueue). With
  // ownsData the payload is freed with the request. The completion (callback, then
  // `messageNumber` sent to `window` with the request as word parameter, when
  // messageNumber is not 0) follows the work. False when the request was dropped
  // at once (its submitter is told through the completion, see IsDropped).
  // `prepare` sets further fields (text, no completion) before the request is
  // queued: once queued it may run and be freed at any moment.
  static bool Create(TBgdRequestsDispatcher& dispatcher, int32_t kind, TBgdRequestData* data, uint32_t messageNumber,
                     HWND window, TBgdRequestCallback callback, bool ownsData, bool flag,
                     const std::function<void(TBgdRequest&)>& prepare = {});

  TBgdRequest(const TBgdRequest&) = delete;
  TBgdRequest& operator=(const TBgdRequest&) = delete;

  int32_t GetKind() const;
  void SetKind(int32_t kind);  // 0 = cancelled
  TBgdRequestData* GetData() const;
  bool GetFlag() const;
  std::string GetText() const;
  void SetText(const std::string& text);
  std::string GetResultText() const;
  void SetResultText(const std::string& text);
  int32_t GetProgress() const;
  void SetProgress(int32_t progress);
  bool IsDone() const;
  void SetDone(bool done);
  TBgdRequestCallback GetCallback() const;
  void SetCallback(TBgdRequestCallback callback);
  uint32_t GetMessageNumber() const;
  void SetMessageNumber(uint32_t messageNumber);
  HWND GetWindow() const;
  bool GetNoCompletion() const;
  void SetNoCompletion(bool on);
  bool GetOwnsData() const;
  void SetOwnsData(bool on);
  // True when the request was dropped because the dispatcher was overloaded: it
  // completes without having run (progress stays as it was).
  bool IsDropped() const;
  TBgdRequestsDispatcher& Dispatcher() const { return dispatcher_; }

 private:
  friend class TBgdRequestsDispatcher;
  friend struct std::default_delete<TBgdRequest>;
  // Only the dispatcher frees a request; an owned payload goes with it.
  ~TBgdRequest();
  TBgdRequest(TBgdRequestsDispatcher& dispatcher, int32_t kind, TBgdRequestData* data, uint32_t messageNumber,
              HWND window, TBgdRequestCallback callback, bool ownsData, bool flag);
  void SetDropped();

  mutable TCriticalSection lock_;
  TBgdRequestsDispatcher& dispatcher_;
  int32_t kind_;
  TBgdRequestData* data_;
  bool ownsData_;
  TBgdRequestCallback callback_;
  HWND window_;
  uint32_t messageNumber_;
  bool flag_;
  bool noCompletion_ = false;
  bool done_ = false;
  int32_t progress_ = 0;
  std::string text_;
  std::string resultText_;
  bool dropped_ = false;
};

// What wakes an idle worker: a request queued or a stop. Shared by the dispatcher and
// its worker, so that the worker can sleep without holding the dispatcher.
struct TBgdWakeSignal {
  std::mutex lock;
  std::condition_variable cond;
  bool pending = false;
  int64_t wakeUps = 0;  // rounds the worker began after a sleep

  void Notify() {
    std::lock_guard<std::mutex> g(lock);
    pending = true;
    cond.notify_all();
  }
};

// The worker thread of a dispatcher. It holds the dispatcher only while it works on
// the queue, so a dispatcher whose owner lets go of it ends its worker. An idle
// worker sleeps until a request is queued: nothing polls.
class TBackgroundThread : public TThread {
 public:
  TBackgroundThread(std::weak_ptr<TBgdRequestsDispatcher> dispatcher, std::shared_ptr<TBgdWakeSignal> wake);

 protected:
  void Execute() override;
  void WakeUp() override { wake_->Notify(); }

 private:
  std::weak_ptr<TBgdRequestsDispatcher> dispatcher_;
  std::shared_ptr<TBgdWakeSignal> wake_;
};

using TBgdIdleCallback = std::function<void(TBgdRequestsDispatcher& dispatcher)>;

// A dispatcher must be owned by a std::shared_ptr (std::make_shared of the
// descendant): its worker holds it while a request runs, so a worker that outlives
// a stop never uses a freed dispatcher. An owner stops it (Shutdown or StopThread)
// before letting it go, so that no Execute of a half-destroyed descendant runs.
class TBgdRequestsDispatcher : public std::enable_shared_from_this<TBgdRequestsDispatcher> {
 public:
  // The clock measures the stop limit, which is a parameter so that tests need not
  // wait 10 s for it.
  TBgdRequestsDispatcher(const std::string& name, TCameraLogCallback log, void* ownerData, Clock& clock = RealClock(),
                         int stopTimeoutMs = kThreadStopTimeoutMs);
  // Stops the worker as StopThread does and frees the requests left in the queue.
  virtual ~TBgdRequestsDispatcher();
  TBgdRequestsDispatcher(const TBgdRequestsDispatcher&) = delete;
  TBgdRequestsDispatcher& operator=(const TBgdRequestsDispatcher&) = delete;

  // Every queued request whose completion callback has the same code and owner gets
  // kind 0, no callback and no message: the worker frees it without notification.
  void CancelByCallback(const TBgdRequestCallback& callback);
  // The worker ends when the queue is drained instead of polling on.
  void SetExitWhenIdle(bool on);
  // No new worker starts and Log is silent; the worker is stopped.
  void Shutdown();
  bool IsShutDown() const;
  // Stops the worker: empties the queue (the requests are dropped without running
  // and without notification) and waits up to the stop limit, dispatching messages
  // on the main thread. Called from the worker itself it does not wait.
  void StopThread();
  void Lock() const { lock_.lock(); }
  void Unlock() const { lock_.unlock(); }
  // The requests waiting, the one running included.
  int GetQueueCount() const;
  void AddIdleCallback(TBgdIdleCallback callback);
  // "[" + name + "]", or "" for an empty name.
  const std::string& StoredName() const { return storedName_; }
  bool WorkerRunning() const;
  // Times a worker woke from its sleep to look at the queue (tests count them: an
  // idle dispatcher does not wake).
  int64_t WakeUps() const;

 protected:
  // Calls the log callback unless the dispatcher is shut down.
  virtual void Log(const std::string& text, TCameraLogAdvancedInfo kind);
  // The work of one request.
  virtual void Execute(TBgdRequest& request) = 0;
  virtual std::shared_ptr<TThread> CreateThread();
  // -1: below normal.
  virtual int GetThreadPriority();
  virtual void OnOverload() {}

 private:
  friend class TBgdRequest;
  friend class TBackgroundThread;
  using RequestPtr = std::unique_ptr<TBgdRequest>;

  bool Enqueue(TBgdRequest* request);
  // Completes the requests dropped on an overload, so that their submitters know.
  void NotifyDropped(std::vector<RequestPtr>& dropped);
  // Starts a worker unless one runs, an overload is being handled or the dispatcher
  // is shut down; with onlyWhenQueued only when requests wait.
  void StartWorker(bool onlyWhenQueued = false);
  // Stops the worker; with dropQueue the waiting requests are freed first.
  void StopWorker(bool dropQueue);
  void ProcessQueue(TThread& thread);
  void Complete(TBgdRequest& request);

  mutable TCriticalSection lock_;
  Clock& clock_;
  const int stopTimeoutMs_;
  std::deque<RequestPtr> queue_;
  TBgdRequest* running_ = nullptr;
  std::string storedName_;
  std::shared_ptr<TThread> worker_;
  bool shutDown_ = false;
  bool overload_ = false;
  bool exitWhenIdle_ = false;
  TCameraLogCallback log_;
  [[maybe_unused]] void* ownerData_;
  std::vector<TBgdIdleCallback> idleCallbacks_;
  const std::shared_ptr<TBgdWakeSignal> wake_ = std::make_shared<TBgdWakeSignal>();
};

}  // namespace vistrel
