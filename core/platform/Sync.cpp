#include "core/platform/Sync.h"

#include "core/platform/MessageLoop.h"

#include <chrono>

namespace vistrel {

TEvent::TEvent(bool manualReset, bool initialState) : manual_(manualReset), state_(initialState) {}

void TEvent::Set() {
  bool manual;
  {
    // Notified under the lock: a waiter that sees the state may free the event as soon
    // as it returns, and a notify after the unlock would then touch freed memory.
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = true;
    manual = manual_;
    if (manual_)
      cond_.notify_all();
    else
      cond_.notify_one();
  }
  // Message loops waiting on a manual-reset event (a thread's end sets one) look at it
  // again; nothing of the event is touched here. An auto-reset event is a worker's
  // wake-up (set per frame, say) that no loop waits on, so it wakes no loop.
  if (manual) MessageLoop::WakeWaiters();
}

void TEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = false;
}

bool TEvent::Wait(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [this] { return state_; };
  if (timeoutMs < 0) {
    cond_.wait(lock, ready);
  } else if (!cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return false;
  }
  if (!manual_) state_ = false;  // an auto-reset event releases exactly one waiter
  return true;
}

bool TEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

}  // namespace vistrel
