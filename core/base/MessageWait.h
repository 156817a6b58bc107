#pragma once
// Waits of the foundation modules that must keep the main thread's messages flowing
// (a thread stop, a handler that has to return first) while measuring the time on
// an injected clock, so that tests can pass a 10000 ms limit without waiting for it.
#include <cstdint>
#include <functional>

#include "core/platform/Clock.h"

namespace vistrel {

enum class TQuitRule {
  Continue,  // a quit message does not end the wait (it stays posted for the outer loop)
  EndWait,   // a quit message ends the wait
};

// Waits until `done` is true or timeoutMs (-1 = no limit) have passed on `clock`.
// On the main thread the messages are dispatched meanwhile (after a quit only the
// sends of other threads are served); another thread with a message loop serves
// sends; elsewhere it just polls. True when `done` became true.
bool WaitDispatching(const Clock& clock, const std::function<bool()>& done, int64_t timeoutMs,
                     TQuitRule quit = TQuitRule::Continue);

}  // namespace vistrel
