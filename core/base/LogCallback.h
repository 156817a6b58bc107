#pragma once
// The log callback of the system's modules: (camera or none, text, log kind). A
// module's log callback is set by its owner, which writes the line.
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/LogKind.h"

namespace vistrel {

class TCommonCamera;

using TCameraLogCallback =
    std::function<void(TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind)>;

// Callbacks are taken under the owner's lock and called after it is left, so that a
// callback may call back into its owner (or block on another lock) without a deadlock.
template <class Lock, class Callback>
Callback CopyUnderLock(Lock& lock, const Callback& callback) {
  std::lock_guard<Lock> guard(lock);
  return callback;
}

// Copies `callback` under `lock` and calls the copy, if set, after the lock is left.
template <class Lock, class Callback, class... Args>
void CallOutsideLock(Lock& lock, const Callback& callback, Args&&... args) {
  Callback copy = CopyUnderLock(lock, callback);
  if (copy) copy(std::forward<Args>(args)...);
}

}  // namespace vistrel
