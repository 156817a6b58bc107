#pragma once
// Console control events are signals, read by one signal thread: SIGINT = Ctrl+C (0),
// SIGQUIT = Ctrl+Break (1), SIGHUP = the console closed (2), SIGTERM = shutdown (6).
// The handler runs on that thread, never in signal context; it should only set a
// flag or post to a loop.
#include <functional>
#include <memory>

namespace vistrel {

constexpr int CTRL_C_EVENT = 0;
constexpr int CTRL_BREAK_EVENT = 1;
constexpr int CTRL_CLOSE_EVENT = 2;
constexpr int CTRL_SHUTDOWN_EVENT = 6;

// Returns true when it handled the event; an event it did not handle ends the process
// as the signal would have without a handler.
using TConsoleCtrlHandler = std::function<bool(int event)>;

class TThread;

// While it exists, the four signals are handed to the handler. Create it on the main
// thread before any other thread starts: the signals are blocked in the creating
// thread, and threads inherit that, so that no thread is picked to die of them.
class TConsoleControl {
 public:
  explicit TConsoleControl(TConsoleCtrlHandler handler);
  // Stops the signal thread and unblocks the signals in the calling thread again.
  ~TConsoleControl();
  TConsoleControl(const TConsoleControl&) = delete;
  TConsoleControl& operator=(const TConsoleControl&) = delete;

  // The event code of a signal, or -1 for another signal.
  static int EventOfSignal(int signal);

 private:
  std::shared_ptr<TThread> thread_;
  bool restoreMask_ = false;
};

}  // namespace vistrel
