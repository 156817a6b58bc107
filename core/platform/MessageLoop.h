#pragma once
// Our replacement of window messages: every thread that receives messages has a
// MessageLoop; a MessageTarget is a hidden window (a numeric handle bound to the
// thread that created it, with a handler). Message numbers keep their Windows values.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

namespace vistrel {

using HWND = uint32_t;  // handle of a message target; 0 = none
constexpr uint32_t WM_NULL = 0x0000;
constexpr uint32_t WM_QUIT = 0x0012;
constexpr uint32_t WM_COPYDATA = 0x004A;
constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_USER = 0x0400;

// Results of WaitWithMessages and WaitForHandleWithMessages.
constexpr int WAIT_OBJECT_0 = 0;
constexpr int WAIT_TIMEOUT = 258;
constexpr int WAIT_ABANDONED = 128;  // a quit message arrived; it was posted again
constexpr int INFINITE = -1;

// An owned payload of a message. A message whose target is gone is freed, never
// delivered, so a payload is never leaked.
class MessagePayload {
 public:
  virtual ~MessagePayload() = default;
};
template <class T>
class PayloadOf : public MessagePayload {
 public:
  explicit PayloadOf(T v) : value(std::move(v)) {}
  T value;
};
using PayloadPtr = std::unique_ptr<MessagePayload>;
template <class T>
PayloadPtr MakePayload(T value) {
  return std::make_unique<PayloadOf<T>>(std::move(value));
}

struct TMessage {
  HWND target = 0;
  uint32_t msg = 0;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
  PayloadPtr payload;  // the handler may move it out to keep it

  // The payload as T, or nullptr when there is none or it holds another type.
  template <class T>
  T* PayloadAs() const {
    auto* p = dynamic_cast<PayloadOf<T>*>(payload.get());
    return p ? &p->value : nullptr;
  }
};

using MessageHandler = std::function<intptr_t(TMessage&)>;

// A descriptor whose readiness (poll events) also makes a wait look at its predicate.
struct WatchFd {
  int fd = -1;
  short events = 0x001;  // POLLIN: readable
};

class MessageLoop {
 public:
  using HandlerErrorSink = std::function<void(const std::exception&)>;
  // The loop of the calling thread, created on first use.
  static MessageLoop& Current();
  // Marks the calling thread as the main thread (programs and tests call this first).
  static void SetMainThread();
  static bool IsMainThread();
  // The thread marked by SetMainThread (a default id before).
  static std::thread::id MainThreadId();
  static MessageLoop* Main();
  // The loop of the calling thread, or nullptr when it has none (nothing is created).
  static MessageLoop* CurrentIfAny();

  // PumpMessages, WaitWithMessages, WaitServingSends and Run belong to the loop's own
  // thread; PostQuit, WakeFd and Wake may be called from any thread. On another
  // thread PumpMessages dispatches nothing and the waits only poll their predicate
  // (WAIT_OBJECT_0 or WAIT_TIMEOUT); Run raises.

  // Runs until a quit message; returns its exit code (the quit is consumed).
  int Run();
  // Dispatches everything pending (incoming sends, posted messages, due timers).
  // Returns false when a quit message was seen: it is posted again so that outer
  // loops see it too.
  bool PumpMessages();
  // The same, but an exception escaping a handler dispatched by this call (not by
  // nested pumps) goes to onError instead of the log; onError's own errors are logged.
  bool PumpMessages(const HandlerErrorSink& onError);
  // Waits until the predicate is true, pumping messages: WAIT_OBJECT_0, WAIT_TIMEOUT
  // (timeoutMs passed; INFINITE never passes) or WAIT_ABANDONED (quit; posted again).
  // Incoming sends from other threads are served during the wait.
  // The predicate is looked at after every message and timer, when `watch` becomes
  // ready, and when the loop is woken (Wake, WakeWaiters): never in time slices, so
  // whoever changes what it reads from another thread must wake the waiter.
  int WaitWithMessages(const std::function<bool()>& signalled, int timeoutMs, WatchFd watch = {});
  // The same, handing the errors of the handlers it dispatches to onError (as
  // PumpMessages(onError) does).
  int WaitWithMessages(const std::function<bool()>& signalled, int timeoutMs, const HandlerErrorSink& onError);
  // Waits until the predicate is true serving only sends from other threads (posted
  // messages and timers stay queued): WAIT_OBJECT_0 or WAIT_TIMEOUT. For waits that
  // must not run arbitrary handlers but must not deadlock a sender either.
  int WaitServingSends(const std::function<bool()>& signalled, int timeoutMs, WatchFd watch = {});
  void PostQuit(int exitCode = 0);
  // Makes a wait of this loop look at its predicate now.
  void Wake();
  // Makes every predicate wait in progress, of any loop, look at its predicate now:
  // for writers that do not know who waits (a thread that ends, say). Costs nothing
  // when nobody waits.
  static void WakeWaiters();
  // A predicate wait of a thread that dispatches nothing (WAIT_OBJECT_0 or
  // WAIT_TIMEOUT); woken as the loops' waits are.
  static int WaitWithoutLoop(const std::function<bool()>& signalled, int timeoutMs, WatchFd watch = {});
  // How often the loop's thread came back from blocking: an idle loop does not.
  uint64_t WakeUps() const;

  // A descriptor that becomes readable when work is pending: posted or sent messages,
  // a quit, or a due timer (for a Qt socket notifier; call PumpMessages when it fires).
  int WakeFd() const;
  // A foreign event loop (Qt) that nested waits run instead of blocking: it handles
  // its pending events, then sleeps until its next event, the loop's WakeFd becoming
  // readable (a message, a due timer, a wake-up), `watch` becoming ready, or timeoutMs
  // passing (0: do not sleep; INFINITE: no limit). Returning early is harmless: the
  // wait looks at its predicate and calls it again.
  using NestedPumpHook = std::function<void(int timeoutMs, WatchFd watch)>;
  void SetNestedPumpHook(NestedPumpHook hook);

  ~MessageLoop();
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  MessageLoop();
  std::unique_ptr<Impl> impl_;
};

// A hidden window: messages to its handle run its handler on the thread that created it.
class MessageTarget {
 public:
  explicit MessageTarget(MessageHandler handler);
  // Unregisters; pending posted messages and timers are freed, pending sends return 0.
  // Destroy it on its own thread (a handler may be running there otherwise).
  ~MessageTarget();
  MessageTarget(const MessageTarget&) = delete;
  MessageTarget& operator=(const MessageTarget&) = delete;
  HWND Handle() const { return handle_; }

 private:
  HWND handle_;
};

// From any thread. False (and the payload freed) when the target does not exist.
bool PostMessage(HWND target, uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0, PayloadPtr payload = nullptr);
// On the target's thread a direct call; from another thread waits for the result
// while serving sends addressed to the caller's own thread. 0 when the target is gone
// or is destroyed before it handles the message.
intptr_t SendMessage(HWND target, uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0,
                     PayloadPtr payload = nullptr);
bool IsWindow(HWND target);
// Window timers on the monotonic clock: WM_TIMER with wParam = id to the target,
// every ms milliseconds, until KillTimer or the target is destroyed. Setting an
// existing id restarts it.
bool SetTimer(HWND target, uintptr_t id, uint32_t ms);
bool KillTimer(HWND target, uintptr_t id);

}  // namespace vistrel
