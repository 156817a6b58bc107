#pragma once
// The stop of the recorder's and the player's thread. Their callers' windows expect
// messages to keep flowing while such a thread ends (its callbacks may post to
// them), so the wait pumps messages first and joins the body only once it is over.
#include "core/platform/Clock.h"
#include "core/platform/Thread.h"

namespace vistrel {

// Asks the thread to stop and waits up to timeoutMs on the clock, pumping the
// caller's messages; true when it ended. A thread that did not end is left running
// on what it shares; the caller reports it. The thread itself only asks.
bool StopThreadPumping(TThread& thread, int64_t timeoutMs, const Clock& clock = RealClock());

}  // namespace vistrel
