#include "core/base/ThreadStop.h"

#include "core/base/MessageWait.h"

namespace vistrel {

bool StopThreadPumping(TThread& thread, int64_t timeoutMs, const Clock& clock) {
  thread.Terminate();
  if (thread.IsCurrent()) return false;
  if (!WaitDispatching(clock, [&] { return thread.Finished(); }, timeoutMs)) return false;
  // Only the return of the body is left.
  return thread.WaitFor(kThreadStopTimeoutMs);
}

}  // namespace vistrel
