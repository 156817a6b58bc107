#include "core/platform/MessageLoop.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/platform/Clock.h"
#include "core/platform/Errors.h"
#include "core/platform/PlatformLog.h"

namespace vistrel {

namespace {

// Windows raises shorter timer intervals to this minimum.
constexpr uint32_t kMinTimerMs = 10;

struct LoopState;

// A send from another thread: the sender waits until `done`.
struct SendRecord {
  TMessage msg;
  intptr_t result = 0;
  bool done = false;
  std::shared_ptr<LoopState> sender;  // woken when done; null for a thread without a loop
  std::condition_variable cond;       // for a sender without a loop
};

struct TimerEntry {
  uint32_t interval = 0;
  int64_t due = 0;
};

// What other threads may touch of a loop. Kept by shared_ptr so that a poster never
// writes to the descriptors of a loop whose thread has ended.
struct LoopState {
  int epollFd = -1;  // holds eventFd and timerFd: one descriptor to wait on or to watch from Qt
  int eventFd = -1;
  int timerFd = -1;
  bool alive = true;
  std::deque<TMessage> posted;
  std::deque<std::shared_ptr<SendRecord>> sends;
  std::map<std::pair<HWND, uintptr_t>, TimerEntry> timers;
  bool quit = false;
  int exitCode = 0;
  // Times the loop's thread came back from blocking (for tests of an idle loop).
  std::atomic<uint64_t> wakeUps{0};

  LoopState() {
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (epollFd < 0 || eventFd < 0 || timerFd < 0) {
      int e = errno;
      CloseAll();
      throw EOSError(e, "Message loop");
    }
    for (int fd : {eventFd, timerFd}) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int e = errno;
        CloseAll();
        throw EOSError(e, "Message loop");
      }
    }
  }
  ~LoopState() { CloseAll(); }
  void CloseAll() {
    for (int* fd : {&epollFd, &eventFd, &timerFd})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
  }
  void Wake() const {
    uint64_t one = 1;
    ssize_t r = write(eventFd, &one, sizeof one);
    (void)r;  // EAGAIN only when the counter is already huge: it is readable anyway
  }
  void Drain() const {
    uint64_t value;
    ssize_t r = read(eventFd, &value, sizeof value);
    r = read(timerFd, &value, sizeof value);
    (void)r;
  }
  // Under the registry lock: arms the timer descriptor for the earliest due timer.
  void RearmTimersLocked() const {
    itimerspec when{};
    if (!timers.empty()) {
      int64_t due = std::numeric_limits<int64_t>::max();
      for (const auto& [key, t] : timers) due = std::min(due, t.due);
      due = std::max<int64_t>(due, 1);  // a zero time would disarm
      when.it_value.tv_sec = due / 1000;
      when.it_value.tv_nsec = (due % 1000) * 1000000;
    }
    timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &when, nullptr);
  }
};

struct TargetEntry {
  std::shared_ptr<MessageHandler> handler;
  std::shared_ptr<LoopState> loop;
};

// Every target and every loop queue is guarded by one lock; handlers and payload
// destructors always run outside it.
struct Registry {
  std::mutex mutex;
  std::unordered_map<HWND, TargetEntry> targets;
  HWND last = 0;
};

Registry& Reg() {
  // Never destroyed: loops of threads that end during exit still unregister here.
  static Registry* registry = new Registry;
  return *registry;
}

// The predicate waits in progress, so that a writer who does not know who waits can
// wake them all (WakeWaiters). A loop waits at most once per nesting level; foreign
// waiters (threads waiting on another thread's loop) sleep on the condition instead.
struct Waiters {
  std::mutex mutex;
  std::condition_variable foreign;
  std::vector<std::shared_ptr<LoopState>> loops;
  uint64_t generation = 0;  // changes on every WakeWaiters, for the foreign waiters
  std::atomic<int> count{0};
};

Waiters& Waiting() {
  static Waiters* waiters = new Waiters;  // never destroyed, as the registry
  return *waiters;
}

void WakeAllWaiters() {
  Waiters& w = Waiting();
  if (w.count.load() == 0) return;
  std::vector<std::shared_ptr<LoopState>> loops;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    ++w.generation;
    loops = w.loops;
  }
  w.foreign.notify_all();
  for (const auto& loop : loops) loop->Wake();
}

// Registers a predicate wait for its duration.
class WaitScope {
 public:
  explicit WaitScope(std::shared_ptr<LoopState> loop) : loop_(std::move(loop)) {
    Waiters& w = Waiting();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (loop_) w.loops.push_back(loop_);
    ++w.count;
  }
  ~WaitScope() {
    Waiters& w = Waiting();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (loop_) {
      auto it = std::find(w.loops.begin(), w.loops.end(), loop_);
      if (it != w.loops.end()) w.loops.erase(it);
    }
    --w.count;
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  std::shared_ptr<LoopState> loop_;
};

// A thread waiting on another thread's loop (or without a loop) dispatches nothing:
// it sleeps until a wake-up of the waiters, the descriptor or the deadline.
int WaitWithoutDispatching(const std::function<bool()>& signalled, int64_t deadline, const WatchFd& watch) {
  WaitScope scope(nullptr);
  Waiters& w = Waiting();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      seen = w.generation;
    }
    if (signalled && signalled()) return WAIT_OBJECT_0;
    const int64_t now = MonotonicMs();
    if (now >= deadline) return WAIT_TIMEOUT;
    if (watch.fd >= 0) {
      // A descriptor cannot be joined to the condition: watch it directly.
      pollfd p{watch.fd, watch.events, 0};
      const int64_t left = deadline == std::numeric_limits<int64_t>::max() ? -1 : deadline - now;
      poll(&p, 1, static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max())));
      continue;
    }
    std::unique_lock<std::mutex> lock(w.mutex);
    auto changed = [&] { return w.generation != seen; };
    if (deadline == std::numeric_limits<int64_t>::max())
      w.foreign.wait(lock, changed);
    else
      w.foreign.wait_for(lock, std::chrono::milliseconds(deadline - now), changed);
  }
}

thread_local std::unique_ptr<MessageLoop> tlsLoop;
std::atomic<MessageLoop*> mainLoop{nullptr};
std::atomic<std::thread::id> mainThreadId{};

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// Releases the senders of sends that will never be handled; they get 0.
void ReleaseSends(std::vector<std::shared_ptr<SendRecord>>& records) {
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    for (auto& r : records) {
      r->result = 0;
      r->done = true;
    }
  }
  for (auto& r : records) {
    r->cond.notify_all();
    if (r->sender) r->sender->Wake();
  }
}

}  // namespace

struct MessageLoop::Impl {
  std::shared_ptr<LoopState> state;
  MessageLoop::NestedPumpHook hook;
  std::thread::id owner = std::this_thread::get_id();
  // Where handler errors of the running PumpMessages(onError) go; null = the log.
  const HandlerErrorSink* errorSink = nullptr;

  // Handlers run only on their own thread: another thread that reaches this loop
  // (through Main(), say) waits without dispatching anything.
  bool Foreign() const { return owner != std::this_thread::get_id(); }

  // Calls the handler of msg.target when the target still lives on this loop.
  intptr_t Dispatch(TMessage& msg) {
    std::shared_ptr<MessageHandler> handler;
    {
      std::lock_guard<std::mutex> lock(Reg().mutex);
      auto it = Reg().targets.find(msg.target);
      if (it == Reg().targets.end() || it->second.loop != state) return 0;
      handler = it->second.handler;
    }
    // A nested pump inside this handler reports to the log unless it names its own sink.
    const HandlerErrorSink* sink = errorSink;
    errorSink = nullptr;
    try {
      intptr_t result = (*handler)(msg);
      errorSink = sink;
      return result;
    } catch (const std::exception& e) {
      errorSink = sink;
      if (sink) {
        try {
          (*sink)(e);
          return 0;
        } catch (const std::exception& e2) {
          PlatformError(TErrorSender::Program, Operation(msg) + ": " + e2.what());
          return 0;
        } catch (...) {
        }
      }
      PlatformError(TErrorSender::Program, Operation(msg) + ": " + e.what());
    } catch (...) {
      errorSink = sink;
      PlatformError(TErrorSender::Program, Operation(msg) + ": unknown error");
    }
    return 0;
  }

  static std::string Operation(const TMessage& msg) {
    if (msg.msg == WM_TIMER) return "Timer " + std::to_string(msg.wParam);
    return "Message " + Hex(msg.msg);
  }

  // Handles every send waiting for this thread. True when one was handled.
  bool ServeSends() {
    bool any = false;
    for (;;) {
      std::shared_ptr<SendRecord> record;
      {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        if (state->sends.empty()) break;
        record = std::move(state->sends.front());
        state->sends.pop_front();
      }
      any = true;
      intptr_t result = Dispatch(record->msg);
      record->msg.payload.reset();  // freed here, where it was handled
      std::shared_ptr<LoopState> sender;
      {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        record->result = result;
        record->done = true;
        sender = record->sender;
      }
      record->cond.notify_all();
      if (sender) sender->Wake();
    }
    return any;
  }

  void RunDueTimers() {
    std::vector<std::pair<HWND, uintptr_t>> due;
    int64_t now = MonotonicMs();
    {
      std::lock_guard<std::mutex> lock(Reg().mutex);
      for (auto& [key, t] : state->timers)
        if (t.due <= now) {
          due.push_back(key);
          t.due = now + t.interval;  // one WM_TIMER per expiry, missed ones are not made up
        }
    }
    for (const auto& [hwnd, id] : due) {
      {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        if (!state->timers.count({hwnd, id})) continue;  // killed by an earlier handler
      }
      TMessage msg;
      msg.target = hwnd;
      msg.msg = WM_TIMER;
      msg.wParam = id;
      Dispatch(msg);
      ServeSends();
    }
  }

  bool Pump() {
    if (Foreign()) {
      std::lock_guard<std::mutex> lock(Reg().mutex);
      return !state->quit;
    }
    state->Drain();
    ServeSends();
    size_t count;
    {
      std::lock_guard<std::mutex> lock(Reg().mutex);
      count = state->posted.size();
    }
    // Only what was pending when we started: a handler that posts again cannot keep us here.
    for (size_t i = 0; i < count; ++i) {
      TMessage msg;
      {
        std::lock_guard<std::mutex> lock(Reg().mutex);
        if (state->posted.empty()) break;
        msg = std::move(state->posted.front());
        state->posted.pop_front();
      }
      Dispatch(msg);
      ServeSends();
    }
    RunDueTimers();
    std::lock_guard<std::mutex> lock(Reg().mutex);
    state->RearmTimersLocked();
    // Keep the descriptor readable while work is left, for loops that only watch it.
    if (!state->posted.empty() || !state->sends.empty() || state->quit) state->Wake();
    return !state->quit;
  }

  // The foreign loop's pending events, then its sleep (up to timeoutMs) in place of Block.
  void CallHook(int timeoutMs, const WatchFd& watch) {
    if (!hook) return;
    RunLoggingErrors("Nested message pump", [&] { hook(timeoutMs, watch); });
    if (timeoutMs != 0) ++state->wakeUps;
  }

  // Blocks until work is pending, the loop is woken, `watch` is ready or the deadline
  // (INT64_MAX = none) passes. Never in slices: an idle loop sleeps.
  void Block(int64_t deadline, bool sendsOnly, const WatchFd& watch) {
    {
      std::lock_guard<std::mutex> lock(Reg().mutex);
      if (!state->sends.empty()) return;
      if (!sendsOnly && (!state->posted.empty() || state->quit)) return;
    }
    int ms = -1;
    if (deadline != std::numeric_limits<int64_t>::max())
      ms = static_cast<int>(std::clamp<int64_t>(deadline - MonotonicMs(), 0, std::numeric_limits<int>::max()));
    pollfd p[2] = {{state->epollFd, POLLIN, 0}, {watch.fd, watch.events, 0}};
    poll(p, watch.fd >= 0 ? 2 : 1, ms);
    ++state->wakeUps;
  }

  int Wait(const std::function<bool()>& signalled, int timeoutMs, bool sendsOnly, const WatchFd& watch) {
    const int64_t deadline = timeoutMs < 0 ? std::numeric_limits<int64_t>::max() : MonotonicMs() + timeoutMs;
    if (Foreign()) return WaitWithoutDispatching(signalled, deadline, watch);
    WaitScope scope(state);
    for (;;) {
      if (signalled && signalled()) return WAIT_OBJECT_0;
      if (sendsOnly) {
        state->Drain();
        ServeSends();
      } else {
        bool quit = !Pump();
        if (quit) {
          CallHook(0, watch);
          return WAIT_ABANDONED;  // the quit stays pending for the outer loops
        }
      }
      if (signalled && signalled()) return WAIT_OBJECT_0;
      const int64_t now = MonotonicMs();
      if (hook && !sendsOnly) {
        // The foreign loop sleeps for us: it wakes for its own events, our messages
        // (it watches WakeFd), `watch` and the deadline alike.
        const int64_t left = deadline == std::numeric_limits<int64_t>::max()
                                 ? -1
                                 : std::clamp<int64_t>(deadline - now, 0, std::numeric_limits<int>::max());
        CallHook(static_cast<int>(left), watch);
        if (left == 0) return signalled && signalled() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        continue;
      }
      if (now >= deadline) return WAIT_TIMEOUT;
      Block(deadline, sendsOnly, watch);
    }
  }

  // Runs work (a pump or a wait) with the errors of the handlers it dispatches going
  // to onError.
  template <class Work>
  auto WithErrorSink(const HandlerErrorSink& onError, Work work) {
    const HandlerErrorSink* saved = errorSink;
    errorSink = onError ? &onError : nullptr;
    try {
      auto result = work();
      errorSink = saved;
      return result;
    } catch (...) {
      errorSink = saved;
      throw;
    }
  }

  void AfterSendsOnlyWait() {
    if (Foreign()) return;
    // The descriptor was drained while posted messages and timers were left alone;
    // make it readable again so that a loop that only watches it comes back.
    std::lock_guard<std::mutex> lock(Reg().mutex);
    state->RearmTimersLocked();
    if (!state->posted.empty() || state->quit) state->Wake();
  }
};

MessageLoop::MessageLoop() : impl_(std::make_unique<Impl>()) { impl_->state = std::make_shared<LoopState>(); }

MessageLoop::~MessageLoop() {
  // A thread's windows die with it: its targets, queued messages and timers go, and
  // the senders waiting for it are released with 0.
  std::vector<TargetEntry> targets;
  std::deque<TMessage> posted;
  std::vector<std::shared_ptr<SendRecord>> sends;
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto& state = impl_->state;
    state->alive = false;
    for (auto it = Reg().targets.begin(); it != Reg().targets.end();) {
      if (it->second.loop == state) {
        targets.push_back(std::move(it->second));
        it = Reg().targets.erase(it);
      } else {
        ++it;
      }
    }
    posted.swap(state->posted);
    sends.assign(state->sends.begin(), state->sends.end());
    state->sends.clear();
    state->timers.clear();
  }
  ReleaseSends(sends);
  MessageLoop* self = this;
  mainLoop.compare_exchange_strong(self, nullptr);
}

MessageLoop& MessageLoop::Current() {
  if (!tlsLoop) tlsLoop.reset(new MessageLoop());
  return *tlsLoop;
}

MessageLoop* MessageLoop::CurrentIfAny() { return tlsLoop.get(); }

void MessageLoop::SetMainThread() {
  mainThreadId = std::this_thread::get_id();
  mainLoop = &Current();
}

bool MessageLoop::IsMainThread() { return mainThreadId.load() == std::this_thread::get_id(); }

std::thread::id MessageLoop::MainThreadId() { return mainThreadId.load(); }

MessageLoop* MessageLoop::Main() { return mainLoop.load(); }

int MessageLoop::Run() {
  if (impl_->Foreign()) throw Exception("MessageLoop.Run: not the loop's own thread");
  for (;;) {
    if (!impl_->Pump()) {
      std::lock_guard<std::mutex> lock(Reg().mutex);
      impl_->state->quit = false;
      return impl_->state->exitCode;
    }
    impl_->Block(std::numeric_limits<int64_t>::max(), false, WatchFd{});
  }
}

bool MessageLoop::PumpMessages() { return impl_->Pump(); }

bool MessageLoop::PumpMessages(const HandlerErrorSink& onError) {
  return impl_->WithErrorSink(onError, [&] { return impl_->Pump(); });
}

int MessageLoop::WaitWithMessages(const std::function<bool()>& signalled, int timeoutMs, WatchFd watch) {
  return impl_->Wait(signalled, timeoutMs, false, watch);
}

int MessageLoop::WaitWithMessages(const std::function<bool()>& signalled, int timeoutMs,
                                  const HandlerErrorSink& onError) {
  return impl_->WithErrorSink(onError, [&] { return impl_->Wait(signalled, timeoutMs, false, WatchFd{}); });
}

int MessageLoop::WaitServingSends(const std::function<bool()>& signalled, int timeoutMs, WatchFd watch) {
  int result = impl_->Wait(signalled, timeoutMs, true, watch);
  impl_->AfterSendsOnlyWait();
  return result;
}

void MessageLoop::PostQuit(int exitCode) {
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    impl_->state->quit = true;
    impl_->state->exitCode = exitCode;
  }
  impl_->state->Wake();
}

void MessageLoop::Wake() {
  impl_->state->Wake();
  // A thread waiting on this loop from outside sleeps on the waiters' condition.
  Waiters& w = Waiting();
  if (w.count.load() == 0) return;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    ++w.generation;
  }
  w.foreign.notify_all();
}

void MessageLoop::WakeWaiters() { WakeAllWaiters(); }

int MessageLoop::WaitWithoutLoop(const std::function<bool()>& signalled, int timeoutMs, WatchFd watch) {
  const int64_t deadline = timeoutMs < 0 ? std::numeric_limits<int64_t>::max() : MonotonicMs() + timeoutMs;
  return WaitWithoutDispatching(signalled, deadline, watch);
}

uint64_t MessageLoop::WakeUps() const { return impl_->state->wakeUps.load(); }

int MessageLoop::WakeFd() const { return impl_->state->epollFd; }

void MessageLoop::SetNestedPumpHook(NestedPumpHook hook) { impl_->hook = std::move(hook); }

MessageTarget::MessageTarget(MessageHandler handler) {
  auto state = MessageLoop::Current().impl().state;
  auto shared = std::make_shared<MessageHandler>(std::move(handler));
  std::lock_guard<std::mutex> lock(Reg().mutex);
  auto& reg = Reg();
  do {
    ++reg.last;
  } while (reg.last == 0 || reg.targets.count(reg.last));
  handle_ = reg.last;
  reg.targets.emplace(handle_, TargetEntry{std::move(shared), std::move(state)});
}

MessageTarget::~MessageTarget() {
  TargetEntry entry;
  std::vector<TMessage> freed;
  std::vector<std::shared_ptr<SendRecord>> released;
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto it = Reg().targets.find(handle_);
    if (it == Reg().targets.end()) return;
    entry = std::move(it->second);
    Reg().targets.erase(it);
    LoopState& loop = *entry.loop;
    for (auto m = loop.posted.begin(); m != loop.posted.end();) {
      if (m->target == handle_) {
        freed.push_back(std::move(*m));
        m = loop.posted.erase(m);
      } else {
        ++m;
      }
    }
    for (auto s = loop.sends.begin(); s != loop.sends.end();) {
      if ((*s)->msg.target == handle_) {
        released.push_back(std::move(*s));
        s = loop.sends.erase(s);
      } else {
        ++s;
      }
    }
    for (auto t = loop.timers.begin(); t != loop.timers.end();) {
      if (t->first.first == handle_)
        t = loop.timers.erase(t);
      else
        ++t;
    }
    loop.RearmTimersLocked();
  }
  ReleaseSends(released);
  // `freed` (with the payloads) and the handler go here, outside the lock.
}

bool PostMessage(HWND target, uint32_t msg, uintptr_t wParam, intptr_t lParam, PayloadPtr payload) {
  std::shared_ptr<LoopState> loop;
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto it = Reg().targets.find(target);
    if (it == Reg().targets.end() || !it->second.loop->alive) return false;  // payload freed on return
    loop = it->second.loop;
    TMessage m;
    m.target = target;
    m.msg = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    m.payload = std::move(payload);
    loop->posted.push_back(std::move(m));
  }
  loop->Wake();
  return true;
}

intptr_t SendMessage(HWND target, uint32_t msg, uintptr_t wParam, intptr_t lParam, PayloadPtr payload) {
  MessageLoop* own = MessageLoop::CurrentIfAny();
  std::shared_ptr<LoopState> ownState = own ? own->impl().state : nullptr;
  auto record = std::make_shared<SendRecord>();
  record->msg.target = target;
  record->msg.msg = msg;
  record->msg.wParam = wParam;
  record->msg.lParam = lParam;
  record->msg.payload = std::move(payload);
  record->sender = ownState;
  std::shared_ptr<LoopState> loop;
  {
    std::lock_guard<std::mutex> lock(Reg().mutex);
    auto it = Reg().targets.find(target);
    if (it == Reg().targets.end() || !it->second.loop->alive) return 0;
    loop = it->second.loop;
    if (loop != ownState) loop->sends.push_back(record);
  }
  if (loop == ownState) return own->impl().Dispatch(record->msg);  // our own window: a direct call
  loop->Wake();
  if (own) {
    // Serve sends addressed to us meanwhile: the target may be sending to us right now.
    own->WaitServingSends(
        [&] {
          std::lock_guard<std::mutex> lock(Reg().mutex);
          return record->done;
        },
        INFINITE);
  } else {
    std::unique_lock<std::mutex> lock(Reg().mutex);
    record->cond.wait(lock, [&] { return record->done; });
  }
  std::lock_guard<std::mutex> lock(Reg().mutex);
  return record->result;
}

bool IsWindow(HWND target) {
  if (target == 0) return false;
  std::lock_guard<std::mutex> lock(Reg().mutex);
  return Reg().targets.count(target) != 0;
}

bool SetTimer(HWND target, uintptr_t id, uint32_t ms) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  auto it = Reg().targets.find(target);
  if (it == Reg().targets.end()) return false;
  LoopState& loop = *it->second.loop;
  uint32_t interval = std::max(ms, kMinTimerMs);
  loop.timers[{target, id}] = TimerEntry{interval, MonotonicMs() + interval};
  loop.RearmTimersLocked();
  return true;
}

bool KillTimer(HWND target, uintptr_t id) {
  std::lock_guard<std::mutex> lock(Reg().mutex);
  auto it = Reg().targets.find(target);
  if (it == Reg().targets.end()) return false;
  LoopState& loop = *it->second.loop;
  bool found = loop.timers.erase({target, id}) != 0;
  loop.RearmTimersLocked();
  return found;
}

}  // namespace vistrel
