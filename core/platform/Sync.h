#pragma once
// Locks and events. Windows critical sections are re-entrant, so ours are too.
#include <condition_variable>
#include <mutex>

namespace vistrel {

using TCriticalSection = std::recursive_mutex;
using TLockGuard = std::lock_guard<std::recursive_mutex>;

// A Windows-style event: manual-reset stays signalled until Reset, auto-reset
// releases one waiter and clears itself.
class TEvent {
 public:
  explicit TEvent(bool manualReset = true, bool initialState = false);
  void Set();
  void Reset();
  // Waits up to timeoutMs (-1 = no limit); true when signalled.
  bool Wait(int timeoutMs);
  bool IsSet() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  bool manual_;
  bool state_;
};

}  // namespace vistrel
